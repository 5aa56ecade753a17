"""Black-box tests of tulk-vivev --train with sample files written by an
encoder of our own: what is loaded, the stub evaluator's run, the parameter
file it leaves alone, refused sample files, and no debug files in the
shared temporary folders."""
import functools
import glob
import gzip
import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-vivev")
run = functools.partial(clitest.run, PROG)

PATCH_VALUES = 48 * 48 * 16


def leb128(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag32(v):
    return ((v << 1) ^ (v >> 31)) & 0xFFFFFFFF


def patch_bytes(seed):
    """A patch of small non-negative floats, little-endian."""
    return struct.pack(f"<{PATCH_VALUES}f", *(((i * 7919 + seed) % 1000) / 1000.0 for i in range(PATCH_VALUES)))


def compressed(data):
    z = gzip.compress(data, compresslevel=5)
    return z + bytes(-len(z) % 512)


def sample_file(records):
    """The file of (label, data) records."""
    out = bytearray(leb128(len(records)))
    for label, data in records:
        out += leb128(zigzag32(label)) + leb128(len(data)) + data
    return bytes(out)


@pytest.fixture(scope="module")
def three():
    return sample_file([(label, compressed(patch_bytes(label + 5))) for label in (-1, 0, 1)])


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "tmp").mkdir()
    return tmp_path


def env_of(folder, debug=False):
    env = {"TMPDIR": str(folder / "tmp")}
    if debug:
        env["TULK_DEBUG"] = "1"
    return env


def test_encoder_writes_the_documented_bytes():
    assert sample_file([]) == b"\x00"
    assert sample_file([(-1, b"a"), (0, b""), (1, b"bc")]) == b"\x03\x01\x01a\x00\x00\x02\x02bc"
    assert len(compressed(patch_bytes(0))) % 512 == 0


def test_stub_training_keeps_existing_parameters(folder, three):
    (folder / "s.samp").write_bytes(three)
    (folder / "p").write_bytes(b"old parameters")
    status, out, err = run("--train", "p", "s.samp", cwd=folder, env=env_of(folder))
    assert status == 0, err
    lines = err.splitlines()
    assert "load samp: 3" in lines
    assert "not implemented" in lines
    assert "warning: no parameters saved; p left unchanged" in lines
    assert (folder / "p").read_bytes() == b"old parameters"
    assert not (folder / "p.tmp").exists()


def test_missing_parameters_are_not_created(folder, three):
    (folder / "s.samp").write_bytes(three)
    status, out, err = run("--train", str(folder / "p"), str(folder / "s.samp"), env=env_of(folder))
    assert status == 0, err
    assert "load samp: 3" in err.splitlines()
    assert not (folder / "p").exists()
    assert not (folder / "p.tmp").exists()


def test_two_files_add_up(folder, three):
    (folder / "a.samp").write_bytes(three)
    (folder / "b.samp").write_bytes(three)
    status, out, err = run("--train", "p", "a.samp", "b.samp", cwd=folder, env=env_of(folder))
    assert status == 0, err
    loads = [line for line in err.splitlines() if line.startswith("load samp: ")]
    assert loads == ["load samp: 3", "load samp: 6"]


@pytest.mark.parametrize("name, content, message", [
    ("cut", lambda three: three[:len(three) - 100], "failed to load samples"),
    ("empty", lambda three: b"\x00", "no training samples"),
    ("missing", None, "failed to read"),
])
def test_refused_sample_files(folder, three, name, content, message):
    if content is not None:
        (folder / "s.samp").write_bytes(content(three))
    (folder / "p").write_bytes(b"old")
    status, out, err = run("--train", "p", "s.samp", cwd=folder, env=env_of(folder))
    assert (status, out) == (1, "")
    assert err.splitlines()[-1] == f"fatal: {message}"
    assert (folder / "p").read_bytes() == b"old"


@pytest.mark.parametrize("debug", [False, True])
def test_no_debug_files_in_shared_temporary_folders(folder, three, debug):
    (folder / "s.samp").write_bytes(three)
    before = set(glob.glob("/tmp/convinput-*"))
    status, out, err = run("--train", "p", "s.samp", cwd=folder, env=env_of(folder, debug))
    assert status == 0, err
    assert glob.glob(str(folder / "tmp" / "convinput-*")) == []
    assert set(glob.glob("/tmp/convinput-*")) <= before
    if not debug:
        assert os.listdir(folder / "tmp") == []
        return
    # The first producer's first batch goes into a private folder of its
    # own, which a debug line names.
    entries = os.listdir(folder / "tmp")
    assert len(entries) == 1 and entries[0].startswith("tulk-vivev-train-")
    private = folder / "tmp" / entries[0]
    assert f"debug patches in {private}" in err
    assert oct(os.stat(private).st_mode & 0o777) == "0o700"
    files = sorted(os.listdir(private))
    assert files and all(f in ("convinput-samp-00000001-.nrrd", "convinput-samp-00000002-.nrrd",
                               "convinput-samp-00000003-.nrrd") for f in files)
    head = subprocess.run(["teem-unu", "head", str(private / files[0])], capture_output=True, text=True,
                          check=True).stdout
    assert "type: float" in head and "sizes: 48 48 16" in head and "encoding: gzip" in head
    raw = folder / "slot.raw"
    subprocess.run(["teem-unu", "save", "-i", str(private / files[0]), "-f", "nrrd", "-e", "raw", "-o", str(raw)],
                   check=True)
    assert os.path.getsize(raw) > PATCH_VALUES * 4
