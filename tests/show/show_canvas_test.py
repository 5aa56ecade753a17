"""tulk-show's canvas, installed, on an X server of its own: screenshots of
the window (`import`) against where the start view puts each node, the
difference colours, hiding, wheel zoom, clicks that pick, drags that turn,
a wider window and GDK_SCALE=2, and a large file."""

import time

import pytest

from canvas_image import View, drawn, green, grey, orange, red, segment_distance, shot, yellow
from conftest import xdotool

# A chain along z of type-2 nodes (1 the root) and a branch along x of
# type-3 nodes from node 5.
CHAIN = [(i, (0.0, 0.0, (i - 1) * 10.0)) for i in range(1, 11)]
BRANCH = [(10 + k, (k * 10.0, 0.0, 40.0)) for k in range(1, 6)]
POS = dict(CHAIN + BRANCH)
LINKS = [(i - 1, i) for i in range(2, 11)] + [(5, 11)] + [(10 + k - 1, 10 + k) for k in range(2, 6)]


def tree_text(nodes=None, links=None, radius=None):
    nodes = POS if nodes is None else nodes
    links = LINKS if links is None else links
    radius = radius or {}
    parent = {b: a for a, b in links}
    lines = []
    for i, (x, y, z) in sorted(nodes.items()):
        t = 2 if i <= 10 else 3
        lines.append(f"{i} {t} {x} {y} {z} {radius.get(i, 1)} {parent.get(i, -1)}")
    return "\n".join(lines) + "\n#Tulk!1@root\n"


def bounds(*node_sets):
    pts = [p for nodes in node_sets for p in nodes.values()]
    return [min(p[k] for p in pts) for k in range(3)], [max(p[k] for p in pts) for k in range(3)]


@pytest.fixture
def files(tmp_path):
    def make(name, text):
        (tmp_path / name).write_text(text)
        return name
    return make


class Canvas:
    """A started viewer with its window, screenshots and canvas box."""

    def __init__(self, v, tmp_path):
        self.v = v
        self.window = v.wait_window()
        self.tmp = tmp_path
        self.n = 0
        v.wait_stderr("on paint") if "TULK_DEBUG" in v.proc.args else None
        self.box = self.settle()

    def shot(self):
        self.n += 1
        return shot(self.window, self.tmp / f"shot{self.n}.png")

    def settle(self, seconds=20):
        """The canvas box once two screenshots 0.5 s apart agree."""
        deadline = time.monotonic() + seconds
        last = self.shot()
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = self.shot()
            if now.raw == last.raw and now.pixels(now.canvas(), drawn):
                self.image = now
                return now.canvas()
            last = now
        self.image = last
        return last.canvas()

    def click(self, x, y, button=1, modifier=None):
        xdotool("mousemove", "--window", self.window, str(int(x)), str(int(y)))
        time.sleep(0.2)
        if modifier:
            xdotool("keydown", modifier)
        xdotool("click", str(button))
        if modifier:
            xdotool("keyup", modifier)
        time.sleep(0.5)

    def quit(self):
        self.v.key(self.window, "ctrl+q")
        assert self.v.wait() == 0, self.v.stderr()


def start(viewer, tmp_path, *args, **env):
    return Canvas(viewer(*args, TULK_DEBUG="1", **env), tmp_path)


def test_result_mode_draws_each_link_at_its_place(viewer, files, tmp_path):
    c = start(viewer, tmp_path, files("tree.swc", tree_text()))
    im, view = c.image, View(c.box, *bounds(POS))
    segs = [(view.project(POS[a]), view.project(POS[b]), b) for a, b in LINKS]
    for a, b, child in segs:
        colour = green if child <= 10 else orange
        for t in (0.25, 0.5, 0.75):
            p = (a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]))
            assert im.near(*p, 3, colour), (child, t, p)
    # The root's marker (5 pixels) stands out of the 1-pixel band.
    rx, ry = view.project(POS[1])
    assert im.near(rx, ry, 1.5, green)
    assert im.near(rx, ry - 2, 0.8, green) and im.near(rx, ry + 2, 0.8, green)
    far = [p for p in im.pixels(c.box, drawn) if min(segment_distance(p, a, b) for a, b, _ in segs) > 6]
    assert not far, far[:10]
    c.quit()


