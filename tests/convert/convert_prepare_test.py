"""Black-box tests of tulk-convert's preparation and of reading the work
folder back: the "state" file byte for byte, the "downsample" cache against
an independent computation from the fixture's pattern, the size guesses,
the sampled bands, and every refusal of a damaged state file."""
import fcntl
import os
import shutil
import stat
import socket
import struct
import subprocess

import pytest

import cubetest as ct

def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Nothing listens there: a run that gets past loading fails to connect.
REPO = f"u@127.0.0.1:{closed_port()}/r1"
NO_SERVER = "upload catalog ...connect: Connection refused\n"


def reached_server(rc, err):
    return rc == 255 and NO_SERVER in err
SECRET = "pw-never-stored"


def config(tmp_path):
    cfg = tmp_path / "cfg"
    cfg.write_text(f"[client]\npassword={SECRET}\n")
    os.chmod(cfg, 0o600)
    return cfg


def convert(tmp_path, *args, answer="n\n"):
    env = dict(os.environ, LC_ALL="C")
    env.pop("TULK_DEBUG", None)
    p = subprocess.run([ct.PROG, *map(str, args), "-c", str(config(tmp_path)), REPO], input=answer,
                       capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120)
    return p.returncode, p.stderr


def state_lines(wd):
    return (wd / "state").read_text().splitlines()


def header(lines, key):
    return next(line for line in lines if line.startswith(key + " ")).split(" ", 1)[1]


def pattern(x, y, page):
    """The 8-bit sample of make_tiff's pattern."""
    return (x * 7 + y * 13 + page * 29) & 255


