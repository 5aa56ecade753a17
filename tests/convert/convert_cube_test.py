"""tulk-convert's cube modes against the reference tools: --compress of
NRRD and multi-page TIFF files checked with mkvinfo and vpxdec, --to-nrrd
with teem's unu, --compare's histograms, and the external filter."""
import array
import os
import shlex
import stat
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cubetest as ct  # noqa: E402

W, H, D = 64, 48, 6


def voxels(kind):
    if kind == "uint8":
        return [x * 2 + y * 2 + z * 5 for z in range(D) for y in range(H) for x in range(W)]
    return [x * 400 + y * 600 + z * 1000 for z in range(D) for y in range(H) for x in range(W)]


@pytest.mark.parametrize("kind,peak,floor", [("uint8", 255, 40), ("uint16", 65535, 50)])
def test_compress_nrrd(tmp_path, kind, peak, floor):
    src = ct.write_nrrd(tmp_path / "in.nrrd", kind, W, H, D, voxels(kind))
    out = tmp_path / "out.webm"
    assert ct.run("--compress", src, out) == (0, "", "")
    assert not (tmp_path / "out.webm-temp").exists()
    info = ct.mkvinfo(out)
    sixteen = kind == "uint16"
    assert "Codec ID: V_VP9" in info
    assert f"Pixel width: {W}" in info and f"Pixel height: {H}" in info
    assert "Timestamp scale: 1000000" in info
    assert "Writing application: Tulk (libvpx-" in info
    assert ("Name: Tulk16to12" in info) == sixteen and ("String: 1" in info) == sixteen
    assert ct.block_times_ms(info) == [50 * z for z in range(D)]
    frames = ct.vpxdec_luma(out, W, H, sixteen)
    assert len(frames) == D
    decoded = [ct.dec12(v) if sixteen else v for f in frames for v in f]
    assert ct.psnr(voxels(kind), decoded, peak) >= floor

    # --to-nrrd gives what vpxdec gives, mapped back; unu reads the file.
    nrrd = tmp_path / "back.nrrd"
    assert ct.run("--to-nrrd", out, nrrd) == (0, "", "")
    raw = tmp_path / "raw.nrrd"
    subprocess.run(["teem-unu", "save", "-i", nrrd, "-f", "nrrd", "-e", "raw", "-o", raw], check=True)
    head, body = ct.read_nrrd(raw)
    assert f"sizes: {W} {H} {D}" in head and f"type: {'unsigned short' if sixteen else 'unsigned char'}" in head
    got = list(array.array("H", body)) if sixteen else list(body)
    assert got == decoded

    # The decoded cube against the source: one difference histogram.
    rc, text, err = ct.run("--compare", src, out)
    assert (rc, err) == (0, "")
    assert sum(int(line.split()[1]) for line in text.splitlines()) == W * H * D


def test_compress_multipage_tiff(tmp_path):
    src = ct.make_tiff(tmp_path / "stack.tif", width=40, height=24, pages=5, rps=7)
    out = tmp_path / "stack.webm"
    assert ct.run("--compress", "--cq-level=0", "--passes=2", src, out) == (0, "", "")
    info = ct.mkvinfo(out)
    assert "Pixel width: 40" in info and "Tulk16to12" not in info
    assert ct.block_times_ms(info) == [0, 50, 100, 150, 200]
    frames = ct.vpxdec_luma(out, 40, 24, False)
    want = [ct.tiff_sample(8, x, y, 0, z) for z in range(5) for y in range(24) for x in range(40)]
    assert ct.psnr(want, [v for f in frames for v in f], 255) >= 40


def test_compare_histograms(tmp_path):
    n = W * H * D
    a8 = ct.write_nrrd(tmp_path / "a8.nrrd", "uint8", W, H, D, voxels("uint8"))
    b8 = ct.write_nrrd(tmp_path / "b8.nrrd", "uint8", W, H, D, [(v - 1) & 255 for v in voxels("uint8")])
    a16 = ct.write_nrrd(tmp_path / "a16.nrrd", "uint16", W, H, D, voxels("uint16"))
    b16 = ct.write_nrrd(tmp_path / "b16.nrrd", "uint16", W, H, D, [(v - 1) & 0xFFFF for v in voxels("uint16")])
    assert ct.run("--compare", a8, a8) == (0, f"0 {n}\n", "")
    assert ct.run("--compare", a8, b8) == (0, f"255 {n}\n", "")
    assert ct.run("--compare", a16, b16) == (0, f"-1 {n}\n", "")
    small = ct.write_nrrd(tmp_path / "s.nrrd", "uint8", 2, 2, 1, [0, 0, 0, 0])
    for x, y in ((a8, a16), (a8, small)):
        assert ct.run("--compare", x, y) == (1, "", "fatal: images differ in voxel type or size\n")


@pytest.mark.parametrize("args,message", [
    (["--compress", "missing.nrrd", "o.webm"], "fatal: "),
    (["--compress", "x.png", "o.webm"], "fatal: Cannot read file: x.png\n"),
    (["--to-nrrd", "x.png", "o.nrrd"], "fatal: Cannot read file: x.png\n"),
])
def test_unreadable_inputs(tmp_path, args, message):
    (tmp_path / "x.png").write_bytes(b"\x89PNG")
    rc, out, err = ct.run(*args, cwd=tmp_path)
    assert rc == 1 and err.startswith(message)
    assert not (tmp_path / "o.webm").exists() and not (tmp_path / "o.nrrd").exists()


def drain(fifo):
    """A thread that reads the FIFO to its end; .data holds the bytes."""
    def read():
        with open(fifo, "rb") as f:
            reader.data = f.read()

    reader = threading.Thread(target=read, daemon=True)
    reader.data = None
    reader.start()
    return reader


