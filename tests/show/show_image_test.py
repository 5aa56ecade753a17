"""tulk-show's volume image from a catalog: a real tulk-vovoro over TLS
(throwaway CA, SSL_CERT_FILE) serving a whole NRRD image and tiled NRRD
cubes of a bright and a dimmer box in a dark volume, the same from a
local catalog, and no or an unreachable catalog. Scripts (-s) hide the
graph, choose channels and contrast, and write screenshots."""

import os
import shutil
import struct
import subprocess
import sys

import pytest

from conftest import store_size
from show_script_test import png

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testutil"))
import pyload  # noqa: E402


def _vovoro_helpers():
    return pyload.load_module("vovoro_helpers", os.path.join(HERE, "..", "vovoro", "conftest.py"))


vovoro = _vovoro_helpers()
PW = "upload-secret-pw"
N, CUBE = 32, 16
DARK, DIM, BRIGHT = 10, 120, 250
# Boxes through the whole depth: x and y ranges, in voxels (= world units).
BRIGHT_BOX, DIM_BOX = (4, 12), (20, 28)
# Two nodes at opposite corners: the camera looks at the volume's centre.
SWC = "1 2 0 0 0 1 -1\n2 2 %d %d %d 1 1\n" % (N, N, N)
CATALOG = ("[whole]\nlocation=whole.nrrd\nsize={n} {n} {n}\n"
           "[tiled]\npattern=t/<u$z>/<u$y>_<u$x>.nrrd\nsize={n} {n} {n}\ncubesize={c} {c} {c}\n").format(n=N, c=CUBE)


def voxel(x, y, z):
    for (lo, hi), value in ((BRIGHT_BOX, BRIGHT), (DIM_BOX, DIM)):
        if lo <= x < hi and lo <= y < hi:
            return value
    return DARK


def nrrd(x0, y0, z0, size):
    head = f"NRRD0004\ntype: uint8\ndimension: 3\nsizes: {size} {size} {size}\nencoding: raw\nendian: little\n\n"
    body = bytes(voxel(x0 + x, y0 + y, z0 + z) for z in range(size) for y in range(size) for x in range(size))
    return head.encode() + body


def image_files():
    """{relative path: bytes} of every file the catalog names."""
    files = {"whole.nrrd": nrrd(0, 0, 0, N)}
    for z in range(0, N, CUBE):
        for y in range(0, N, CUBE):
            for x in range(0, N, CUBE):
                files[f"t/{z}/{y}_{x}.nrrd"] = nrrd(x, y, z, CUBE)
    return files


# The view from +z at 320 x 240: 160 / 28 pixels per world unit around the
# centre (16, 16); screen y grows downwards.
SCALE = 160 / 28


def pixel(x, y):
    return round(160 + (x - 16) * SCALE), round(120 - (y - 16) * SCALE)


BRIGHT_AT, DIM_AT, DARK_AT, OUTSIDE_AT = pixel(8, 8), pixel(24, 24), pixel(16, 16), pixel(-6, 16)

SHOTS = """
tulk.hide(true)
tulk.camera{{center = {{16, 16, 16}}, eye = {{0, 0, 28}}, up = {{0, 1, 0}}}}
tulk.resize(320, 240)
-- The catalog arrives on its own time.
while not pcall(tulk.contrast, 0, 1) do os.execute("sleep 0.2") end
local f = io.open("calls.txt", "w")
for _, n in ipairs{{1, 2}} do
  tulk.load_image(n)
  tulk.contrast(0, 1)
  tulk.screenshot("chan" .. n .. ".png")
end
tulk.contrast(0.6, 1)
tulk.screenshot("contrast.png")
tulk.load_image(0)
tulk.screenshot("none.png")
f:write(tostring(select(2, pcall(tulk.load_image, {count})))  , "\\n")
f:close()
tulk.auto_close()
"""


def grey(p):
    return max(p) - min(p) <= 2 and p[0]


def run_shots(viewer, tmp_path, home, catalog, env=None):
    store_size(home, 900, 700)
    (tmp_path / "t.swc").write_text(SWC)
    (tmp_path / "s.lua").write_text(SHOTS.format(count=3))
    v = viewer("-i", catalog, "-s", "s.lua", "t.swc", **(env or {}))
    rc = v.wait(90)
    assert rc == 0, v.stderr()
    return {name: png(tmp_path / f"{name}.png")[0] for name in ("chan1", "chan2", "contrast", "none")}, v


def check_shots(shots, tmp_path):
    for name in ("chan1", "chan2"):
        im = shots[name]
        assert (im.w, im.h) == (320, 240)
        # The volume's grey level reaches the window squared.
        assert grey(im.px(*BRIGHT_AT)) >= 235, name
        assert 45 <= grey(im.px(*DIM_AT)) <= 70, name
        assert grey(im.px(*DARK_AT)) <= 5, name
        assert im.px(*OUTSIDE_AT) == (0, 0, 0), name
    # Above the dimmer box's value it goes black; the bright one stays.
    assert grey(shots["contrast"].px(*DIM_AT)) == 0
    assert grey(shots["contrast"].px(*BRIGHT_AT)) >= 215
    none = shots["none"]
    assert max(max(none.px(x, y)) for x in range(0, 320, 4) for y in range(0, 240, 4)) == 0
    assert (tmp_path / "calls.txt").read_text().endswith("(out of range)\n")


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    files = vovoro.make_test_ca(d)
    shutil.copy(files["server_chain"], d / "certificate")
    shutil.copy(files["server_key"], d / "private.key")
    return d


