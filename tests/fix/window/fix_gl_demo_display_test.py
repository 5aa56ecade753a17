"""tulk-fix as a new user would try it on the demo fill: the real program on
a display of its own against the real tulk-vovoro serving a copy of what
scripts/demo made (two global channels, the MIP and the average, and one
tiled close-up channel of VP9 cubes). What the editor fetched is read from
the server's debug request log; the images it saves are checked voxel by
voxel against vpxdec's decode of the server's own files."""
import gzip
import os
import re
import subprocess
import sys
import time
from array import array

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testutil"))
import clitest  # noqa: E402
import desktop  # noqa: E402
from demo_fill import demo_project, serve  # noqa: E402,F401


PROG = clitest.program("tulk-fix")
SUFFIX = " \u2014 Tulk"
SAVE_TITLE = "Please choose a NRRD file to save."
WAIT = 40

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")


# ----- the server's side

def fetched(served):
    """The data files the server was asked for, in order (its debug lines)."""
    return re.findall(r"uri: GET\^/api/data/demo/(\S+)\$", served.srv.lines())


def catalog_sections(served):
    """{section: {key: value}} of the served catalog."""
    text = (served.srv.confdir / "DATA" / "demo.catalog").read_text()
    out, cur = {}, None
    for line in text.splitlines():
        if line.startswith("["):
            cur = out.setdefault(line.strip("[]"), {})
        elif "=" in line and cur is not None:
            k, v = line.split("=", 1)
            cur[k] = v
    return out


def tiled(served):
    """(cube size, image size, file name pattern) of the tiled channel."""
    sec = next(s for s in catalog_sections(served).values() if "pattern" in s)
    return tuple(map(int, sec["cubesize"].split())), tuple(map(int, sec["size"].split())), sec["pattern"]


def cube_name(pattern, x, y, z):
    return re.sub(r"<(\d*)u\$([xyz])>", lambda m: f"{dict(x=x, y=y, z=z)[m[2]]:0{m[1] or 1}d}", pattern)