def test_outputs_that_are_no_regular_file(tmp_path):
    tif = ct.make_tiff(tmp_path / "in.tif", width=40, height=24)
    webm = tmp_path / "in.webm"
    assert ct.run("--compress", tif, webm)[0] == 0
    folder = tmp_path / "folder"
    folder.mkdir()
    # A device of our own stands for /dev/full: renaming over the real one
    # would replace it for the whole machine.
    full = tmp_path / "full"
    if os.geteuid() == 0:
        os.mknod(full, stat.S_IFCHR | 0o600, os.makedev(1, 7))
    # WebM needs to seek back over what it wrote, so a pipe cannot take it.
    for mode, src, magic in [("--compress", tif, None), ("--to-nrrd", webm, b"NRRD0004\n"),
                             ("--to-tiled", tif, b"II+\0")]:
        # A pipe is written in place and stays a pipe.
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        reader = drain(fifo)
        rc, out, err = ct.run(mode, src, fifo)
        reader.join(30)
        if magic:
            assert (rc, out, err) == (0, "", ""), mode
            assert reader.data is not None and reader.data.startswith(magic), mode
        else:
            assert (rc, out, err) == (1, "", "fatal: error write file\n"), mode
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode), mode
        os.unlink(fifo)
        # A folder is refused and stays empty; the message names it.
        rc, out, err = ct.run(mode, src, folder)
        assert (rc, out) == (1, "") and err.startswith("fatal: "), mode
        assert err.endswith(f"\n{folder}: Is a directory\n"), (mode, err)
        assert os.listdir(folder) == [], mode
        if full.exists():
            rc, out, err = ct.run(mode, src, full)
            assert (rc, out) == (1, "") and err.startswith("fatal: "), mode
            assert stat.S_ISCHR(os.lstat(full).st_mode), mode
    assert sorted(os.listdir(tmp_path)) == sorted(["in.tif", "in.webm", "folder"] + (["full"] if full.exists() else []))


FILTER = r'''
import os, sys
mode, outdir = sys.argv[1], sys.argv[2]
with open(os.path.join(outdir, "args"), "w") as f:
    f.write("\n".join(sys.argv[3:]))
# Descriptors open here (the listing's own included) and the group.
process = f"{len(os.listdir('/proc/self/fd'))} {int(os.getpgrp() == os.getpid())}"
with open(os.path.join(outdir, "process"), "w") as f:
    f.write(process)
if mode == "early":
    # More than a pipe holds before any input is read.
    sys.stdout.buffer.write(b"300000\n" + b"e" * 300000)
    sys.stdout.buffer.flush()
    data = sys.stdin.buffer.read()
    sys.exit(0 if len(data) > 512 * 1024 else 3)
data = sys.stdin.buffer.read()
with open(os.path.join(outdir, "stdin"), "wb") as f:
    f.write(data)
n = 12 if mode == "fail" else int(mode)
sys.stdout.buffer.write(b"12\n" + b"a" * n)
sys.exit(1 if mode == "fail" else 0)
'''


@pytest.fixture
def filt(tmp_path):
    folder = tmp_path / "my filters"
    folder.mkdir()
    script = folder / "filter.py"
    script.write_text(FILTER)
    return lambda mode: f'{shlex.quote(sys.executable)} "{script}" {mode} "{tmp_path}"'


def test_filter_gets_the_options_and_the_unmapped_block(tmp_path, filt):
    src = ct.write_nrrd(tmp_path / "in.nrrd", "uint16", W, H, D, voxels("uint16"))
    out = tmp_path / "out.webm"
    rc, _, err = ct.run("--compress", "--filter", filt(12), "--cq-level=7", "--cpu-used=-3", "--threads=2",
                        "--passes=2", src, out)
    assert (rc, err) == (0, "")
    assert out.read_bytes() == b"a" * 12
    assert (tmp_path / "args").read_text().split("\n") == ["--cq-level=7", "--cpu-used=-3", "--threads=2",
                                                           "--passes=2"]
    assert (tmp_path / "process").read_text() == "4 1"  # only 0-2 inherited; a group of its own
    data = (tmp_path / "stdin").read_bytes()
    assert data.startswith(b"NRRD0004\n# convert temp file\n") and data.count(b"NRRD0004") == 1
    head, body = data.split(b"\n\n", 1)
    assert b"encoding: raw" in head and b"type: uint16" in head
    assert body == array.array("H", voxels("uint16")).tobytes()


@pytest.mark.parametrize("mode,message", [
    ("11", "fatal: error validate chk\n"),
    ("13", "fatal: error validate chk\n"),
    ("fail", "fatal: retcode nonzero\n"),
])
def test_filter_failures(tmp_path, filt, mode, message):
    src = ct.write_nrrd(tmp_path / "in.nrrd", "uint8", W, H, D, voxels("uint8"))
    out = tmp_path / "out.webm"
    assert ct.run("--compress", "--filter", filt(mode), src, out) == (1, "", message)
    assert not out.exists() and not (tmp_path / "out.webm-temp").exists()


def test_filter_that_cannot_start(tmp_path):
    src = ct.write_nrrd(tmp_path / "in.nrrd", "uint8", 2, 2, 1, [1, 2, 3, 4])
    rc, _, err = ct.run("--compress", "--filter", "/nonexistent/filter", src, tmp_path / "o.webm")
    assert (rc, err) == (1, "fatal: failed to launch\n")


def test_streaming_filter_does_not_deadlock(tmp_path, filt):
    src = ct.write_nrrd(tmp_path / "in.nrrd", "uint8", 512, 1024, 1, [7] * (512 * 1024))
    out = tmp_path / "out.webm"
    assert ct.run("--compress", "--filter", filt("early"), src, out, timeout=30) == (0, "", "")
    assert out.stat().st_size == 300000
