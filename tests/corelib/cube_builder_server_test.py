"""The cube builder as an outside program sees it: a program built against
the install tree drives builders on an io_context, reading a catalog and
lossless WebM cubes (made by vpxenc at test time, 8-bit and 12-bit with the
"Tulk16to12" tag) from the real tulk-vovoro over HTTPS with the throwaway
CA in SSL_CERT_FILE. The volume is 150 x 100 x 40 voxels in cubes of
64 x 64 x 16, so the cubes at the far edges are 22, 36 and 8 voxels."""
import concurrent.futures
import os
import random
import struct
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from downloader_install_test import build_against_install_tree, run  # noqa: E402
from downloader_server_test import V, curl, gets, image_server, tool_env, url  # noqa: E402

PW = "cube-pw"
SIZES = (150, 100, 40)
CUBE = (64, 64, 16)
# The block around world (100, 70, 30): cubes start at 64, 0, 16.
POS = (100, 70, 30)
OFFSET = (64, 0, 16)
BLOCK_FILES = ["c_%d_%d_%d.webm" % (OFFSET[0] + i * CUBE[0], OFFSET[1] + j * CUBE[1], OFFSET[2] + k * CUBE[2])
               for k in range(2) for j in range(2) for i in range(2)]
# A block from voxel (128, 64, 32) holds a single edge cube.
CORNER = (128, 64, 32)
CORNER_FILE = "c_128_64_32.webm"
# Channels of the catalog, by index.
CHANNELS = ["8", "12", "damaged", "oversize", "replaced", "shared", "parked"]


