"""The proofreader's commands end to end: the real tulk-proofread on a display
of its own beside a real tulk-vovoro over TLS, driven by its keys and by
clicks on its canvas; what it committed is read back from the server.

The project's close-up channel is a block of 16^3 NRRD cubes made here: dim,
with a bright tube along x at y, z = 22 .. 25 (world = voxel). The
reconstruction is the chain 1-2-3 from x = 20 to 32 on the tube; the
program's seed is node 1 or 3 (drawn by the time), which the tests read
from its debug lines."""
import os
import re
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import desktop  # noqa: E402

PROG = desktop.program("tulk-proofread")

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")

CATALOG = "[B]\npattern=c_<u$x>_<u$y>_<u$z>.nrrd\nsize=64 64 64\ncubesize=16 16 16\nrange=0 1\n"
CHAIN = "edge 20,24,24 26,24,24 32,24,24"


def nrrd_cube(bright):
    data = bytearray(b"\x0a" * 16 ** 3)
    if bright:
        for z in range(6, 10):
            for y in range(6, 10):
                data[16 * y + 256 * z:16 * y + 256 * z + 16] = b"\xfa" * 16
    head = ("NRRD0004\ntype: uint8\nencoding: raw\ndimension: 3\nsizes: 16 16 16\n"
            "space: right-anterior-superior\nspace directions: (1,0,0) (0,1,0) (0,0,1)\nendian: little\n\n")
    return head.encode() + bytes(data)


def write_cubes(srv):
    folder = srv.confdir / "DATA" / "demo"
    folder.mkdir(parents=True, exist_ok=True)
    for z in range(0, 64, 16):
        for y in range(0, 64, 16):
            for x in range(0, 64, 16):
                (folder / f"c_{x}_{y}_{z}.nrrd").write_bytes(nrrd_cube(y == 16 and z == 16))


