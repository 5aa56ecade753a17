"""tulk-convert's TIFF modes: --hash against a CRC computed here from the
fixture's pattern (zlib.crc32 over width, height and each row's planes),
and --to-tiled copies checked with tiffinfo and read back."""
import os
import re
import struct
import subprocess
import sys
import zlib

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cubetest as ct  # noqa: E402


def pattern_crc(width=40, height=30, bps=8, spp=1, **_):
    data = bytearray(struct.pack("<II", width, height))
    for y in range(height):
        for s in range(spp):
            row = [ct.tiff_sample(bps, x, y, s, 0) for x in range(width)]
            data += bytes(row) if bps == 8 else struct.pack(f"<{width}H", *row)
    return zlib.crc32(bytes(data))


def hash_line(crc, path):
    return f"0x{crc:08x}: {path}\n"


LAYOUTS = {
    "gray8": dict(),
    "gray16": dict(bps=16),
    "rgb-contiguous": dict(spp=3, photometric=2),
    "rgb-separate-tiled": dict(spp=3, photometric=2, separate=1, tile="16x16"),
    "gray16-tiled": dict(bps=16, tile="32x16", width=70, height=33),
    "deflate": dict(compression=8, rps=5),
    "multi-strip": dict(rps=1, height=31),
    "one-strip-rps-max": dict(rps=4294967295),
    "signed16-bigtiff": dict(bps=16, signed=1, big=1),
    "min-is-white": dict(photometric=0),
    "two-samples-separate": dict(spp=2, separate=1, rps=4),
}


@pytest.mark.parametrize("name", LAYOUTS)
def test_hash_equals_independent_crc(tmp_path, name):
    keys = LAYOUTS[name]
    path = ct.make_tiff(tmp_path / f"{name}.tif", **keys)
    assert ct.run("--hash", path) == (0, hash_line(pattern_crc(**keys), path), "")


def test_hash_failures_and_order(tmp_path):
    one_bit = ct.make_tiff(tmp_path / "bits.tif", bps=1)
    good = ct.make_tiff(tmp_path / "good.tif")
    missing = tmp_path / "missing.tif"
    rc, out, err = ct.run("--hash", missing, one_bit, good)
    # Every path is listed; the failures make the status 1.
    assert rc == 1
    assert out == hash_line(0, missing) + hash_line(0, one_bit) + hash_line(pattern_crc(), good)
    assert err == f"error: {missing}\nerror: {one_bit}\n"


def test_corrupt_strip_is_fatal(tmp_path):
    bad = ct.make_tiff(tmp_path / "bad.tif", compression=8, rps=4, corrupt=2)
    rc, out, err = ct.run("--hash", bad)
    assert (rc, out) == (1, "")
    assert re.fullmatch(rf"fatal: Failed to read strip 2 of directory 0 in {re.escape(str(bad))}\n", err)
    copy = tmp_path / "copy.tif"
    rc, _, err = ct.run("--to-tiled", bad, copy)
    assert rc == 1 and err.startswith("fatal: Failed to read strip 2")
    assert not copy.exists() and not (tmp_path / "copy.tif-temp").exists()


def tiffinfo(path):
    return subprocess.run(["tiffinfo", str(path)], capture_output=True, text=True, check=True).stdout


def test_to_tiled_default(tmp_path):
    keys = dict(width=2100, height=1100, rps=8, desc="own text")
    src = ct.make_tiff(tmp_path / "s1.tif", **keys)
    copy = tmp_path / "s1-tiled.tif"
    assert ct.run("--to-tiled", src, copy) == (0, "", "")
    assert copy.read_bytes()[:4] == b"II\x2b\x00"  # BigTIFF
    info = tiffinfo(copy)
    crc = pattern_crc(**keys)
    assert "Tile Width: 1024 Tile Length: 1024" in info
    assert "Planar Configuration: separate image planes" in info
    assert "Software: Tulk 1.1.0.11" in info
    assert f"ImageDescription: 2100:8:0x{crc:08x}\nown text\n" in info
    # Read back: the copy's pixels are the source's.
    assert ct.run("--hash", src, copy) == (0, hash_line(crc, src) + hash_line(crc, copy), "")
    assert sorted(os.listdir(tmp_path)) == ["s1-tiled.tif", "s1.tif"]


@pytest.mark.parametrize("size,expect", [
    ("=256:512", "Tile Width: 256 Tile Length: 512"),
    ("=256", "Tile Width: 256 Tile Length: 256"),
    ("=0:64", "Rows/Strip: 64"),
    ("=0:5000", "Rows/Strip: 300"),
])
def test_to_tiled_sizes(tmp_path, size, expect):
    keys = dict(width=600, height=300, spp=3, photometric=2, separate=1, tile="48x32")
    src = ct.make_tiff(tmp_path / "in.tif", **keys)
    copy = tmp_path / "out.tiff"
    assert ct.run(f"--to-tiled{size}", src, copy) == (0, "", "")
    info = tiffinfo(copy)
    assert expect in info
    crc = pattern_crc(**keys)
    assert f"ImageDescription: 48:32:0x{crc:08x}" in info
    assert ct.run("--hash", copy) == (0, hash_line(crc, copy), "")


def test_to_tiled_refusals(tmp_path):
    src = ct.make_tiff(tmp_path / "in.tif")
    (tmp_path / "text.tif").write_text("not an image\n")
    missing = tmp_path / "missing.tif"
    for args, why in ((["--to-tiled=100", src], ""), (["--to-tiled", ct.make_tiff(tmp_path / "b.tif", bps=4)], ""),
                      (["--to-tiled", missing], f"\n{missing}: No such file or directory"),
                      (["--to-tiled", tmp_path / "text.tif"], f"\n{tmp_path}/text.tif: not a TIFF file")):
        assert ct.run(*args, tmp_path / "out.tif") == (1, "", f"fatal: failed to convert{why}\n")
        assert not (tmp_path / "out.tif").exists() and not (tmp_path / "out.tif-temp").exists()


def test_to_tiled_without_folder_part(tmp_path):
    ct.make_tiff(tmp_path / "in.tif")
    assert ct.run("--to-tiled", "in.tif", "out.tif", cwd=tmp_path) == (0, "", "")
    assert ct.run("--hash", "out.tif", cwd=tmp_path) == (0, hash_line(pattern_crc(), "out.tif"), "")
