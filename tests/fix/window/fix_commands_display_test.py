"""The real tulk-fix on a display of its own against a real tulk-vovoro over
TLS, driven by keys and clicks as a user would; what it committed is read
back from the server and checked exactly.

Each test uploads its project as a user would: the catalog of one global
NRRD channel (a bright tube along x in a dark 32^3 volume; the catalog
names no range, so the first cube's type gives it) and the image, then
the chain 1-2-3-4 on the tube (x = 4 .. 16) and the chain 5-6 beyond it
(x = 24, 28). A project made by a catalog upload is at its first stage,
where only admins commit: ann and bob are admins. The editor logs in as
ann; the server is read back as root, so the editor's session is never
superseded. Targets are set by a
click on the canvas centre, where the view puts the current node."""
import json
import os
import re
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
import clitest  # noqa: E402
import desktop  # noqa: E402

PROG = clitest.program("tulk-fix")
ANN = ("ann", 1, "ann-Display-pw", "Ann")
BOB = ("bob", 1, "bob-Display-pw", "Bob")
UPLOAD_PW = "upload-Display-pw"
SIZE = 32
CATALOG = f"[G]\nlocation=g.nrrd\nsize={SIZE} {SIZE} {SIZE}\n"
CHAINS = ["edge 4,16.5,16.5 8,16.5,16.5 12,16.5,16.5 16,16.5,16.5", "edge 24,16.5,16.5 28,16.5,16.5"]
WAIT = 30

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")


def tube_nrrd():
    """A bright tube along x at y = z = 16 (voxels 15..17) in a dark u8 cube."""
    rows = []
    for z in range(SIZE):
        for y in range(SIZE):
            rows.append(bytes([250 if 15 <= y <= 17 and 15 <= z <= 17 else 0]) * SIZE)
    head = (f"NRRD0004\ntype: uint8\nencoding: raw\ndimension: 3\nsizes: {SIZE} {SIZE} {SIZE}\n"
            "space: right-anterior-superior\nspace directions: (1,0,0) (0,1,0) (0,0,1)\nendian: little\n\n")
    return head.encode() + b"".join(rows)


def curl_put(srv, target, data, user=None):
    args = ["curl", "-sS", "--cacert", srv.ca_file, "-X", "PUT", "--data-binary", "@-", "-o", "-", "-w",
            "\n%{http_code}"]
    if user:
        args += ["-u", user]
    args.append(f"https://127.0.0.1:{srv.port}{target}")
    p = subprocess.run(args, input=data, capture_output=True, timeout=WAIT)
    assert p.returncode == 0, p.stderr
    body, _, status = p.stdout.rpartition(b"\n")
    assert status == b"200", body


def commits_json(srv, repo="brain"):
    """Every commit of the repository (tulk-test-commit-json), read as root."""
    p = subprocess.run([desktop.test_program("tulk-test-commit-json"), str(srv.port), "root", desktop.ROOT_PASSWORD,
                        repo], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, SSL_CERT_FILE=srv.ca_file))
    assert p.returncode == 0, p.stderr
    return [json.loads(line) for line in p.stdout.splitlines()]


@pytest.fixture
def server(tmp_path):
    with desktop.vovoro_server(tmp_path, accounts=[ANN, BOB]) as srv:
        # The project as an uploader makes it: its catalog, then its image.
        curl_put(srv, f"/api/catalog/brain/{UPLOAD_PW}", CATALOG.encode())
        curl_put(srv, "/api/data/brain/g.nrrd", tube_nrrd(), user=f"brain:{UPLOAD_PW}")
        assert srv.project("brain").commit(CHAINS) == [1, 5]
        yield srv