class Volume:
    def __init__(self, w, h, d, bits, seed):
        rng = random.Random(seed)
        top = (1 << bits) - 1
        self.w, self.h, self.d, self.bits = w, h, d, bits
        # Ramps plus noise: every cube differs from its neighbours.
        self.v = [((x * 7 + y * 5 + z * 11) * (top // 255) + rng.randrange(top // 15 + 1)) % (top + 1)
                  for z in range(d) for y in range(h) for x in range(w)]

    def at(self, x, y, z):
        return self.v[(z * self.h + y) * self.w + x]

    def part(self, o, c):
        s = Volume.__new__(Volume)
        s.w, s.h, s.d = (min(c[a], (self.w, self.h, self.d)[a] - o[a]) for a in range(3))
        s.bits = self.bits
        s.v = [self.at(o[0] + x, o[1] + y, o[2] + z) for z in range(s.d) for y in range(s.h) for x in range(s.w)]
        return s


def i420(v):
    """The volume as I420 frames with neutral chroma (16-bit words above 8 bits)."""
    chroma = 2 * ((v.w + 1) // 2) * ((v.h + 1) // 2)
    mid = 1 << (v.bits - 1)
    plane = v.w * v.h
    if v.bits == 8:
        return b"".join(bytes(v.v[z * plane:(z + 1) * plane]) + bytes([mid]) * chroma for z in range(v.d))
    return b"".join(struct.pack("<%dH" % plane, *v.v[z * plane:(z + 1) * plane]) + struct.pack("<H", mid) * chroma
                    for z in range(v.d))


def webm(v, path, tag16to12=False):
    yuv = str(path) + ".yuv"
    with open(yuv, "wb") as f:
        f.write(i420(v))
    args = ["vpxenc", "--codec=vp9", "--lossless=1", "--i420", "-w", str(v.w), "-h", str(v.h), "--fps=25/1",
            "--good", "--cpu-used=8", "--threads=1", "--quiet", "--passes=1", "-o", str(path)]
    if v.bits > 8:
        args += ["--profile=2", "--bit-depth=%d" % v.bits, "--input-bit-depth=%d" % v.bits]
    run(*args, yuv)
    os.remove(yuv)
    if tag16to12:
        xml = str(path) + ".xml"
        with open(xml, "w") as f:
            f.write('<?xml version="1.0"?>\n<Tags><Tag><Targets/><Simple><Name>Tulk16to12</Name>'
                    "<String>1</String></Simple></Tag></Tags>\n")
        run("mkvpropedit", "--quiet", str(path), "--tags", "global:" + xml)
    with open(path, "rb") as f:
        return f.read()


def decode16to12(d):
    d &= 4095
    return d if d < 1024 else ((d % 512) * 2 + 1025) << (d // 512 - 2)


def cubes(v, tmp, tag16to12=False):
    """The cube files of the volume by file name."""
    origins = [(x, y, z) for z in range(0, v.d, CUBE[2]) for y in range(0, v.h, CUBE[1])
               for x in range(0, v.w, CUBE[0])]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        data = pool.map(lambda o: webm(v.part(o, CUBE), tmp / ("%d-%d-%d-%d.webm" % ((v.bits,) + o)), tag16to12),
                        origins)
        return {"c_%d_%d_%d.webm" % o: d for o, d in zip(origins, data)}


@pytest.fixture(scope="module")
def tool(tmp_path_factory):
    return build_against_install_tree(tmp_path_factory, "cube_builder_tool.cc")


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("cubes")
    v8, v12 = Volume(*SIZES, 8, 5), Volume(*SIZES, 12, 6)
    return {"8": (v8, cubes(v8, tmp)), "12": (v12, cubes(v12, tmp, True)),
            "bad": {"damaged": bytes([0x1a]) * 600, "oversize": webm(Volume(70, 40, 8, 8, 7), tmp / "big.webm")}}


@pytest.fixture(scope="module")
def server(tmp_path_factory, source):
    with image_server(tmp_path_factory, V.make_test_ca(tmp_path_factory.mktemp("tls"))) as s:
        catalog = "".join("[%s]\npattern=%s\nsize=%d %d %d\ncubesize=%d %d %d\n"
                          % ((name, pattern(s, name)) + SIZES + CUBE) for name in CHANNELS)
        curl(s, "PUT", "/api/catalog/p/" + PW, catalog.encode())
        v8, files8 = source["8"]
        uploads = {"8/" + n: d for n, d in files8.items()}
        uploads.update({"12/" + n: d for n, d in source["12"][1].items()})
        for name in ("replaced", "shared"):
            uploads.update({name + "/" + n: files8[n] for n in BLOCK_FILES})
        for bad in ("damaged", "oversize"):
            uploads.update({bad + "/" + n: files8[n] for n in BLOCK_FILES})
            uploads[bad + "/" + BLOCK_FILES[5]] = source["bad"][bad]
            uploads[bad + "/" + CORNER_FILE] = source["bad"][bad]
        for path, data in uploads.items():
            assert curl(s, "PUT", "/api/data/p/" + path, data, user="p:" + PW) == b"ok"
        yield s


def pattern(server, name):
    return url(server, "/api/data/p/%s/c_<u$x>_<u$y>_<u$z>.webm" % name)


def drive(tool, server, tmp_path, mode, *args, debug=False):
    env = tool_env(server)
    if debug:
        env["TULK_DEBUG"] = "1"
    catalog = url(server, "/api/catalog/p/" + PW)
    p = subprocess.run([tool, mode, str(tmp_path), catalog, *map(str, args)], capture_output=True, env=env,
                       timeout=V.TIMEOUT)
    assert p.returncode == 0, (p.stdout, p.stderr)
    return p.stdout.decode().splitlines(), p.stderr.decode(errors="replace").splitlines()


def outputs(lines):
    """(builder, channel, offset, type, sizes, url) per result."""
    out = []
    for line in lines:
        if line.startswith("output "):
            f = line.split()
            out.append((int(f[1]), int(f[2]), tuple(map(int, f[3:6])), f[6], tuple(map(int, f[7:10])), f[10]))
    return out


def events(lines):
    return [(l.split()[2], int(l.split()[3])) for l in lines if l.startswith("event ")]


def expect_source(raw, offset, sizes, v, tagged):
    """Every voxel of the block inside the image equals the source."""
    width = 1 if v.bits == 8 else 2
    assert len(raw) == sizes[0] * sizes[1] * sizes[2] * width
    voxels = raw if width == 1 else struct.unpack("<%dH" % (len(raw) // 2), raw)
    wrong = seen = 0
    for z in range(min(sizes[2], v.d - offset[2])):
        for y in range(min(sizes[1], v.h - offset[1])):
            row = ((z * sizes[1]) + y) * sizes[0]
            for x in range(min(sizes[0], v.w - offset[0])):
                want = v.at(offset[0] + x, offset[1] + y, offset[2] + z)
                wrong += voxels[row + x] != (decode16to12(want) if tagged else want)
                seen += 1
    assert wrong == 0
    return seen


@pytest.mark.parametrize("channel,tagged", [(0, False), (1, True)])
def test_block_around_a_position_equals_the_source(tool, server, source, tmp_path, channel, tagged):
    lines, _ = drive(tool, server, tmp_path, "load", channel, *POS)
    want_type = "18" if tagged else "17"  # u16, u8
    assert outputs(lines) == [(0, channel, OFFSET, want_type, (128, 128, 32), pattern(server, CHANNELS[channel]))]
    v = source[CHANNELS[channel]][0]
    seen = expect_source((tmp_path / "0-0.raw").read_bytes(), OFFSET, (128, 128, 32), v, tagged)
    assert seen == (150 - 64) * 100 * (40 - 16)
    ev = events(lines)
    assert ev[-1] == ("ok", 1001)
    assert all(p < 1000 for _, p in ev[:-1])
    for n in BLOCK_FILES:
        assert gets(server, "/api/data/p/%s/%s" % (CHANNELS[channel], n)) == 1


@pytest.mark.parametrize("bad", ["damaged", "oversize"])
def test_bad_cube_gives_an_empty_block_with_a_stream_error(tool, server, tmp_path, bad):
    ch = CHANNELS.index(bad)
    lines, _ = drive(tool, server, tmp_path, "load", ch, *POS)
    assert outputs(lines) == [(0, ch, OFFSET, "empty", (0, 0, 0), pattern(server, bad))]
    assert events(lines)[-1][1] == 1001
    # A block of that one cube has one event, which carries the error.
    lines, _ = drive(tool, server, tmp_path, "at", ch, *CORNER)
    assert outputs(lines) == [(0, ch, CORNER, "empty", (0, 0, 0), pattern(server, bad))]
    assert events(lines) == [("stream", 1001)]


def test_destroyed_on_the_executor_thread_while_files_are_parked(tool, server):
    target = "/api/data/p/parked/" + BLOCK_FILES[0]
    p = subprocess.run([tool, "destroy", url(server, "/api/catalog/p/" + PW), str(CHANNELS.index("parked")),
                        *map(str, POS)], capture_output=True, env=tool_env(server), timeout=V.TIMEOUT)
    assert p.returncode == 0, p.stderr
    out = p.stdout.decode()
    # No event: the block was still waiting for its parked files.
    assert out.startswith("destroyed in "), out
    assert int(out.split()[2]) < 1000
    assert gets(server, target) == 1


def test_replaced_request_is_dropped_after_at_most_one_file(tool, server, source, tmp_path):
    first = CHANNELS.index("replaced")
    lines, err = drive(tool, server, tmp_path, "replace", first, *POS, 1, *POS, debug=True)
    assert [o[1] for o in outputs(lines)] == [1]
    expect_source((tmp_path / "0-0.raw").read_bytes(), OFFSET, (128, 128, 32), source["12"][0], True)
    mark = next(i for i, l in enumerate(err) if l == "replaced")
    loaded = [l for l in err if "Loaded image: " + url(server, "/api/data/p/replaced/") in l]
    after = [l for l in err[mark:] if l in loaded]
    # The first block was under way with files that had arrived.
    assert 1 <= len(loaded) < len(BLOCK_FILES)
    assert len(after) <= 1


def test_two_builders_share_one_block_and_fetch_each_cube_once(tool, server, source, tmp_path):
    ch = CHANNELS.index("shared")
    lines, _ = drive(tool, server, tmp_path, "share", ch, *POS)
    got = outputs(lines)
    assert sorted(o[0] for o in got) == [0, 1]
    assert all(o[1:] == (ch, OFFSET, "17", (128, 128, 32), pattern(server, "shared")) for o in got)
    assert "same block" in lines
    expect_source((tmp_path / "0-0.raw").read_bytes(), OFFSET, (128, 128, 32), source["8"][0], False)
    for n in BLOCK_FILES:
        assert gets(server, "/api/data/p/shared/" + n) == 1
