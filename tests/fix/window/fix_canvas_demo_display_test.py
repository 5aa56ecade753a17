"""tulk-fix's canvas as a new user meets it: the real editor on a display of
its own against the real tulk-vovoro of the demo fill (images and the
imported reconstruction), judged from screenshots of the screen and from
what the server holds afterwards (read back by tulk-export).

The checks project the reconstruction the server exports (an SWC in world
units) with the global view: orthographic, 2z world units across the
canvas, looking along +z with world +y down the screen, the current node
at the centre; z starts at 2/3 of the image's largest extent. Which node
is current after the load is found by fitting the drawing."""
import json
import math
import os
import re
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testutil"))
import demo_fill  # noqa: E402
import desktop  # noqa: E402
from canvas_shots import Shot, View, canvas_rect, changed, fit, grey, read_swc, share  # noqa: E402
from demo_fill import serve  # noqa: E402,F401

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")

# The demo at the size the editor's own runs use: two close-up cubes
# across, one deep.
demo_project = demo_fill.project_fixture(cube=(64, 64, 32))

PROG = desktop.program("tulk-fix")
SUFFIX = " \u2014 Tulk"
WAIT = 40


# The tree's marks as the screen shows them (shaded): terminal leaves
# yellow, branch points blue, a named root cyan.
def yellow(p):
    return p[0] > 150 and p[1] > 150 and p[2] < 60 and abs(p[0] - p[1]) < 30


def blue(p):
    return p[2] > 150 and p[2] - max(p[0], p[1]) > 80 and abs(p[0] - p[1]) < 20


def cyan(p):
    return p[1] > 150 and p[2] > 150 and p[0] < 60 and abs(p[1] - p[2]) < 30


# The server is read back as lee: a second session of the editor's user
# would supersede the editor's.
READER = demo_fill.USERS[0]


def commits_json(served):
    """Every commit of the demo (tulk-test-commit-json)."""
    p = subprocess.run([desktop.test_program("tulk-test-commit-json"), str(served.port), READER[0], READER[2], "demo"],
                       capture_output=True, text=True, timeout=60, env=dict(os.environ, SSL_CERT_FILE=served.ca_file))
    assert p.returncode == 0, p.stderr
    return [json.loads(line) for line in p.stdout.splitlines()]


def has_colour(shot, at, colour, radius=4):
    x0, y0 = round(at[0]), round(at[1])
    return any(colour(shot.px(x, y)) for y in range(y0 - radius, y0 + radius + 1)
               for x in range(x0 - radius, x0 + radius + 1))


class Tree:
    """The reconstruction as tulk-export gives it: nodes {id: (x, y, z,
    parent)}, props [(id, "key=value")], leaves and branch points."""

    def __init__(self, served, tmp_path):
        path = tmp_path / f"export-{time.monotonic_ns()}.swc"
        text = served.project(READER[0], READER[2]).export_swc(path)
        self.nodes = read_swc(path)
        self.props = [(int(m[1]), m[2]) for m in re.finditer(r"^#Tulk!(\d+)@(.*)$", text, re.M)]
        degree = {}
        for n, (_, _, _, p) in self.nodes.items():
            if p in self.nodes:
                degree[n] = degree.get(n, 0) + 1
                degree[p] = degree.get(p, 0) + 1
        self.leaves = sorted(n for n, d in degree.items() if d == 1)
        self.branches = sorted(n for n, d in degree.items() if d >= 3)
        self.soma = next(n for n, (_, _, _, p) in self.nodes.items() if p not in self.nodes)

    def at(self, point):
        """The node at a point (the ids of two exports need not agree)."""
        return next(n for n, v in self.nodes.items() if all(abs(v[i] - point[i]) < 0.01 for i in range(3)))


