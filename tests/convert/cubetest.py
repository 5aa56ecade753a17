"""Helpers of tulk-convert's black-box tests: NRRD and TIFF fixtures, the
reference tools' views of a WebM file, the 12-to-16-bit map readers apply,
and PSNR. Written independently of the program's code."""
import array
import gzip
import math
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-convert")
MAKE_TIFF = os.path.abspath(os.path.join(os.environ.get("TULK_BUILD_DIR", "build"), "tests", "make_tiff"))


def run(*args, cwd=None, timeout=60):
    env = dict(os.environ, LC_ALL="C")
    env.pop("TULK_DEBUG", None)
    p = subprocess.run([PROG, *map(str, args)], capture_output=True, cwd=cwd, env=env, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def write_nrrd(path, kind, w, h, d, values):
    """A raw little-endian NRRD of uint8 or uint16 values (x fastest)."""
    body = bytes(values) if kind == "uint8" else array.array("H", values).tobytes()
    head = f"NRRD0004\ntype: {kind}\ndimension: 3\nsizes: {w} {h} {d}\nencoding: raw\nendian: little\n\n"
    path.write_bytes(head.encode() + body)
    return path


def read_nrrd(path):
    """(header text, voxel bytes) of a raw or gzip NRRD."""
    data = path.read_bytes()
    cut = data.index(b"\n\n")
    head = data[:cut].decode()
    body = data[cut + 2:]
    if "encoding: gzip" in head:
        body = gzip.decompress(body)
    return head, body


def make_tiff(path, **keys):
    subprocess.run([MAKE_TIFF, str(path), *(f"{k}={v}" for k, v in keys.items())], check=True, timeout=30)
    return path


def mkvinfo(path):
    return subprocess.run(["mkvinfo", "-v", str(path)], capture_output=True, text=True, check=True).stdout


def block_times_ms(info):
    return [round(float(s) * 1000) for s in re.findall(r"Simple block: .*timestamp \d\d:\d\d:(\d\d\.\d+)", info)]


def vpxdec_luma(path, w, h, sixteen):
    """The luma planes of every decoded frame, as a list of sample lists."""
    raw = subprocess.run(["vpxdec", "--rawvideo", "-o", "-", str(path)], capture_output=True, check=True).stdout
    bps = 2 if sixteen else 1
    cw, ch = (w + 1) // 2, (h + 1) // 2
    frame = (w * h + 2 * cw * ch) * bps
    assert len(raw) % frame == 0
    frames = []
    for k in range(len(raw) // frame):
        luma = raw[k * frame:k * frame + w * h * bps]
        frames.append(list(array.array("H", luma)) if sixteen else list(luma))
    return frames


def dec12(s):
    """The reader's map of a stored 12-bit code back to 16 bits."""
    if s < 1024:
        return s
    return ((s & 0x1FF) * 2 + 1025) << (s // 512 - 2)


def psnr(a, b, peak):
    assert len(a) == len(b)
    mse = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return math.inf if mse == 0 else 10 * math.log10(peak * peak / mse)


def tiff_sample(bps, x, y, s, page, smooth=False):
    """The fixture writer's pattern (tiff-fixture.cc)."""
    if smooth and bps == 16:
        return x * 60 + y * 80 + page * 400 + s * 1000
    if smooth:
        return (x // 3 + y // 3 + page * 2 + s * 10) & ((1 << bps) - 1)
    if bps == 16:
        return (x * 977 + y * 1531 + s * 4099 + page * 29) & 0xFFFF
    return (x * 7 + y * 13 + s * 101 + page * 29) & ((1 << bps) - 1)