def curl_put(port, ca_file, target, data, user=None):
    args = ["curl", "-sS", "--fail", "--cacert", ca_file, "-X", "PUT", "--data-binary", "@-"]
    if user:
        args += ["-u", user]
    args.append("https://localhost:%d%s" % (port, target))
    subprocess.run(args, input=data, capture_output=True, check=True, timeout=30)


@pytest.fixture
def server(tmp_path, tls_files):
    confdir = tmp_path / "conf"
    confdir.mkdir()
    for name in ("certificate", "private.key"):
        shutil.copy(tls_files / name, confdir / name)
    vovoro.write_tables(confdir)
    with vovoro.listening_server(confdir) as s:
        ca = str(tls_files / "ca.pem")
        curl_put(s.port, ca, "/api/catalog/p/" + PW, CATALOG.encode())
        for path, data in image_files().items():
            curl_put(s.port, ca, "/api/data/p/" + path, data, user="p:" + PW)
        yield s, ca
        s.stop()


def test_images_from_the_server(viewer, tmp_path, home, server):
    s, ca = server
    url = "https://localhost:%d/api/catalog/p/x" % s.port
    shots, v = run_shots(viewer, tmp_path, home, url, env=dict(SSL_CERT_FILE=ca))
    check_shots(shots, tmp_path)
    assert PW not in v.stderr()


def test_images_from_a_local_catalog(viewer, tmp_path, home):
    (tmp_path / "img").mkdir()
    (tmp_path / "img" / "cat.txt").write_text(CATALOG)
    for path, data in image_files().items():
        (tmp_path / "img" / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "img" / path).write_bytes(data)
    shots, _ = run_shots(viewer, tmp_path, home, str(tmp_path / "img" / "cat.txt"))
    check_shots(shots, tmp_path)


def test_a_server_catalog_naming_the_disk_is_refused(viewer, tmp_path, home, server):
    s, ca = server
    curl_put(s.port, ca, "/api/catalog/q/" + PW, ("[c]\nlocation=file://%s\nsize=4 4 4\n" % (tmp_path / "x.nrrd")).encode())
    (tmp_path / "t.swc").write_text(SWC)
    # No auto_close: a script that ran before the catalog came would end
    # the program before its refusal; the window stays until it is seen.
    (tmp_path / "s.lua").write_text('print(select(2, pcall(tulk.load_image, 1)))\n')
    v = viewer("-i", "https://localhost:%d/api/catalog/q/x" % s.port, "-s", "s.lua", "t.swc", SSL_CERT_FILE=ca)
    v.wait_stderr("error: image location is not https: c")
    v.stop()


@pytest.mark.parametrize("catalog", ["https://localhost:9/api/catalog/p/x", None], ids=["unreachable", "none"])
def test_without_a_catalog_there_is_no_channel(viewer, tmp_path, home, catalog):
    (tmp_path / "t.swc").write_text(SWC)
    (tmp_path / "s.lua").write_text("""
os.execute("sleep 2")
local f = io.open("calls.txt", "w")
f:write(select(2, pcall(tulk.load_image, 1)), "\\n", select(2, pcall(tulk.contrast, 0, 1)), "\\n")
f:close()
tulk.auto_close()
""")
    v = viewer(*(["-i", catalog] if catalog else []), "-s", "s.lua", "t.swc")
    assert v.wait(60) == 0, v.stderr()
    assert (tmp_path / "calls.txt").read_text() == "no image channel available\n" * 2


@pytest.mark.parametrize("catalog, stderr_has, answer", [
    # A block that fails is skipped: the call returns, nothing is shown.
    ("[gone]\nlocation=missing.nrrd\nsize=4 4 4\n", None, "loaded"),
    ("[bad]\nlocation=bad.nrrd\nsize=4 4 4\n", None, "loaded"),
    # A catalog that does not parse or invert loads nothing.
    ("[c]\nsize=4 4\n", "error: line", "no image channel available"),
    ("[c]\nlocation=a.nrrd\nsize=4 4 4\ndirection=1 0 0 2 0 0 0 0 1\n", "error: no inverse", "no image channel available"),
], ids=["missing file", "not an image", "syntax", "singular"])
def test_failed_loads_leave_the_viewer_running(viewer, tmp_path, home, catalog, stderr_has, answer):
    (tmp_path / "cat.txt").write_text(catalog)
    (tmp_path / "bad.nrrd").write_text("not an image\n")
    (tmp_path / "t.swc").write_text(SWC)
    (tmp_path / "s.lua").write_text("""
tulk.hide(true)
for _ = 1, 25 do if pcall(tulk.contrast, 0, 1) then break end os.execute("sleep 0.2") end
local ok, e = pcall(tulk.load_image, 1)
tulk.screenshot("shot.png")
local f = io.open("calls.txt", "w")
f:write(ok and "loaded" or e, "\\n")
f:close()
tulk.auto_close()
""")
    v = viewer("-i", str(tmp_path / "cat.txt"), "-s", "s.lua", "t.swc")
    assert v.wait(60) == 0, v.stderr()
    assert (tmp_path / "calls.txt").read_text() == answer + "\n"
    if stderr_has:
        assert stderr_has in v.stderr()
    im = png(tmp_path / "shot.png")[0]
    assert max(max(im.px(x, y)) for x in range(0, im.w, 8) for y in range(0, im.h, 8)) == 0