class Editor:
    """tulk-fix as ann on the project, its window and canvas."""

    def __init__(self, run, srv, tmp_path):
        self.run, self.srv = run, srv
        self.main = run.wait_window(f"ann@127.0.0.1:{srv.port}/brain", timeout=WAIT, suffixed=True)
        run.wait_stderr("load commits timming", timeout=WAIT)
        run.wait_stderr("update tex", timeout=WAIT)
        m = re.search(r"init opengl: \S+ (\d+)x(\d+)", run.stderr())
        assert m, run.stderr()
        self.canvas = int(m[1]), int(m[2])
        self.shots = tmp_path
        self.base = len(commits_json(srv))
        # Without a window manager, Qt takes keys only once a click has
        # activated the window: one on the status bar, away from the canvas.
        x, y = self.centre()
        run.click(x, y + self.canvas[1] // 2 + 15, window=self.main)
        time.sleep(0.3)

    def focus(self):
        self.run.xdotool("windowfocus", "--sync", self.main, check=False)
        time.sleep(0.1)

    def keys(self, *keys):
        self.focus()
        self.run.keys(*keys)
        time.sleep(0.3)

    def opens(self, title, *keys, press=None):
        """Presses keys in the main window (or calls press) and waits for
        the new window titled so (with Qt's suffix); focuses it and returns
        its id."""
        before = set(self.run.windows(title, suffixed=True))
        if press:
            press()
        else:
            self.keys(*keys)
        deadline = time.monotonic() + WAIT
        while True:
            new = [w for w in self.run.windows(title, suffixed=True) if w not in before]
            if new:
                self.run.xdotool("windowfocus", "--sync", new[-1], check=False)
                time.sleep(0.2)
                return new[-1]
            assert self.run.alive() and time.monotonic() < deadline, (title, self.run.stderr()[-3000:])
            time.sleep(0.1)

    def answer(self, window, *keys, text=None):
        """Types text into the dialog, presses keys and waits for its end."""
        if text is not None:
            self.run.type(text)
        if keys:
            self.run.keys(*keys)
        deadline = time.monotonic() + WAIT
        while window in self.run.xdotool("search", "--onlyvisible", "--name", ".*", check=False).split():
            assert time.monotonic() < deadline, ("dialog stays", self.run.stderr()[-3000:])
            time.sleep(0.1)
        time.sleep(0.3)

    def dialog(self, title, open_keys, *keys, text=None):
        self.answer(self.opens(title, open_keys), *keys, text=text)

    def goto(self, node):
        # The input box has no title of its own: Qt shows the display name.
        self.dialog("Tulk", "ctrl+g", "Return", text=f"@{node}")
        time.sleep(0.5)

    def centre(self):
        """The canvas centre in window coordinates: the canvas fills the
        window's left part below the menu and tool bars, above the status bar."""
        w, h = self.canvas
        geometry = self.run.xdotool("getwindowgeometry", self.main)
        win_h = int(re.search(r"Geometry: \d+x(\d+)", geometry)[1])
        top = win_h - 30 - h
        return w // 2, top + h // 2

    def target(self, node):
        """Makes node the target: goes there and clicks its mark."""
        self.goto(node)
        x, y = self.centre()
        self.run.click(x, y, window=self.main)
        time.sleep(0.5)

    def new_commits(self, count, timeout=WAIT):
        """The commits made since the editor started, once there are count
        of them; a few seconds more show that no further one follows."""
        deadline = time.monotonic() + timeout
        while True:
            got = commits_json(self.srv)[self.base:]
            if len(got) >= count:
                break
            assert time.monotonic() < deadline, (got, self.run.stderr()[-3000:])
            time.sleep(0.3)
        time.sleep(1.5)
        return commits_json(self.srv)[self.base:]

    def no_commit(self, seconds=3):
        time.sleep(seconds)
        return commits_json(self.srv)[self.base:]

    def screenshot(self, name):
        return self.run.screenshot(self.shots / f"{name}.png")


@pytest.fixture
def editor(server, tmp_path):
    cfg = desktop.client_config(tmp_path / "ann.cfg", server.port, ANN[0], ANN[2])
    with desktop.DesktopRun(tmp_path, PROG, "-c", cfg, f"ann@127.0.0.1:{server.port}/brain",
                            env={"SSL_CERT_FILE": server.ca_file, "TULK_DEBUG": "1"}, watchdog=240) as run:
        ed = Editor(run, server, tmp_path)
        yield ed
        assert run.alive(), run.stderr()[-3000:]
        assert ANN[2] not in run.stderr()


def without_ids(commit):
    return {k: v for k, v in commit.items() if k not in ("id", "nid0")}


def test_connect_then_extend_commits_one_edge_from_the_leaf_to_the_target(editor):
    editor.target(5)
    editor.goto(4)
    editor.keys("c")
    time.sleep(2)  # the search runs off the GUI thread
    editor.screenshot("connect-path")
    editor.keys("space")
    got = editor.new_commits(1)
    assert [c["kind"] for c in got] == ["add_edge_"], got
    edge = got[0]
    assert edge["who"] == "ann"
    assert {tuple(edge["left"]), tuple(edge["right"])} == {(4, 0), (5, 0)}, edge
    assert len(edge["nodes"]) >= 2, edge


def test_attach_with_type_3_names_the_target_in_the_root_text(editor):
    editor.target(5)
    editor.goto(4)
    editor.keys("c")
    time.sleep(2)
    editor.dialog("Select type", "ctrl+shift+a", "ctrl+a", "3", "Return")
    got = editor.new_commits(1)
    assert [c["kind"] for c in got] == ["add_patch_"], got
    patch = got[0]
    # The first node hangs on node 4: the server keeps such an entry zero.
    assert patch["links"] == [[1, [4, 0]]], patch
    n = len(patch["nodes"])
    assert patch["nodes"] == [[0, 0]] + [[3, i] for i in range(1, n)], patch
    assert patch["props"] == [[n, "root=attach@5"]], patch


def test_delete_between_current_1_and_target_4_removes_the_chain(editor):
    editor.target(4)
    editor.goto(1)
    editor.keys("x x")
    got = editor.new_commits(1)
    assert [without_ids(c) for c in got] == [
        {"kind": "del_patch_", "who": "ann", "props": [], "nodes": [1, 1, 2, 3, 4, 4]}], got


def test_end_on_a_leaf_once_and_on_an_inner_node_never(editor):
    editor.goto(4)
    editor.keys("e")
    got = editor.new_commits(1)
    assert [(c["kind"], c["link"], c["prop"]) for c in got] == [("add_prop_", [4, 0], "state=end")], got
    editor.goto(4)
    editor.keys("e")
    editor.goto(2)
    editor.keys("e")
    assert len(editor.no_commit()) == 1


def test_end_as_with_a_typed_state_on_the_other_leaf(editor):
    editor.goto(1)
    editor.dialog("Node State", "shift+e", "Return", text="Tangle")
    got = editor.new_commits(1)
    assert [(c["kind"], c["link"], c["prop"]) for c in got] == [("add_prop_", [1, 0], "state=Tangle")], got


def test_raise_commits_raise_on_node_4_once(editor):
    editor.target(4)
    editor.goto(1)
    editor.keys("ctrl+u")
    got = editor.new_commits(1)
    assert [(c["kind"], c["link"], c["prop"]) for c in got] == [("add_prop_", [4, 0], "raise")], got
    editor.keys("ctrl+u")
    assert len(editor.no_commit()) == 1


# The list's rows are picked by their first letter, as a keyboard user does.
@pytest.mark.parametrize("letter, state", [("F", "fixed"), ("W", "wontfix"), ("D", "deferred")])
def test_report_error_with_an_offered_state_then_a_second_report_sends_nothing(editor, letter, state):
    editor.target(4)
    editor.goto(1)
    editor.dialog("Change error state", "ctrl+e", letter, "Return")
    got = editor.new_commits(1)
    assert [(c["kind"], c["link"][0], c["prop"]) for c in got] == [("add_prop_", 4, f"error={state}")], got
    editor.dialog("Change error state", "ctrl+e", "W", "Return")
    assert len(editor.no_commit()) == 1


def test_examine_marks_nodes_1_to_4(editor):
    editor.target(4)
    editor.goto(1)
    editor.keys("w")
    got = editor.new_commits(1)
    assert [(c["kind"], sorted(c["nodes"])) for c in got] == [("proofread_", [1, 2, 3, 4])], got


def test_create_neuron_from_the_canvas_menu_names_node_4(editor):
    editor.target(4)
    editor.goto(1)
    x, y = editor.centre()

    def from_menu():
        editor.run.click(x + 40, y + 40, window=editor.main, button=3)
        time.sleep(1)
        editor.screenshot("canvas-menu")
        editor.run.keys("c")  # the menu's "&Create..."

    editor.answer(editor.opens("Create Neuron", press=from_menu), "Return", text="Alpha")
    got = editor.new_commits(1)
    assert [(c["kind"], c["link"], c["prop"]) for c in got] == [("add_prop_", [4, 0], "root=Alpha")], got


def test_refresh_shows_another_users_error_which_ctrl_r_then_resolves(editor, server):
    editor.target(4)
    editor.goto(1)
    server.project("brain", BOB[0], BOB[2]).commit(["prop 4 error"])
    editor.base += 1
    editor.focus()
    editor.run.keys("alt+v")
    time.sleep(1)
    editor.screenshot("view-menu")
    # View > "&Refresh", the menu's first row, highlighted as it opens. (R
    # would move on: "Highlight &raised nodes" shares the letter.)
    editor.run.keys("Return")
    editor.run.wait_stderr("finish_refresh", timeout=WAIT)
    editor.dialog("Change error state", "ctrl+r", "F", "Return")
    got = editor.new_commits(1)
    assert [(c["kind"], c["node"], c["prop"]) for c in got] == [("chg_prop_", 4, "error=fixed")], got
