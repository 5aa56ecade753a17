"""Screenshots of the viewer's window (`import`) read as RGB pixels, the
canvas found as the window's black area, and where the start view puts a
world point: looking along -y, +x up, +z right, W / (sqrt(3) x extent)
pixels per unit, the data's centre at the canvas's centre."""

import math
import subprocess


class Image:
    def __init__(self, w, h, raw):
        self.w, self.h, self.raw = w, h, raw

    def px(self, x, y):
        i = 3 * (y * self.w + x)
        return self.raw[i], self.raw[i + 1], self.raw[i + 2]

    def canvas(self):
        """(left, top, right, bottom) of the black area; right and bottom exclusive."""
        def dark(x, y):
            return max(self.px(x, y)) < 30
        cols = [sum(dark(x, y) for y in range(0, self.h, 4)) for x in range(self.w)]
        xs = [x for x in range(self.w) if cols[x] >= max(cols) * 0.6]
        left, right = xs[0], xs[-1] + 1
        rows = [sum(dark(x, y) for x in range(left, right, 4)) for y in range(self.h)]
        ys = [y for y in range(self.h) if rows[y] >= max(rows) * 0.6]
        return left, ys[0], right, ys[-1] + 1

    def pixels(self, box, test):
        l, t, r, b = box
        return [(x, y) for y in range(t, b) for x in range(l, r) if test(self.px(x, y))]

    def crop(self, box):
        l, t, r, b = box
        return [self.raw[3 * (y * self.w + l):3 * (y * self.w + r)] for y in range(t, b)]

    def near(self, x, y, radius, test):
        """Whether a pixel within `radius` of (x, y) passes `test`."""
        for j in range(int(y - radius), int(y + radius) + 2):
            for i in range(int(x - radius), int(x + radius) + 2):
                if 0 <= i < self.w and 0 <= j < self.h and (i + 0.5 - x) ** 2 + (j + 0.5 - y) ** 2 <= radius ** 2:
                    if test(self.px(i, j)):
                        return True
        return False


def read(path):
    """An image file as RGB pixels."""
    out = subprocess.run(["identify", "-format", "%w %h", str(path)], capture_output=True, text=True, check=True)
    w, h = map(int, out.stdout.split())
    raw = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return Image(w, h, raw)


def shot(window, path):
    subprocess.run(["import", "-window", window, str(path)], check=True, timeout=30)
    return read(path)


class View:
    """The start view of data with bounds lo..hi on a canvas box."""

    def __init__(self, box, lo, hi, scale=1.0):
        self.box = box
        self.center = [(a + b) / 2 for a, b in zip(lo, hi)]
        extent = max(1.0, *(b - a for a, b in zip(lo, hi)))
        l, t, r, b = box
        self.k = (r - l) / (math.sqrt(3) * extent)
        self.mid = (l + (r - l) / 2, t + (b - t) / 2)

    def project(self, p):
        x, _, z = p
        return (self.mid[0] + (z - self.center[2]) * self.k, self.mid[1] - (x - self.center[0]) * self.k)


def segment_distance(p, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    l2 = dx * dx + dy * dy
    t = 0 if l2 == 0 else max(0.0, min(1.0, ((p[0] - ax) * dx + (p[1] - ay) * dy) / l2))
    return math.hypot(p[0] - ax - t * dx, p[1] - ay - t * dy)


def green(p):
    return p[1] > 150 and p[0] < 100 and p[2] < 100


def orange(p):
    return p[0] > 150 and 70 < p[1] < 180 and p[2] < 70


def red(p):
    return p[0] > 150 and p[1] < 70 and p[2] < 70


def yellow(p):
    return p[0] > 150 and p[1] > 150 and p[2] < 70


def grey(p):
    return 60 < p[0] < 140 and abs(p[0] - p[1]) < 12 and abs(p[1] - p[2]) < 12


def drawn(p):
    return max(p) > 60