def decode_16to12(d):
    """The 16-bit value of a 12-bit code, as the converter stores 16-bit
    cubes tagged "Tulk16to12" (codes below 1024 exact, then piecewise
    logarithmic)."""
    d &= 4095
    return d if d < 1024 else ((d % 512) * 2 + 1025) << (d // 512 - 2)


DECODE = [decode_16to12(d) for d in range(4096)]


def vpx_voxels(path, tmp_path, w, h):
    """The u16 voxels (x fastest) of a server file of w x h slices, as
    vpxdec decodes it: the luma plane of each picture, one a z slice."""
    raw = tmp_path / f"vpx-{time.monotonic_ns()}.yuv"
    p = subprocess.run(["vpxdec", "--rawvideo", "-o", str(raw), str(path)], capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 0, p.stderr
    data = raw.read_bytes()
    raw.unlink()
    luma = w * h * 2
    frame = luma + 2 * (((w + 1) // 2) * ((h + 1) // 2) * 2)
    assert data and len(data) % frame == 0, (path, len(data), w, h)
    out = array("H")
    for z in range(len(data) // frame):
        out.frombytes(data[z * frame:z * frame + luma])
    if b"Tulk16to12" in path.read_bytes():
        out = array("H", (DECODE[v] for v in out))
    return len(data) // frame, out


def read_nrrd(path):
    """(header lines, u16 voxels) of a gzip NRRD file."""
    blob = path.read_bytes()
    head, _, body = blob.partition(b"\n\n")
    lines = head.decode().split("\n")
    return lines, array("H", gzip.decompress(body))


def field(lines, name):
    found = [line.split(": ", 1)[1] for line in lines if line.startswith(name + ": ")]
    assert len(found) == 1, (name, lines)
    return found[0]


# ----- the editor

class Editor:
    """tulk-fix as root on the demo copy, its main window."""

    def __init__(self, run, served, tmp_path):
        self.run, self.served, self.tmp = run, served, tmp_path
        self.main = run.wait_window(f"root@127.0.0.1:{served.port}/demo", timeout=WAIT, suffixed=True)
        run.wait_stderr("update tex", timeout=WAIT)
        time.sleep(1)
        # Without a window manager, Qt takes keys only once a click has
        # activated the window: one on the status bar.
        run.click(300, self.height() - 12, window=self.main)
        time.sleep(0.3)

    def height(self):
        geometry = self.run.xdotool("getwindowgeometry", self.main)
        return int(re.search(r"Geometry: \d+x(\d+)", geometry)[1])

    def keys(self, *keys, settle=0.3):
        self.run.focus(self.main)
        self.run.keys(*keys)
        time.sleep(settle)

    def goto(self, text):
        self.keys("ctrl+g")
        self.run.wait_window("Tulk")  # the input box takes the application's name
        self.run.type(text)
        self.run.keys("Return")
        time.sleep(0.5)

    def wait_fetched(self, count, what):
        deadline = time.monotonic() + WAIT
        while len(fetched(self.served)) < count:
            assert time.monotonic() < deadline, (what, fetched(self.served), self.run.stderr()[-3000:])
            time.sleep(0.1)
        time.sleep(1)  # the cubes decoded and shown
        return fetched(self.served)

    def save_image(self, path):
        """Tools > Save image by its menu keys; the name typed into the file
        dialog as given. Waits for the file the editor writes."""
        self.keys("alt+o", settle=0.4)
        self.run.keys("i")
        self.run.wait_window(SAVE_TITLE, suffixed=True)
        time.sleep(0.3)
        self.run.type(str(path))
        self.run.keys("Return")
        self.run.wait_gone(SAVE_TITLE + SUFFIX)
        target = path if path.suffix else path.with_suffix(".nrrd")
        deadline = time.monotonic() + WAIT
        while not target.exists():
            assert self.run.alive() and time.monotonic() < deadline, self.run.stderr()[-3000:]
            time.sleep(0.1)
        time.sleep(0.3)
        return target


def editor_run(tmp_path, served, env=None):
    cfg = served.config()
    return desktop.DesktopRun(tmp_path, PROG, "-c", cfg, "demo",
                              env={"SSL_CERT_FILE": served.ca_file, "TULK_DEBUG": "1", **(env or {})},
                              watchdog=300)


def check_image(saved, sizes, voxels):
    """The saved file as the editor's export writes it, holding voxels;
    teem-unu reads it and finds the same extremes."""
    lines, got = read_nrrd(saved)
    assert lines[0] == "NRRD0004" and lines.count("NRRD0004") == 1, lines
    assert lines[1] == "# Created by Tulk 1.1.0.11", lines
    assert field(lines, "type") == "uint16"
    assert field(lines, "encoding") == "gzip"
    assert field(lines, "dimension") == "3"
    assert field(lines, "sizes") == " ".join(map(str, sizes))
    # The demo's catalog gives every channel the identity direction.
    assert field(lines, "space directions") == "(1,0,0) (0,1,0) (0,0,1)"
    assert not any(line.startswith("space origin") for line in lines), lines
    assert len(got) == len(voxels)
    bad = next((i for i in range(len(voxels)) if got[i] != voxels[i]), None)
    assert bad is None, (saved.name, bad, got[bad], voxels[bad])
    p = subprocess.run(["teem-unu", "minmax", str(saved)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert re.search(rf"min: {min(voxels)}\b", p.stdout) and re.search(rf"max: {max(voxels)}\b", p.stdout), p.stdout


def block_voxels(served, tmp_path, names, cube, sizes, image):
    """The block's voxels as the server's cube files hold them, zero where
    the block reaches beyond the image; its first voxel is that of the
    first cube."""
    data_dir = served.srv.confdir / "DATA" / "demo"
    pos = {}
    for name in names:
        m = re.search(r"z(\d+)/y(\d+)\.x(\d+)", name)
        pos[name] = (int(m[3]), int(m[2]), int(m[1]))
    origin = tuple(min(p[a] for p in pos.values()) for a in range(3))
    out = array("H", bytes(2 * sizes[0] * sizes[1] * sizes[2]))
    for name, (x0, y0, z0) in pos.items():
        w, h, d = (min(cube[a], image[a] - p) for a, p in enumerate((x0, y0, z0)))
        depth, vox = vpx_voxels(data_dir / name, tmp_path, w, h)
        assert depth == d, name
        for z in range(d):
            for y in range(h):
                row = ((z0 - origin[2] + z) * sizes[1] + (y0 - origin[1] + y)) * sizes[0] + x0 - origin[0]
                out[row:row + w] = vox[(z * h + y) * w:(z * h + y + 1) * w]
    return out


def test_an_opengl_older_than_3_3_says_so_before_any_login(tmp_path, serve):
    served = serve()
    with editor_run(tmp_path, served, {"MESA_GL_VERSION_OVERRIDE": "3.2"}) as run:
        box = run.wait_window("Critical Error", timeout=WAIT, suffixed=True)
        run.screenshot(tmp_path / "critical.png")
        run.keys("Return")
        status = run.wait_exit(WAIT)
    assert status == 1, run.stderr()
    assert box
    assert "handle msg: LOGIN" not in served.srv.lines()
    assert fetched(served) == []


def test_views_fetch_what_they_show_and_saved_images_hold_the_servers_voxels(tmp_path, serve):
    served = serve()
    data_dir = served.srv.confdir / "DATA" / "demo"
    cube, image, pattern = tiled(served)
    images = tmp_path / "images"
    images.mkdir()
    with editor_run(tmp_path, served) as run:
        ed = Editor(run, served, tmp_path)
        # The global view: the MIP overview, no tiled cube.
        assert ed.wait_fetched(1, "the overview") == ["ch00-mip.webm"]
        run.screenshot(tmp_path / "global.png")
        saved = ed.save_image(images / "global")  # no suffix: ".nrrd" added
        depth, mip = vpx_voxels(data_dir / "ch00-mip.webm", tmp_path, image[0], image[1])
        assert depth == image[2]
        check_image(saved, image, mip)

        # The close-up view at the image centre: the block of the two
        # cubes per axis around it (one along z, which one cube spans).
        centre = [s // 2 for s in image]
        ed.goto("({},{},{})".format(*centre))
        assert fetched(served) == ["ch00-mip.webm"]
        ed.keys("v 2")
        starts = [sorted({max(0, c - k), c}) if k < s else [0] for c, k, s in zip(centre, cube, image)]
        block = sorted(cube_name(pattern, x, y, z) for z in starts[2] for y in starts[1] for x in starts[0])
        got = ed.wait_fetched(1 + len(block), "the block")
        assert got[0] == "ch00-mip.webm" and sorted(got[1:]) == block, got
        run.wait_stderr("update cube 1")
        run.screenshot(tmp_path / "closeup.png")

        # The mixed view shows that block: saved as the server holds it.
        ed.keys("v 3", settle=1)
        saved = ed.save_image(images / "block.nrrd")
        lines, _ = read_nrrd(saved)
        bsizes = tuple(map(int, field(lines, "sizes").split()))
        assert all(bsizes[a] >= len(starts[a]) * min(cube[a], image[a]) for a in range(3)), bsizes
        check_image(saved, bsizes, block_voxels(served, tmp_path, block, cube, bsizes, image))

        # Back in the global view nothing more is fetched.
        ed.keys("v 1", settle=3)
        assert len(fetched(served)) == 1 + len(block), fetched(served)

        # The next global channel, chosen in Channels, is fetched and shown.
        ed.keys("v c")
        channels = run.wait_window("Channels", suffixed=True)
        run.keys("alt+g")
        time.sleep(0.3)
        run.keys("Down")
        got = ed.wait_fetched(2 + len(block), "the next global channel")
        assert got[-1] == "ch00-avg.webm", got
        run.screenshot(tmp_path / "channels.png")
        run.focus(channels)
        run.keys("Escape")
        run.wait_gone("Channels" + SUFFIX)

        # A resized window goes on; what it shows now is the average.
        run.xdotool("windowsize", ed.main, 1000, 760)
        time.sleep(2)
        assert run.alive(), run.stderr()[-3000:]
        run.screenshot(tmp_path / "resized.png")
        saved = ed.save_image(images / "average")
        depth, avg = vpx_voxels(data_dir / "ch00-avg.webm", tmp_path, image[0], image[1])
        assert depth == image[2]
        check_image(saved, image, avg)

        ed.keys("ctrl+q")
        status = run.wait_exit(WAIT)
    assert status == 0, run.stderr()[-3000:]
    assert "not deleted" not in run.stderr(), run.stderr()
    # Each file written beside under another name and renamed: no leftovers.
    assert sorted(p.name for p in images.iterdir()) == ["average.nrrd", "block.nrrd", "global.nrrd"]
    assert len(fetched(served)) == 2 + len(block)