class Editor:
    """tulk-fix logged in as root on the demo, its canvas on the screen."""

    def __init__(self, run, served, tmp_path, demo):
        self.run, self.served, self.tmp = run, served, tmp_path
        # The image's voxels are unit-sized, its origin at 0.
        self.zoom = 2 / 3 * max(demo.size)
        self.main = run.wait_window(f"root@127.0.0.1:{served.port}/demo" + SUFFIX)

    def wait_drawn(self):
        self.run.wait_stderr("load commits timming: ", timeout=WAIT)
        self.run.wait_stderr("]: update tex ", timeout=WAIT)
        time.sleep(1)  # the frames after the texture
        self.rect = canvas_rect(self.shot("loaded"))
        self.tree = Tree(self.served, self.tmp)
        # Without a window manager Qt takes keys only once a click has
        # activated the window: one on the status bar, away from the canvas.
        self.run.click(10, self.rect[3] + 12)
        time.sleep(0.3)
        _, went = self.drawing("fitted")
        self.fitted, self.current, _ = fit(went, self.tree.nodes, self.rect, self.zoom)

    def view(self, zoom=None):
        return View(self.rect, zoom or self.zoom, self.tree.nodes[self.current][:2])

    def shot(self, name):
        time.sleep(0.6)
        return Shot(self.run.screenshot(self.tmp / f"{name}.png"))

    def keys(self, *keys):
        self.run.xdotool("windowfocus", "--sync", self.main, check=False)
        self.run.keys(*keys)
        time.sleep(0.3)

    def drawing(self, name):
        """The screen now and the pixels the reconstruction covers: those
        that V,D (data only) takes away."""
        full = self.shot(name)
        self.keys("v d")
        data = self.shot(name + "-data")
        self.keys("v d")
        return full, changed(full, data, self.rect)

    def click(self, point):
        self.run.click(round(point[0]), round(point[1]))
        time.sleep(0.5)

    def dialog(self, title, open_keys, *keys, text=None):
        """Opens a dialog by keys, types text, presses keys, waits it out."""
        self.keys(open_keys)
        wid = self.run.wait_window(title + SUFFIX, timeout=WAIT)
        self.run.xdotool("windowfocus", "--sync", wid, check=False)
        time.sleep(0.2)
        if text is not None:
            self.run.type(text)
        self.run.keys(*keys)
        self.run.wait_gone(title + SUFFIX, timeout=WAIT)
        time.sleep(0.3)

    def wait_props(self, wanted):
        """The export once it holds the prop (node position, "key=value")."""
        deadline = time.monotonic() + WAIT
        while True:
            tree = Tree(self.served, self.tmp)
            node = tree.at(wanted[0])
            if (node, wanted[1]) in tree.props:
                return tree, node
            assert time.monotonic() < deadline, (wanted, tree.props, self.run.stderr()[-3000:])
            time.sleep(0.5)


def start(tmp_path, served, debug="1", password=True):
    cfg = served.config() if password else desktop.client_config(tmp_path / "nopw.cfg", served.port, "root")
    env = {"SSL_CERT_FILE": served.ca_file, "TULK_DEBUG": debug}
    return desktop.DesktopRun(tmp_path, PROG, "-c", cfg, served.repo, env=env, watchdog=240)


@pytest.fixture
def editor(tmp_path, serve, demo_project):
    served = serve()
    with start(tmp_path, served) as run:
        ed = Editor(run, served, tmp_path, demo_project)
        ed.wait_drawn()
        yield ed
        assert run.alive(), run.stderr()[-3000:]


def test_the_canvas_is_dark_green_until_the_repository_opens_then_shows_the_tree_s_marks(tmp_path, serve,
                                                                                         demo_project):
    served = serve()
    with start(tmp_path, served, password=False) as run:
        ed = Editor(run, served, tmp_path, demo_project)
        run.wait_window("Authentication Required" + SUFFIX, timeout=WAIT)
        waiting = ed.shot("waiting")
        # The prompt sits over the canvas's middle: its left part shows.
        x0, y0, _, y1 = canvas_rect(waiting)
        left = {waiting.px(x, y) for y in range(y0 + 2, y1 - 2, 5) for x in range(x0 + 4, x0 + 200, 8)}
        assert left == {(0, 26, 0)}, left
        run.type(desktop.ROOT_PASSWORD)
        run.keys("Return")
        ed.wait_drawn()
    # The run has ended: the rest is judged from its last screenshot.
    shot = Shot(tmp_path / "loaded.png")
    x0, y0, x1, y1 = ed.rect
    colours = {shot.px(x, y) for y in range(y0, y1, 3) for x in range(x0, x1, 3)}
    # Not flat: the image's greys and the shaded drawing, not one fill.
    assert len(colours) > 20 and (0, 26, 0) not in colours, len(colours)
    # Around the current node: the drawing fits the projection about one.
    assert ed.fitted > 0.9, (ed.fitted, ed.current)
    view, tree = ed.view(), ed.tree
    assert len(tree.leaves) >= 3 and tree.branches, (tree.leaves, tree.branches)
    for n in tree.leaves:
        assert has_colour(shot, view(*tree.nodes[n][:2]), yellow), ("leaf", n)
    for n in tree.branches:
        assert has_colour(shot, view(*tree.nodes[n][:2]), blue), ("branch point", n)
    assert desktop.ROOT_PASSWORD not in run.stderr()


