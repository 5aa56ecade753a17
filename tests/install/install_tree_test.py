"""The install tree: the core library installed into a temporary prefix,
and a small program built against it with pkg-config that reads .nrrd,
.v3draw and .v3dpbd files and writes NRRD, checked with teem-unu."""
import os
import random
import shutil
import struct
import subprocess

import pytest

BUILD = os.path.abspath(os.environ.get("TULK_BUILD_DIR", "build"))
HERE = os.path.dirname(os.path.abspath(__file__))
UNU = shutil.which("teem-unu")


def run(*args, env=None, **kw):
    p = subprocess.run(list(args), capture_output=True, env=env, timeout=120, **kw)
    assert p.returncode == 0, (args, p.stdout, p.stderr)
    return p


@pytest.fixture(scope="module")
def tool(tmp_path_factory):
    """The cube tool, built from the installed headers, library and .pc."""
    root = tmp_path_factory.mktemp("install")
    prefix = root / "prefix"
    cmake = os.environ.get("TULK_CMAKE", "cmake")
    run(cmake, "--install", BUILD, "--component", "corelib", "--prefix", str(prefix))
    assert (prefix / "include/tulk/corelib/cube.hh").is_file()
    assert (prefix / "include/tulk/corelib/cube-loader.hh").is_file()
    assert not (prefix / "include/tulk/corelib/detail").exists()
    pcs = list(prefix.glob("lib*/**/pkgconfig/tulkcore.pc")) + list(prefix.glob("lib*/pkgconfig/tulkcore.pc"))
    assert pcs, list(prefix.rglob("*"))
    env = dict(os.environ, PKG_CONFIG_PATH=str(pcs[0].parent))
    flags = run("pkg-config", "--cflags", "--libs", "tulkcore", env=env).stdout.decode().split()
    libdir = next(f[2:] for f in flags if f.startswith("-L"))
    exe = root / "cube-tool"
    run("c++", "-std=c++20", "-Wall", "-Wextra", "-Werror", os.path.join(HERE, "cube-tool.cc"), *flags,
        "-Wl,-rpath," + libdir, "-o", str(exe))
    return str(exe)


def v3d_header(packed, data_type, sizes):
    key = b"v3d_volume_pkbitdf_encod" if packed else b"raw_image_stack_by_hpeng"
    return key + b"L" + struct.pack("<H4i", data_type, *sizes, 1)