def test_difference_colours_each_state(viewer, files, tmp_path):
    shown = tree_text()
    ref_nodes = dict(POS)
    del ref_nodes[15]
    ref_nodes[16] = (0.0, 0.0, 100.0)
    ref_links = [l for l in LINKS if l != (14, 15)] + [(10, 16)]
    reference = tree_text(ref_nodes, ref_links, radius={3: 2})
    c = start(viewer, tmp_path, files("tree.swc", shown), "-d", files("ref.swc", reference))
    im, view = c.image, View(c.box, *bounds(POS, ref_nodes))

    def mid(a, b):
        pa, pb = view.project(a), view.project(b)
        return (pa[0] + pb[0]) / 2, (pa[1] + pb[1]) / 2

    assert im.near(*mid(POS[6], POS[7]), 3, grey)
    assert im.near(*mid(POS[12], POS[13]), 3, grey)
    assert im.near(*mid(POS[14], POS[15]), 3, green)
    assert im.near(*view.project(POS[15]), 1.5, green)
    assert im.near(*mid(ref_nodes[10], ref_nodes[16]), 3, red)
    assert im.near(*view.project(ref_nodes[16]), 1.5, red)
    assert im.near(*view.project(POS[3]), 1.5, yellow)
    assert not im.near(*view.project(POS[7]), 3, yellow)
    c.quit()


def test_e_blanks_and_e_again_restores(viewer, files, tmp_path):
    c = start(viewer, tmp_path, files("tree.swc", tree_text()))
    before = c.image.crop(c.box)
    c.v.key(c.window, "e")
    time.sleep(1)
    im = c.shot()
    assert not im.pixels(c.box, drawn)
    c.v.key(c.window, "e")
    time.sleep(1)
    assert c.shot().crop(c.box) == before
    c.quit()


def tree_width(im, box):
    xs = [x for x, _ in im.pixels(box, lambda p: green(p) or orange(p))]
    return max(xs) - min(xs)