def test_v_d_hides_the_tree_and_the_image_is_bright_along_it(editor):
    full, went = editor.drawing("full")
    assert len(went) > 200, len(went)
    nodes = editor.tree.nodes
    assert share(went, nodes, editor.view()) > 0.9
    editor.keys("v d")
    data = editor.shot("data-only")
    went_set = set(went)
    x0, y0, x1, y1 = editor.rect
    away = [grey(data.px(x, y)) for y in range(y0, y1, 4) for x in range(x0, x1, 4) if (x, y) not in went_set]
    under = [grey(data.px(x, y)) for x, y in went]
    assert sum(under) / len(under) > 2 * sum(away) / len(away)
    # The unexamined segments are red dashes whose faint middles let the
    # image through: nothing drawn is black where the image is bright.
    holes = [(x, y) for x, y in went if max(full.px(x, y)) < 30 and grey(data.px(x, y)) > 80]
    assert len(holes) < len(went) / 50, (len(holes), len(went))
    # No mark is left either.
    assert not any(has_colour(data, editor.view()(*nodes[n][:2]), yellow) for n in editor.tree.leaves)
    editor.keys("v d")
    assert len(changed(full, editor.shot("again"), editor.rect)) < len(went) / 20


def test_four_wheel_notches_magnify_by_1_over_0_96_to_the_4th_about_the_current_node(editor):
    x0, y0, x1, y1 = editor.rect
    # Off the centre: the zoom is about the current node, not the pointer.
    editor.run.xdotool("mousemove", "--sync", x0 + (x1 - x0) // 3, y0 + (y1 - y0) // 3)
    for _ in range(4):
        editor.run.xdotool("click", "4")
        time.sleep(0.1)
    _, went = editor.drawing("magnified")
    fits = {k: share(went, editor.tree.nodes, editor.view(editor.zoom * 0.96 ** k)) for k in (3, 4, 5)}
    assert fits[4] > 0.9 and fits[4] > max(fits[3], fits[5]), fits


def test_a_leaf_clicked_then_ctrl_e_deferred_holds_error_deferred_at_the_server(editor):
    tree, view = editor.tree, editor.view()
    # The leaf farthest from the centre: nothing else is near it.
    leaf = max(tree.leaves, key=lambda n: math.dist(view(*tree.nodes[n][:2]), (view.cx, view.cy)))
    editor.click(view(*tree.nodes[leaf][:2]))
    # The list's rows are picked by their first letter.
    editor.dialog("Change error state", "ctrl+e", "D", "Return")
    after, node = editor.wait_props((tree.nodes[leaf][:3], "error=deferred"))
    assert [p for p in after.props if p[1].startswith("error")] == [(node, "error=deferred")]


def test_the_soma_clicked_then_ctrl_shift_n_alpha_names_the_neuron_and_its_mark_turns_cyan(editor):
    tree, view = editor.tree, editor.view()
    soma = view(*tree.nodes[tree.soma][:2])
    before = editor.shot("before")
    assert not has_colour(before, soma, cyan, radius=3)
    editor.click(soma)
    editor.dialog("Create Neuron", "ctrl+shift+n", "Return", text="Alpha")
    after, node = editor.wait_props((tree.nodes[tree.soma][:3], "root=Alpha"))
    assert [p for p in after.props if p[1].startswith("root")] == [(node, "root=Alpha")]
    time.sleep(1)
    assert has_colour(editor.shot("named"), soma, cyan, radius=3)


def test_an_alt_drag_rectangle_then_w_examines_only_nodes_inside_it(editor):
    tree, view = editor.tree, editor.view()
    history = commits_json(editor.served)
    # The import keeps the SWC's numbering: its patch's nodes from id 1.
    assert [(c["kind"], c["nid0"], len(c["nodes"])) for c in history] == [("add_patch_", 1, len(tree.nodes))]
    # A box around the soma, reaching out along its branches.
    cx, cy = view(*tree.nodes[tree.soma][:2])
    box = (round(cx) - 40, round(cy) - 30, round(cx) + 40, round(cy) + 30)
    inside = {n for n, (x, y, _, _) in tree.nodes.items()
              if box[0] <= view(x, y)[0] <= box[2] and box[1] <= view(x, y)[1] <= box[3]}
    assert len(inside) >= 3 and len(inside) < len(tree.nodes) / 2, inside
    before = editor.shot("before")
    run = editor.run
    run.xdotool("mousemove", "--sync", box[0], box[1])
    run.xdotool("keydown", "alt")
    run.xdotool("mousedown", "1")
    for k in range(1, 9):
        run.xdotool("mousemove", "--sync", box[0] + k * 10, box[1] + round(k * 7.5))
    run.xdotool("mouseup", "1")
    run.xdotool("keyup", "alt")
    editor.keys("w")
    deadline = time.monotonic() + WAIT
    while len(got := commits_json(editor.served)) == len(history):
        assert time.monotonic() < deadline, run.stderr()[-3000:]
        time.sleep(0.3)
    got = got[len(history):]
    assert [c["kind"] for c in got] == ["proofread_"], got
    examined = set(got[0]["nodes"])
    assert examined and examined <= inside, (examined, inside)
    # The automatic selection then rings the next stretch; an Alt-click
    # away from the tree takes its rings away. What is left changed on the
    # screen is the examined segments' colour, inside the box (wide lines
    # reach a few pixels out).
    run.xdotool("mousemove", "--sync", editor.rect[0] + 10, editor.rect[1] + 10)
    run.xdotool("keydown", "alt")
    run.xdotool("click", "1")
    run.xdotool("keyup", "alt")
    went = changed(before, editor.shot("examined"), editor.rect)
    assert len(went) > 20, len(went)
    out = [(x, y) for x, y in went if not (box[0] - 8 <= x <= box[2] + 8 and box[1] - 8 <= y <= box[3] + 8)]
    assert len(out) < len(went) / 20, out[:20]


def test_a_left_drag_turns_the_view(editor):
    view = editor.view()
    run = editor.run
    run.xdotool("mousemove", "--sync", round(view.cx) - 100, round(view.cy))
    run.xdotool("mousedown", "1")
    for k in range(1, 11):
        run.xdotool("mousemove", "--sync", round(view.cx) - 100 + k * 15, round(view.cy) + k * 5)
    run.xdotool("mouseup", "1")
    _, turned = editor.drawing("turned")
    assert len(turned) > 200
    assert share(turned, editor.tree.nodes, view) < 0.6


@pytest.mark.parametrize("debug, lines", [("net,fps", True), ("fps2", False), ("1", False)])
def test_the_word_fps_in_tulk_debug_prints_the_frame_rate_each_second(tmp_path, serve, demo_project, debug, lines):
    served = serve()
    with start(tmp_path, served, debug=debug) as run:
        ed = Editor(run, served, tmp_path, demo_project)
        ed.wait_drawn()
        fps = lambda: re.findall(r"\]: FPS (\d+)$", run.stderr(), re.M)  # noqa: E731
        first = len(fps())
        time.sleep(3.5)
        count = len(fps()) - first
        if lines:
            assert 2 <= count <= 5 and all(int(n) > 0 for n in fps()), (count, fps())
        else:
            assert count == 0 and "FPS" not in run.stderr()