def payload8(deltas):
    """Four 2-bit fields a byte from the low bits: +0, +1, +2, -1."""
    out = bytearray((len(deltas) + 3) // 4)
    for k, d in enumerate(deltas):
        out[k // 4] |= {0: 0, 1: 1, 2: 2, -1: 3}[d] << (2 * (k % 4))
    return bytes(out)


def payload16(deltas):
    """3-bit fields from the high bit on: 0..4, and 5, 6, 7 for -1, -2, -3."""
    bits = "".join(format(d if d >= 0 else 4 - d, "03b") for d in deltas)
    bits += "0" * (-len(bits) % 8)
    return int(bits, 2).to_bytes(len(bits) // 8, "big")


# Per voxel width in bytes: (repeat: shortest, longest, first code;
# difference: deltas allowed, shortest, longest, first code, payload;
# literal: longest).
CODES = {
    1: (3, 128, 127, (0, 1, 2, -1), 4, 95, 32, payload8, 33),
    2: (2, 33, 222, range(-3, 5), 3, 64, 31, payload16, 32),
}


def pack(values, width):
    """Literal, repeat and difference codes of 8-bit or 16-bit voxels."""
    rep_min, rep_max, rep0, deltas_ok, diff_min, diff_max, diff0, payload, lit_max = CODES[width]
    fmt = "<%d" + ("B" if width == 1 else "H")
    out, i, prev = bytearray(), 0, None
    while i < len(values):
        rep = 1
        while i + rep < len(values) and values[i + rep] == values[i] and rep < rep_max:
            rep += 1
        deltas = []
        if prev is not None:
            p = prev
            while i + len(deltas) < len(values) and len(deltas) < diff_max and values[i + len(deltas)] - p in deltas_ok:
                deltas.append(values[i + len(deltas)] - p)
                p = values[i + len(deltas) - 1]
        if rep >= rep_min:
            out += bytes([rep0 + rep]) + struct.pack(fmt % 1, values[i])
            prev, i = values[i], i + rep
        elif len(deltas) >= diff_min:
            out += bytes([diff0 + len(deltas)]) + payload(deltas)
            prev, i = values[i + len(deltas) - 1], i + len(deltas)
        else:
            n = min(lit_max, len(values) - i)
            out += bytes([n - 1]) + struct.pack(fmt % n, *values[i:i + n])
            prev, i = values[i + n - 1], i + n
    return bytes(out)


def smooth(rng, n, top):
    """Voxels with plateaus, slow ramps and noise, so every code is used."""
    v, out = top // 2, []
    while len(out) < n:
        kind = rng.randrange(3)
        k = rng.randrange(1, 40)
        for _ in range(k):
            if kind == 1:
                v = (v + rng.choice([-1, 0, 1, 2])) % (top + 1)
            elif kind == 2:
                v = rng.randrange(top + 1)
            out.append(v)
    return out[:n]


SIZES = (23, 7, 5)


def volumes():
    rng = random.Random(20)
    n = SIZES[0] * SIZES[1] * SIZES[2]
    v8, v16 = smooth(rng, n, 255), smooth(rng, n, 65535)
    raw8, raw16 = bytes(v8), struct.pack(f"<{n}H", *v16)
    return [
        ("a.v3draw", v3d_header(False, 1, SIZES) + raw8, 17, raw8),
        ("b.V3DRAW", v3d_header(False, 2, SIZES) + raw16, 18, raw16),
        ("c.v3dpbd", v3d_header(True, 1, SIZES) + pack(v8, 1), 17, raw8),
        ("d.v3dpbd", v3d_header(True, 2, SIZES) + pack(v16, 2), 18, raw16),
    ]


@pytest.mark.skipif(UNU is None, reason="teem-unu not installed (scripts/install-deps --test)")
@pytest.mark.parametrize("encoding", ["raw", "gzip"])
def test_program_against_install_tree(tool, tmp_path, encoding):
    files = volumes()
    # An NRRD file written by teem (gzip, big endian) as the NRRD input.
    raw16 = files[1][3]
    (tmp_path / "data.raw").write_bytes(raw16)
    run(UNU, "make", "-i", str(tmp_path / "data.raw"), "-t", "ushort", "-s", *map(str, SIZES), "-e", "raw",
        "-en", "little", "-o", str(tmp_path / "made.nrrd"))
    run(UNU, "save", "-f", "nrrd", "-e", "gzip", "-en", "big", "-i", str(tmp_path / "made.nrrd"), "-o",
        str(tmp_path / "e.nrrd"))
    files.append(("e.nrrd", (tmp_path / "e.nrrd").read_bytes(), 18, raw16))

    names = {17: "uint8", 18: "uint16"}
    for name, content, code, voxels in files:
        src, out = tmp_path / name, tmp_path / (name + ".out.nrrd")
        src.write_bytes(content)
        p = run(tool, str(src), str(out), encoding)
        assert p.stdout.decode() == "type %d sizes %d %d %d\n" % (code, *SIZES), name
        head = run(UNU, "head", str(out)).stdout.decode()
        assert "type: %s\n" % names[code] in head, (name, head)
        assert "sizes: %d %d %d\n" % SIZES in head, (name, head)
        assert "encoding: %s\n" % encoding in head, (name, head)
        copy = tmp_path / "copy.nrrd"
        run(UNU, "save", "-f", "nrrd", "-e", "raw", "-en", "little", "-i", str(out), "-o", str(copy))
        data = copy.read_bytes()
        assert data[data.index(b"\n\n") + 2:] == voxels, name


def test_program_reports_unreadable_files(tool, tmp_path):
    bad = tmp_path / "bad.v3dpbd"
    bad.write_bytes(v3d_header(True, 1, (4, 1, 1)) + bytes([33, 0]))  # a difference first
    p = subprocess.run([tool, str(bad), str(tmp_path / "o.nrrd"), "raw"], capture_output=True, timeout=60)
    assert p.returncode == 1
    assert p.stderr.decode().endswith("fatal: failed to extract\n")
    (tmp_path / "x.png").write_bytes(b"\x89PNG\r\n")
    p = subprocess.run([tool, str(tmp_path / "x.png"), str(tmp_path / "o.nrrd"), "raw"], capture_output=True,
                       timeout=60)
    assert p.returncode == 1
    assert "Cannot read file: " in p.stderr.decode()