def test_wheel_zooms_by_the_notch_factor(viewer, files, tmp_path):
    c = start(viewer, tmp_path, files("tree.swc", tree_text()))
    l, t, r, b = c.box
    w0 = tree_width(c.image, c.box)
    xdotool("mousemove", "--window", c.window, str((l + r) // 2), str((t + b) // 2))
    for _ in range(10):
        xdotool("click", "5")
    time.sleep(1)
    w1 = tree_width(c.shot(), c.box)
    assert w1 / w0 == pytest.approx(1 / 1.0512710963760241 ** 10, rel=0.03)
    for _ in range(10):
        xdotool("click", "4")
    time.sleep(1)
    assert tree_width(c.shot(), c.box) == pytest.approx(w0, abs=2)
    c.quit()


def test_clicks_pick_drags_turn(viewer, files, tmp_path):
    c = start(viewer, tmp_path, files("tree.swc", tree_text()))
    view = View(c.box, *bounds(POS))
    x8, y8 = view.project(POS[8])
    c.click(x8, y8)
    c.v.wait_stderr("show node: 8")
    # Empty canvas names nothing.
    l, t, r, b = c.box
    count = c.v.stderr().count("show node: ")
    c.click(l + 30, b - 30)
    assert c.v.stderr().count("show node: ") == count
    # Control with a click changes nothing.
    before = c.shot().crop(c.box)
    c.click(x8, y8, modifier="ctrl")
    assert c.v.stderr().count("show node: ") == count
    assert c.shot().crop(c.box) == before
    # A 60-pixel drag turns the view and picks nothing.
    xdotool("mousemove", "--window", c.window, str(int(x8)), str(int(y8)))
    xdotool("mousedown", "1")
    for step in range(1, 7):
        xdotool("mousemove", "--window", c.window, str(int(x8) + 10 * step), str(int(y8)))
        time.sleep(0.05)
    xdotool("mouseup", "1")
    time.sleep(0.7)
    assert c.v.stderr().count("show node: ") == count
    assert c.shot().crop(c.box) != before
    c.quit()


def test_shift_click_centres_the_node(viewer, files, tmp_path):
    c = start(viewer, tmp_path, files("tree.swc", tree_text()))
    view = View(c.box, *bounds(POS))
    c.click(*view.project(POS[13]), modifier="shift")
    c.v.wait_stderr("show node: 13")
    time.sleep(0.5)
    im = c.shot()
    l, t, r, b = c.box
    assert im.near((l + r) / 2, (t + b) / 2, 2, orange)
    c.quit()


def test_wider_window_rescales_with_the_width(viewer, files, tmp_path):
    c = start(viewer, tmp_path, files("tree.swc", tree_text()))
    w0 = tree_width(c.image, c.box) / (c.box[2] - c.box[0])
    xdotool("windowsize", c.window, "1200", "700")
    time.sleep(1.5)
    c.box = c.settle()
    assert c.box[2] - c.box[0] > 900
    w1 = tree_width(c.image, c.box) / (c.box[2] - c.box[0])
    assert w1 == pytest.approx(w0, rel=0.03)
    c.quit()


def test_scale_2_twice_the_pixels_and_picking(viewer, files, tmp_path):
    c1 = start(viewer, tmp_path, files("tree.swc", tree_text()))
    k1 = tree_width(c1.image, c1.box) / (c1.box[2] - c1.box[0])
    logical_width = c1.box[2] - c1.box[0]
    c1.quit()
    c = start(viewer, tmp_path, "tree.swc", GDK_SCALE="2")
    width = c.box[2] - c.box[0]
    assert width == pytest.approx(2 * logical_width, abs=4)
    assert tree_width(c.image, c.box) / width == pytest.approx(k1, rel=0.03)
    view = View(c.box, *bounds(POS))
    c.click(*view.project(POS[8]))
    c.v.wait_stderr("show node: 8")
    c.quit()


def test_a_million_nodes_draw_and_quit(viewer, tmp_path):
    with open(tmp_path / "big.swc", "w") as f:
        f.write("1 2 0 0 0 1 -1\n#Tulk!1@root\n")
        for i in range(2, 1_000_001):
            f.write(f"{i} 3 {i % 1000} {(i // 1000) % 1000} {i // 1000} 1 {i - 1 if i % 1000 != 1 else 1}\n")
    v = viewer("big.swc", TULK_DEBUG="1")
    window = v.wait_window()
    v.wait_stderr("load data finished", seconds=120)
    v.wait_stderr("on paint", seconds=60)
    # The frame with the nodes follows the first paints; a slow (sanitized)
    # build takes seconds for it.
    deadline = time.monotonic() + 30
    while True:
        time.sleep(1)
        im = shot(window, tmp_path / "big.png")
        if im.pixels(im.canvas(), drawn) or time.monotonic() > deadline:
            break
    assert im.pixels(im.canvas(), drawn)
    v.key(window, "ctrl+q")
    assert v.wait(seconds=60) == 0, v.stderr()[-2000:]


def test_without_opengl_the_canvas_says_so_and_the_window_works(viewer, files, tmp_path):
    v = viewer(files("tree.swc", tree_text()), GDK_GL="disable", TULK_DEBUG="1")
    window = v.wait_window()
    v.wait_stderr("load data finished")
    v.wait_stderr("canvas_create_context")
    time.sleep(1)
    assert "canvas_realize" in v.stderr()
    assert "on paint" not in v.stderr()
    # The window still takes its keys.
    v.key(window, "e")
    v.key(window, "ctrl+q")
    assert v.wait() == 0, v.stderr()


def test_mode_selector_redraws_in_the_new_mode(viewer, files, tmp_path):
    c = start(viewer, tmp_path, files("tree.swc", tree_text()))
    view = View(c.box, *bounds(POS))
    # The selector sits beside the canvas's top right corner (Adwaita).
    c.click(c.box[2] + 60, c.box[1] + 174)
    xdotool("key", "Up", "Return")
    c.v.wait_stderr("mode change finished")
    time.sleep(1)
    im = c.shot()
    x, y = view.project(POS[7])
    # "reconstruction": grey links, a yellow marker on each node not yet examined.
    assert im.near(*view.project(((POS[6][0] + POS[7][0]) / 2, 0, (POS[6][2] + POS[7][2]) / 2)), 2, grey)
    assert im.near(x, y, 1.5, yellow)
    assert not im.pixels(c.box, green)
    c.quit()