def wait_for(cond, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


class Proofreader:
    """The program logged in as user, its close-up cube shown."""

    def __init__(self, tmp_path, srv, repo, user, password):
        self.srv, self.repo, self.tmp = srv, repo, tmp_path
        cfg = desktop.client_config(tmp_path / f"{user}.cfg", srv.port, user, password)
        self.run = desktop.DesktopRun(tmp_path, PROG, "-c", cfg, "demo",
                                      env={"SSL_CERT_FILE": srv.ca_file, "TULK_DEBUG": "1"}, watchdog=150)
        # The title ends in an em dash and "Tulk", which X carries as
        # compound text: the window is found by the title's start.
        self.prefix = re.escape(f"{user}@127.0.0.1:{srv.port}/demo")
        self.focus(timeout=30)
        self.run.wait_stderr("update tex 8", timeout=30)
        time.sleep(0.5)
        self.seed = int(re.findall(r"cur_pos: (\d+):0", self.run.stderr())[-1])
        assert self.seed in (1, 3), self.seed

    def node_x(self, n):
        """The view follows the current node (a vertex here)."""
        cur = int(re.findall(r"cur_pos: (\d+):0", self.run.stderr())[-1])
        return CENTRE_X + (n - cur) * NODE_STEP

    def free_x(self):
        """On the tube, 8 units beyond the seed's end of the chain."""
        return CENTRE_X + (1 if self.seed == 3 else -1) * 54

    def find(self, prefix, timeout=20):
        """The window whose title starts so, focused."""
        deadline = time.monotonic() + timeout
        while True:
            ids = self.run.xdotool("search", "--onlyvisible", "--name", "^" + prefix, check=False).split()
            if ids:
                break
            assert self.run.alive() and time.monotonic() < deadline, f"no window {prefix}: " + self.run.stderr()[-3000:]
            time.sleep(0.1)
        self.run.xdotool("windowfocus", "--sync", ids[-1], check=False)
        time.sleep(0.2)
        return ids[-1]

    def shown(self, prefix):
        return self.run.xdotool("search", "--onlyvisible", "--name", "^" + prefix, check=False).split()

    def focus(self, timeout=20):
        self.wid = self.find(self.prefix, timeout)

    def keys(self, *k):
        self.focus()
        self.run.keys(*k)

    def click(self, x, y):
        self.focus()
        self.run.click(x, y, window=self.wid)
        time.sleep(0.5)

    def commits(self):
        return self.repo.commits()

    def wait_commits(self, n, what):
        wait_for(lambda: len(self.commits()) >= n, what + ": " + self.run.stderr()[-2000:])
        time.sleep(0.5)  # the reply handled and applied

    def settle(self):
        time.sleep(1.5)

    def close(self):
        self.run.close()


# Canvas pixels (window-relative) in the first view, which centres the
# seed: the chain's nodes lie 6 units, 40 pixels, apart on one row.
CENTRE_X, ROW_Y, NODE_STEP = 318, 315, 40


@pytest.fixture
def server(tmp_path):
    with desktop.vovoro_server(tmp_path, accounts=[("ann", 1, "ann-pw", "Ann"), ("tom", 3, "tom-pw", "Tom")],
                               projects=[("demo", 1, "Demo")], catalogs={"demo": CATALOG}) as srv:
        write_cubes(srv)
        repo = srv.project("demo")
        assert repo.commit([CHAIN]) == [1]
        yield srv, repo


def mean_gray(png, x0, x1, y):
    """Mean intensity (0 .. 1) of the strip [x0, x1) x [y - 6, y + 6]."""
    out = subprocess.run(["convert", str(png), "-crop", f"{x1 - x0}x13+{x0}+{y - 6}", "-colorspace", "Gray",
                          "-format", "%[fx:mean]", "info:"], capture_output=True, text=True, check=True)
    return float(out.stdout)


def has_bare(props, node, key):
    """A property without a value; the export writes it as "key="."""
    return (node, key) in props or (node, key + "=") in props


def kinds_after(repo, n):
    return [kind for _, kind, _ in repo.commits()[n:]]


def test_end_ends_the_open_terminal_and_again_commits_nothing(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.keys("e")
        p.wait_commits(2, "E commits")
        p.keys("e")  # ended now: nothing to commit there
        p.settle()
        p.run.screenshot(tmp_path / "ended.png")
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["add_prop_"]
    assert (p.seed, "state=end") in repo.props(tmp_path)


def test_end_as_tangle_from_the_node_state_dialog(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.keys("shift+e")
        p.find("Node State")
        p.run.type("Tangle")
        p.run.keys("Return")
        p.wait_commits(2, "End as commits")
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["add_prop_"]
    assert (p.seed, "state=Tangle") in repo.props(tmp_path)


def test_connect_then_space_commits_an_edge_linked_to_the_chain(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.click(p.free_x(), ROW_Y)
        p.run.wait_stderr("tgt_pos: ")
        p.settle()
        # Between the seed and the target, on the white block: the path.
        lo, hi = sorted((CENTRE_X, p.free_x()))
        before = mean_gray(p.run.screenshot(tmp_path / "target.png"), lo + 14, hi - 14, ROW_Y)
        p.keys("c")
        p.run.wait_stderr("gggg")
        p.settle()
        after = mean_gray(p.run.screenshot(tmp_path / "connected.png"), lo + 14, hi - 14, ROW_Y)
        assert after < before - 0.01, (before, after)
        assert len(repo.commits()) == 1  # Connect commits nothing
        p.keys("space")
        p.wait_commits(2, "Space commits")
        p.run.wait_stderr("finish_extend")
        assert "start_extend 1" in p.run.stderr()
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["add_edge_"]
    swc = repo.export_swc(tmp_path / "out.swc")
    rows = [line.split() for line in swc.splitlines() if line and not line.startswith("#")]
    assert len(rows) > 3
    # One tree: the new stretch hangs on the chain.
    assert sum(1 for r in rows if r[6] == "-1") == 1, swc


def test_x_deletes_the_stretch_up_to_a_clicked_node(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.click(p.node_x(2), ROW_Y)
        p.keys("x")
        p.wait_commits(2, "X commits")
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["del_patch_"]
    swc = repo.export_swc(tmp_path / "out.swc")
    rows = [line.split() for line in swc.splitlines() if line and not line.startswith("#")]
    # The seed's end is gone; the far end stays.
    assert 0 < len(rows) < 3, swc


def test_error_report_resolve_and_neuron_at_a_clicked_node(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.click(p.node_x(2), ROW_Y)
        p.keys("ctrl+e")
        p.wait_commits(2, "Ctrl+E commits")
        p.keys("ctrl+r")
        p.find("Change error state")
        p.run.keys("Down Down")  # Unconfirmed, Invalid, Fixed
        p.run.keys("Return")
        p.wait_commits(3, "Ctrl+R commits")
        p.keys("ctrl+n")
        p.wait_commits(4, "Ctrl+N commits")
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["add_prop_", "chg_prop_", "add_prop_"]
    props = repo.props(tmp_path)
    assert (2, "error=fixed") in props, props
    assert has_bare(props, 2, "root"), props


def test_another_client_first_gives_the_error_box_and_the_next_command_works(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        repo.commit([f"prop {p.seed} state=end"])
        p.keys("e")
        p.find("Error")
        p.run.screenshot(tmp_path / "refused.png")
        assert len(repo.commits()) == 2
        p.run.keys("Return")
        wait_for(lambda: not p.shown("Error"), "the box stays")
        p.click(p.node_x(2), ROW_Y)
        p.keys("ctrl+e")
        p.wait_commits(3, "the next command commits")
    finally:
        p.close()
    assert kinds_after(repo, 2) == ["add_prop_"]
    assert (2, "error=deferred") in repo.props(tmp_path)


def test_tier_3_at_stage_2_examines_and_reports_but_does_not_edit(tmp_path):
    with desktop.vovoro_server(tmp_path, accounts=[("tom", 3, "tom-pw", "Tom")], projects=[("demo", 2, "Demo")],
                               catalogs={"demo": CATALOG}) as srv:
        write_cubes(srv)
        repo = srv.project("demo")
        repo.commit([CHAIN])
        p = Proofreader(tmp_path, srv, repo, "tom", "tom-pw")
        try:
            p.click(p.node_x(1), ROW_Y)
            p.keys("x")
            p.keys("c")
            p.settle()
            p.keys("space")
            p.settle()
            assert len(repo.commits()) == 1, "X, C and Space sent something"
            p.keys("w")
            p.wait_commits(2, "W commits")
            p.click(p.node_x(2), ROW_Y)
            p.keys("ctrl+e")
            p.wait_commits(3, "Ctrl+E commits")
        finally:
            p.close()
        assert kinds_after(repo, 1) == ["proofread_", "add_prop_"]
        assert has_bare(repo.props(tmp_path), 2, "error")