def read_u8_cache(path, n, nz, dz):
    """(version, [(count, max, sum, [bitmap bytes per input slice])])."""
    data = path.read_bytes()
    (version,), at = struct.unpack_from("<Q", data), 8
    slices = []
    for zd in range((nz + dz - 1) // dz):
        count = struct.unpack_from(f"<{n}I", data, at)
        at += 4 * n
        mx = data[at:at + n]
        at += n
        sm = struct.unpack_from(f"<{n}Q", data, at)
        at += 8 * n
        bitmaps = []
        for _ in range(zd * dz, min(nz, (zd + 1) * dz)):
            length, _ntx = struct.unpack_from("<II", data, at)
            bitmaps.append(data[at + 8:at + 8 + length])
            at += 8 + length
        slices.append((count, mx, sm, bitmaps))
    assert at == len(data)
    return version, slices


def three_slices(tmp_path, **keys):
    for i in range(3):
        ct.make_tiff(tmp_path / f"s{i}.tif", width=64, height=48, **keys)
    return ["-f", "s0.tif", "-f", "s1.tif", "-f", "s2.tif"]


def test_state_file_byte_for_byte(tmp_path):
    files = three_slices(tmp_path, rps=48)
    wd = tmp_path / "wd"
    rc, err = convert(tmp_path, "-r", "0.5:0.5:1", *files, "-w", wd)
    assert rc == 0
    assert (wd / "state").read_text() == (
        "sizes 64:48:3\nspp 1\nbps 8\ncubesizes 64:48:3\nresolution 0.5:0.5:1\ndownsample 1:1:1\n"
        "file 0:s0.tif\nfile 0:s1.tif\nfile 0:s2.tif\n")
    assert stat.S_IMODE(os.stat(wd / "state").st_mode) == 0o600
    for line in ("Input images: 8 bit, 1 channel, 64*48*3 voxels (32*24*3 µm³)\n",
                 "Output cubes: 8 bit, 64*48*3 voxels (32*24*3 µm³)\n",
                 "Downsampled volume [MIP/MEAN]: 64*48*3 voxels (factors 1:1:1)\n",
                 "WARN: Output cubes might be too small! (0 MiB per cube)\n"):
        assert line in err
    assert err.endswith("Continue? [Y/N]: ")
    data = (wd / "downsample").read_bytes()
    assert len(data) == 119843
    assert struct.unpack_from("<Q", data) == (3,)
    assert sorted(os.listdir(wd)) == ["downsample", "state"]  # no temporary left
    for f in wd.iterdir():
        assert SECRET.encode() not in f.read_bytes()


def test_downsample_planes_equal_an_independent_computation(tmp_path):
    ct.make_tiff(tmp_path / "s.tif", width=64, height=48, rps=48, pages=3)
    wd = tmp_path / "wd"
    rc, _ = convert(tmp_path, "-r", "1:1:1", "-f", "s.tif", "-d", "2:2:3", "-w", wd)
    assert rc == 0
    lines = state_lines(wd)
    assert header(lines, "downsample") == "2:2:3"
    assert lines[-3:] == ["file 0:s.tif", "file 1:s.tif", "file 2:s.tif"]
    version, slices = read_u8_cache(wd / "downsample", 32 * 24, 3, 3)
    assert version == 3 and len(slices) == 1
    count, mx, sm, bitmaps = slices[0]
    for yd in range(24):
        for xd in range(32):
            vals = [pattern(x, y, p) for p in range(3) for y in (2 * yd, 2 * yd + 1) for x in (2 * xd, 2 * xd + 1)]
            i = yd * 32 + xd
            assert (count[i], mx[i], sm[i]) == (12, max(vals), sum(vals)), (xd, yd)
    assert bitmaps == [b"\xff"] * 3


@pytest.mark.parametrize("width,height,pages,res,key,expect", [
    (1024, 1024, 1, "0.3:0.3:1", "downsample", "2:2:1"),
    (512, 512, 1, "1:1:1", "downsample", "1:1:1"),
    (512, 512, 60, "1:1:1", "cubesizes", "512:512:60"),
    (1000, 800, 40, "1:1:1", "cubesizes", "504:800:40"),
])
def test_size_guesses(tmp_path, width, height, pages, res, key, expect):
    ct.make_tiff(tmp_path / "s.tif", width=width, height=height, pages=pages, compression=8, rps=64)
    wd = tmp_path / "wd"
    rc, err = convert(tmp_path, "-r", res, "-f", "s.tif", "-w", wd, "-j4")
    assert rc == 0, err
    lines = state_lines(wd)
    assert header(lines, key) == expect
    assert [line for line in lines if line.startswith("file ")] == [f"file {i}:s.tif" for i in range(pages)]


def test_user_cube_size_is_kept(tmp_path):
    files = three_slices(tmp_path)
    rc, _ = convert(tmp_path, "-r", "1:1:1", *files, "-s", "128:128:50", "-w", tmp_path / "wd")
    assert rc == 0
    assert header(state_lines(tmp_path / "wd"), "cubesizes") == "128:128:50"


def set_bits(bitmap, tiles):
    return sum(bin(b).count("1") for b in bitmap) - (len(bitmap) * 8 - tiles)


@pytest.mark.parametrize("rps,ratio,tiles,per_slice", [
    (8, None, 6, 1),          # the default ratio takes one strip
    (8, "1", 6, 6),           # ratio 1 takes every strip
    (4294967295, None, 1, 1),  # RowsPerStrip 2^32-1: one strip of the whole slice
])
def test_sampled_bands(tmp_path, rps, ratio, tiles, per_slice):
    files = three_slices(tmp_path, rps=rps)
    extra = ["--downsample-ratio", ratio] if ratio else []
    wd = tmp_path / "wd"
    rc, err = convert(tmp_path, "-r", "1:1:1", *files, *extra, "-w", wd, "-j")
    assert rc == 0, err
    version, slices = read_u8_cache(wd / "downsample", 64 * 48, 3, 1)
    assert version == 3 * per_slice
    for _, _, _, bitmaps in slices:
        assert set_bits(bitmaps[0], tiles) == per_slice


def test_corrupt_strip_in_the_band_is_fatal(tmp_path):
    ct.make_tiff(tmp_path / "good.tif", width=64, height=48, rps=48)
    ct.make_tiff(tmp_path / "bad.tif", width=64, height=48, rps=48, compression=8, corrupt=0)
    rc, err = convert(tmp_path, "-r", "1:1:1", "-f", "good.tif", "-f", "bad.tif", "-f", "good.tif",
                      "-w", tmp_path / "wd", "-j2")
    assert rc == 1
    last = err.splitlines()[-1]
    assert last.startswith("fatal: ") and "bad.tif" in last


def store_without_bytes(path, tag, unit):
    """Unit `unit` of directory 0 stored with no bytes: its entry in the
    byte-count array `tag` set to 0 (little-endian classic TIFF)."""
    f = bytearray(path.read_bytes())
    ifd = struct.unpack_from("<I", f, 4)[0]
    for i in range(struct.unpack_from("<H", f, ifd)[0]):
        at = ifd + 2 + 12 * i
        t, typ, count = struct.unpack_from("<HHI", f, at)
        if t == tag:
            size = 2 if typ == 3 else 4
            where = at + 8 if count * size <= 4 else struct.unpack_from("<I", f, at + 8)[0]
            struct.pack_into("<H" if size == 2 else "<I", f, where + unit * size, 0)
    path.write_bytes(bytes(f))


@pytest.mark.parametrize("keys,counts,message", [
    (dict(spp=4, photometric=2), None, "fatal: Wrong spp for RGB image: bad.tif, 4 samples per pixel (RGB needs 3)"),
    (dict(rps=16), 279, "fatal: Failed to read strip 1 of directory 0 in bad.tif"),
    (dict(tile="16x16", compression=8), 325, "fatal: Failed to read tile."),
], ids=["rgba", "zero-byte-strip", "zero-byte-tile"])
def test_refused_slice_names_what_is_wrong(tmp_path, keys, counts, message):
    ct.make_tiff(tmp_path / "good.tif", width=64, height=48)
    bad = ct.make_tiff(tmp_path / "bad.tif", width=64, height=48, **keys)
    if counts:
        store_without_bytes(bad, counts, 1)
        info = subprocess.run(["tiffinfo", "-D", str(bad)], capture_output=True, text=True, timeout=30)
        assert "Invalid strip byte count 0" in info.stderr or "Invalid tile byte count" in info.stderr, info.stderr
    rc, err = convert(tmp_path, "-r", "1:1:1", "-f", "good.tif", "-f", "bad.tif", "-w", tmp_path / "wd",
                      "--downsample-ratio", "1")
    assert rc == 1, err
    assert err.rstrip("\n").splitlines()[-1] == message


def test_other_slice_size_warns_and_stays_inside(tmp_path):
    ct.make_tiff(tmp_path / "a.tif", width=64, height=48, rps=8)
    ct.make_tiff(tmp_path / "b.tif", width=40, height=100, rps=8)
    rc, err = convert(tmp_path, "-r", "1:1:1", "-f", "a.tif", "-f", "b.tif", "-f", "a.tif", "-w",
                      tmp_path / "wd", "--downsample-ratio", "1")
    assert rc == 0, err
    assert "WARN: slice 1 (b.tif) is 40*100, not 64*48\n" in err


def test_placeholder_slices_are_never_opened(tmp_path):
    files = three_slices(tmp_path, rps=48)
    wd = tmp_path / "wd"
    rc, err = convert(tmp_path, "-r", "1:1:1", "-f", "s0.tif", "-f", "BLACK", "-f", "WHITE", "-f", "s1.tif",
                      "-w", wd, "-Y", answer="")
    assert reached_server(rc, err), err
    assert state_lines(wd)[-4:] == ["file 0:s0.tif", "file 0:BLACK", "file 0:WHITE", "file 0:s1.tif"]
    version, slices = read_u8_cache(wd / "downsample", 64 * 48, 4, 1)
    assert version == 2
    assert slices[1][0] == (0,) * (64 * 48) and slices[1][3] == [b""]
    assert "loading state...  DONE\n" in err
    del files


# --- reading the state back ---------------------------------------------

@pytest.fixture
def prepared(tmp_path):
    three_slices(tmp_path, rps=48)
    wd = tmp_path / "wd"
    rc, _ = convert(tmp_path, "-r", "1:1:1", "-f", "s0.tif", "-f", "s1.tif", "-f", "s2.tif", "-w", wd)
    assert rc == 0
    return wd


def resume(tmp_path, wd, *extra):
    return convert(tmp_path, f"--continue={wd}", *extra, answer="")


def test_resume_reads_a_good_log(tmp_path, prepared):
    with open(prepared / "state", "a") as f:
        f.write("cube-needed ch00webm/z00000000/y00000000.x00000000.webm\n"
                "cube-ready ch00webm/z00000000/y00000000.x00000000.webm\n"
                "downsample-ready 12\ndownsample-ready 3:avg\ntoken abc def\ncube-needed ch00-mip.webm\n")
    rc, err = resume(tmp_path, prepared)
    # A token is recorded: no catalog, the first pass polls the server.
    assert rc == 255 and err.startswith("loading state...  DONE\n") and "upload catalog" not in err, err
    assert "connect: Connection refused\n" in err


def drop(key):
    return lambda text: "".join(line for line in text.splitlines(True) if not line.startswith(key + " "))


def replace(old, new):
    return lambda text: text.replace(old, new)


def append(extra):
    return lambda text: text + extra


# (name, change of the state text, message)
REFUSALS = [
    ("unknown line", append("bogus 1\n"), "unknown line"),
    ("downsample-ready 12:max", append("downsample-ready 12:max\n"), "failed to parse downsample-ready"),
    ("unpadded cube name", append("cube-needed ch00webm/z0/y0.x0.webm\n"), "failed to parse cube"),
    ("one-digit channel", append("cube-ready ch0-mip.webm\n"), "failed to parse cube"),
    ("no final line feed", lambda t: t[:-1], "failed to read a valid line"),
    ("over-long line", append("token " + "a" * 1100 + "\n"), "failed to read a valid line"),
    ("short sizes", replace("sizes 64:48:3", "sizes 64:48"), "failed to parse sizes"),
    ("bad file line", append("file s0.tif\n"), "failed to parse filename"),
    ("bad spp", replace("spp 1", "spp one"), "failed to parse spp"),
    ("bad resolution", replace("resolution 1:1:1", "resolution 1:1"), "failed to parse resolution"),
    ("missing bps", drop("bps"), "state file lacks bps"),
    ("missing downsample", drop("downsample"), "state file lacks downsample"),
    ("zero factor", replace("downsample 1:1:1", "downsample 1:0:1"), "bad downsample"),
    ("zero size", replace("sizes 64:48:3", "sizes 0:48:3"), "bad sizes"),
    ("zero cube size", replace("cubesizes 64:48:3", "cubesizes 64:48:0"), "bad cubesizes"),
    ("files short of sizes", replace("sizes 64:48:3", "sizes 64:48:4"), "state file lists 3 files for 4 slices"),
    ("17 bits", replace("bps 8", "bps 17"), "unsuported bps"),
    ("huge factor", replace("downsample 1:1:1", "downsample 70000:1:1"), "downsample factor too large"),
]


@pytest.mark.parametrize("change,message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_load_state_refusals(tmp_path, prepared, change, message):
    path = prepared / "state"
    path.write_text(change(path.read_text()))
    rc, err = resume(tmp_path, prepared)
    assert rc == 1
    assert err.endswith(f"fatal: {message}\n"), err


def test_load_state_folder_refusals(tmp_path, prepared):
    rc, err = resume(tmp_path, tmp_path / "empty")
    assert (rc, err.endswith("fatal: failed to open log file\n")) == (1, True), err
    (tmp_path / "s1.tif").unlink()
    rc, err = resume(tmp_path, prepared, f"--tiled={tmp_path / 't'}")
    assert (rc, err.endswith("fatal: file missing\n")) == (1, True), err
    # A tiled copy that exists stands in for the slice.
    (tmp_path / "t").mkdir()
    (tmp_path / "t" / "s1-tiled.tif").write_bytes(b"")
    rc, err = resume(tmp_path, prepared, f"--tiled={tmp_path / 't'}")
    assert reached_server(rc, err), err
    shutil.copy(prepared / "downsample", tmp_path / "ds")
    (prepared / "downsample").write_bytes((tmp_path / "ds").read_bytes()[:100])
    rc, err = resume(tmp_path, prepared)
    assert err.endswith("fatal: failed to read downsample\n"), err


def test_locked_state_is_refused(tmp_path, prepared):
    with open(prepared / "state", "r+") as f:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        rc, err = resume(tmp_path, prepared)
        assert (rc, err) == (1, "loading state...fatal: failed to lock log file\n")
    rc, err = resume(tmp_path, prepared)
    assert reached_server(rc, err), err


@pytest.mark.parametrize("answer,replaced", [("y\nn\n", True), ("n\n", False), ("", False), ("x\ny\n", True)])
def test_overwrite_question_guards_a_prepared_folder(tmp_path, prepared, answer, replaced):
    before = (prepared / "state").read_text()
    rc, err = convert(tmp_path, "-r", "1:1:1", "-f", "s0.tif", "-f", "s2.tif", "-s", "8:8:8", "-w", prepared,
                      answer=answer)
    assert rc == 0
    assert err.startswith("overwrite existing states???\n")
    after = (prepared / "state").read_text()
    assert ("cubesizes 8:8:8\n" in after) == replaced
    if not replaced:
        assert after == before


def test_yes_skips_only_the_confirmation(tmp_path, prepared):
    rc, err = convert(tmp_path, "-r", "1:1:1", "-f", "s0.tif", "-w", prepared, "-Y", answer="y\n")
    assert err.count("overwrite existing states???\n") == 1
    assert err.count("Continue? [Y/N]: ") == 1  # the overwrite question only
    assert reached_server(rc, err), err


def test_plugin_record_hands_the_run_over(tmp_path, prepared):
    with open(prepared / "state", "a") as f:
        f.write("plugin someplugin\nbogus line after it is never read\n")
    rc, err = resume(tmp_path, prepared)
    assert (rc, err) == (0, "loading state...  USING PLUGIN\n")


def test_tiled_copies_that_would_collide_are_refused(tmp_path):
    for d in ("a", "b"):
        (tmp_path / d).mkdir()
        ct.make_tiff(tmp_path / d / "s.tif", width=64, height=48, rps=48)
    ct.make_tiff(tmp_path / "c.tif", width=64, height=48, rps=48)
    ct.make_tiff(tmp_path / "c-tiled.tif", width=64, height=48, rps=48)
    wd = tmp_path / "wd"
    rc, _ = convert(tmp_path, "-r", "1:1:1", "-f", "a/s.tif", "-f", "b/s.tif", "-f", "c.tif", "-f", "c-tiled.tif",
                    "-w", wd)
    assert rc == 0
    before = {p: p.read_bytes() for p in tmp_path.rglob("*.tif")}
    rc, err = resume(tmp_path, wd, f"--tiled={tmp_path / 't'}")
    assert (rc, err.splitlines()[-1]) == (1, f"loading state...fatal: slices 0 (a/s.tif) and 1 (b/s.tif) would share the tiled "
                                             f"copy {tmp_path / 't' / 's-tiled.tif'}"), err
    # Bare --tiled would write c.tif's copy over the slice c-tiled.tif.
    rc, err = resume(tmp_path, wd, "--tiled")
    assert (rc, err.splitlines()[-1]) == (1, "loading state...fatal: the tiled copy of slice 2 (c.tif) would replace the slice "
                                             "c-tiled.tif"), err
    assert {p: p.read_bytes() for p in tmp_path.rglob("*.tif")} == before
