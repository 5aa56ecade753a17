"""tulk-proofread's canvas on a display of its own, after the seed and its
block have arrived from a real tulk-vovoro: what it paints, judged from
screenshots of the screen (nothing in the program helps), and what its
clicks, drags and wheel do, read from its "tgt_pos" debug lines.

The checks project the generated reconstruction (the demo's SWC, in world
units) with the canvas's view: orthographic, 2z world units across the
canvas, looking along +z with world +y pointing down the screen, the
current point at the centre; z starts at 2/3 of two cubes' extent."""
import re
import subprocess
import time

import pytest

from conftest import proofread
import desktop

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")

SEEDED = "]: Download takes: "


class Shot:
    def __init__(self, path):
        self.path = path
        out = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
        size = subprocess.run(["identify", "-format", "%w %h", str(path)], capture_output=True, text=True,
                              check=True).stdout.split()
        self.w, self.h = int(size[0]), int(size[1])
        self.raw = out

    def px(self, x, y):
        i = 3 * (y * self.w + x)
        return self.raw[i], self.raw[i + 1], self.raw[i + 2]


def canvas_rect(shot):
    """(x0, y0, x1, y1) of the canvas: the dark area left of the side panel,
    below the tool bar (the panel and bars are light grey)."""
    light = lambda p: min(p) >= 200 and max(p) - min(p) <= 8  # noqa: E731
    x = 2
    y0 = next(y for y in range(30, shot.h) if not any(light(shot.px(x, y + k)) for k in range(8)))
    y1 = next(y for y in range(y0, shot.h) if light(shot.px(x, y)))
    mid = (y0 + y1) // 2
    x1 = next(x for x in range(shot.w - 8) if all(light(shot.px(x + k, mid)) for k in range(8)))
    return 0, y0, x1, y1


def changed(a, b, rect, threshold=40):
    x0, y0, x1, y1 = rect
    out = []
    for y in range(y0, y1):
        for x in range(x0, x1):
            pa, pb = a.px(x, y), b.px(x, y)
            if max(abs(pa[i] - pb[i]) for i in range(3)) > threshold:
                out.append((x, y))
    return out


def read_swc(path):
    nodes = {}
    for line in path.read_text().splitlines():
        f = line.split()
        if not f or f[0].startswith("#"):
            continue
        nodes[int(f[0])] = (float(f[2]), float(f[3]), float(f[4]), int(f[6]))
    return nodes


def segments(nodes):
    return [((x, y), nodes[p][:2]) for x, y, _, p in nodes.values() if p in nodes]


def seg_dist(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    L = dx * dx + dy * dy
    t = 0 if L == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / L))
    ex, ey = ax + t * dx - px, ay + t * dy - py
    return (ex * ex + ey * ey) ** 0.5


class View:
    """The projection of world (x, y) to screen pixels for a centre point."""

    def __init__(self, rect, zoom, centre):
        x0, y0, x1, y1 = rect
        self.cx, self.cy = (x0 + x1) / 2, (y0 + y1) / 2
        self.s = (x1 - x0) / (2 * zoom)
        self.centre = centre

    def __call__(self, x, y):
        return self.cx + (x - self.centre[0]) * self.s, self.cy + (y - self.centre[1]) * self.s


def fit(pixels, nodes, rect, zoom, tolerance=4):
    """The SWC node that, as the view's centre, puts the most of pixels within
    tolerance of a projected edge: (share, node id, view)."""
    sample = pixels[:: max(1, len(pixels) // 250)]
    segs = segments(nodes)
    best = (0.0, None, None)
    for nid, (x, y, _, _) in nodes.items():
        view = View(rect, zoom, (x, y))
        proj = [(view(*a), view(*b)) for a, b in segs]
        near = sum(1 for px, py in sample if any(seg_dist(px, py, a, b) <= tolerance for a, b in proj))
        share = near / len(sample)
        if share > best[0]:
            best = (share, nid, view)
    return best


def grey(p):
    return sum(p) / 3


def cube_size(demo):
    cat = (demo.server_dir / "DATA" / "demo.catalog").read_text()
    return max(int(v) for v in re.search(r"^cubesize=(.*)$", cat, re.M)[1].split())


def start_zoom(demo):
    """2/3 of two cubes' extent, held between 64 voxels and three cubes'
    extent (unit voxels)."""
    return min(max(2 / 3 * 2 * cube_size(demo), 64), 3 * cube_size(demo))


@pytest.fixture
def seeded(tmp_path, serve):
    """The program logged in as root, its seed drawn and its block shown."""
    served = serve()
    env = {"SSL_CERT_FILE": served.ca_file, "TULK_DEBUG": "1"}
    with proofread(tmp_path, "-c", served.config(), served.repo, env=env, watchdog=150) as run:
        run.main = run.wait_window(f"root@127.0.0.1:{served.port}/demo")
        run.wait_stderr(SEEDED, timeout=40)
        run.wait_stderr("]: update tex ")
        time.sleep(1)  # the frames after the texture
        yield run


def shoot(run, tmp_path, name):
    time.sleep(0.6)
    return Shot(run.screenshot(tmp_path / f"{name}.png"))


def test_the_image_and_the_reconstruction_show_and_d_keeps_only_the_image(tmp_path, seeded, demo_project):
    run = seeded
    full = shoot(run, tmp_path, "full")
    rect = canvas_rect(full)
    colours = {full.px(x, y) for y in range(rect[1], rect[3], 3) for x in range(rect[0], rect[2], 3)}
    assert len(colours) > 20, (rect, len(colours))
    reds = [c for c in colours if c[0] > 150 and c[1] < 80 and c[2] < 80]
    greys = [c for c in colours if 20 < c[0] == c[1] == c[2] < 200]
    assert reds and greys, (len(reds), len(greys))

    run.keys("d")
    data = shoot(run, tmp_path, "data-only")
    went = changed(full, data, rect)
    assert len(went) > 200, len(went)
    nodes = read_swc(demo_project.swc)
    share, centre, view = fit(went, nodes, rect, start_zoom(demo_project))
    assert share > 0.9, (share, centre)
    # Tree and tubes coincide: the image is brighter where the drawing went.
    went_set = set(went)
    x0, y0, x1, y1 = rect
    away = [grey(data.px(x, y)) for y in range(y0, y1, 4) for x in range(x0, x1, 4) if (x, y) not in went_set]
    under = [grey(data.px(x, y)) for x, y in went]
    assert sum(under) / len(under) > 2 * sum(away) / len(away)

    run.keys("d")
    again = shoot(run, tmp_path, "again")
    assert len(changed(full, again, rect)) < len(went) / 20
