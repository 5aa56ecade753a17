"""Screenshots of a client's canvas and the projection of the demo's
reconstruction (its SWC, in world units) onto them: what the black-box
canvas runs judge pixels with. Orthographic views only: world (x, y) maps
to the screen with world +y pointing down, the centre point at the
canvas's middle, 2 zoom world units across the canvas."""
import re
import subprocess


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


def share(pixels, nodes, view, tolerance=4):
    """The share of pixels within tolerance of an edge projected by view."""
    proj = [(view(*a), view(*b)) for a, b in segments(nodes)]
    return sum(1 for px, py in pixels if any(seg_dist(px, py, a, b) <= tolerance for a, b in proj)) / len(pixels)
