"""tulk-convert end to end against the real tulk-vovoro over HTTPS with a
throw-away CA: the catalog, cubes asked for by parked downloads and their
suggested neighbours, the overview volumes against an independent maximum
and mean, tiled copies, a run killed and continued, and the stop signals.
Cubes are checked with mkvinfo and vpxdec."""
import hashlib
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "vovoro"))
import cubetest as ct  # noqa: E402
from conftest import listening_server, write_tables  # noqa: E402  (the server's test kit)
from make_test_ca import make_test_ca  # noqa: E402
from server_http_data_test import curl, parked_get  # noqa: E402

PROJECT = "proj"
PASSWORD = "pw-of-the-project"
LIMIT = 60  # seconds any wait may take


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def server(tmp_path, tls):
    conf = tmp_path / "conf"
    conf.mkdir()
    shutil.copy(tls["server_chain"], conf / "certificate")
    shutil.copy(tls["server_key"], conf / "private.key")
    write_tables(conf)
    with listening_server(conf) as s:
        s.conf = conf
        s.ca = tls["ca"]
        yield s


def stack(folder, n, w, h, bps):
    folder.mkdir(exist_ok=True)
    names = []
    for z in range(n):
        path = folder / f"s{z:03d}.tif"
        ct.make_tiff(path, width=w, height=h, bps=bps, rps=16, smooth=1, first=z)
        names.append(path)
    return names


def digests(paths):
    return {p: hashlib.sha256(p.read_bytes()).hexdigest() for p in paths}


class Conversion:
    """One tulk-convert run in the background, its stderr collected."""

    def __init__(self, tmp_path, server, *args, debug=True):
        cfg = tmp_path / "cfg"
        cfg.write_text(f"[client]\npassword={PASSWORD}\n")
        os.chmod(cfg, 0o600)
        env = dict(os.environ, LC_ALL="C", SSL_CERT_FILE=server.ca)
        env.pop("TULK_DEBUG", None)
        if debug:
            env["TULK_DEBUG"] = "1"
        self.proc = subprocess.Popen([ct.PROG, *map(str, args), "-c", str(cfg),
                                      f"u@localhost:{server.port}/{PROJECT}"],
                                     stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                                     env=env)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def text(self):
        return "".join(self.lines)

    def wait_for(self, test, what):
        end = time.monotonic() + LIMIT
        while time.monotonic() < end:
            if test():
                return
            assert self.proc.poll() is None, f"stopped ({self.proc.returncode}) before {what}: {self.text()}"
            time.sleep(0.05)
        self.proc.kill()
        pytest.fail(f"no {what}: {self.text()}")

    def finish(self, sig=signal.SIGINT):
        if sig and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(LIMIT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        self._reader.join(LIMIT)
        return status, self.text()


def records(wd, key):
    return [line.split(" ", 1)[1] for line in (wd / "state").read_text().splitlines() if line.startswith(key + " ")]


def cube_name(x, y, z):
    return f"ch00webm/z{z:08d}/y{y:08d}.x{x:08d}.webm"


def sweeps_done(run, n):
    return len(re.findall(r"handle slice \[\d+/sweep\]: \d+ \d+ms", run.text())) >= n


def fetch(server, path, out):
    """A file of the project with curl (parked until it is uploaded)."""
    status, body, _ = curl(server, server.ca, "GET", f"/api/data/{PROJECT}/{path}")
    assert status == 200, body
    out.write_bytes(body)
    return out


def cube_psnr(path, x0, y0, z0, size, image, bps, smooth=True):
    """PSNR of a decoded cube against the source pattern (zeros outside)."""
    cw, chh, cd = size
    nx, ny, nz = image
    sixteen = bps == 16
    info = ct.mkvinfo(path)
    assert "Codec ID: V_VP9" in info
    assert ("Name: Tulk16to12" in info) == sixteen
    frames = ct.vpxdec_luma(path, cw, chh, sixteen)
    assert len(frames) == cd
    got, want = [], []
    for z, frame in enumerate(frames):
        for y in range(chh):
            for x in range(cw):
                X, Y, Z = x0 + x, y0 + y, z0 + z
                inside = X < nx and Y < ny and Z < nz
                want.append(ct.tiff_sample(bps, X, Y, 0, Z, smooth) if inside else 0)
                v = frame[y * cw + x]
                got.append(ct.dec12(v) if sixteen else v)
    return ct.psnr(want, got, 65535 if sixteen else 255)


def volumes(image, ds, bps):
    """The independent maximum and mean (square-root coded) volumes."""
    nx, ny, nz = image
    dx, dy, dz = ds
    full = 65535 if bps == 16 else 255
    dnx, dny, dnz = -(-nx // dx), -(-ny // dy), -(-nz // dz)
    mip, avg = [], []
    for zd in range(dnz):
        for yd in range(dny):
            for xd in range(dnx):
                vals = [ct.tiff_sample(bps, x, y, 0, z, True)
                        for z in range(zd * dz, min(nz, zd * dz + dz))
                        for y in range(yd * dy, min(ny, yd * dy + dy))
                        for x in range(xd * dx, min(nx, xd * dx + dx))]
                mip.append(max(vals))
                avg.append(round(math.sqrt(sum(vals) / full / len(vals)) * 65279))
    return (dnx, dny, dnz), mip, avg


def catalog_text(image, cube, ds, res, top, bps):
    full = 65535 if bps == 16 else 255
    dn = [-(-image[i] // ds[i]) for i in range(3)]
    d = " ".join("%g" % v for v in (ds[0] * res[0], 0, 0, 0, ds[1] * res[1], 0, 0, 0, ds[2] * res[2]))
    r = " ".join("%g" % v for v in (res[0], 0, 0, 0, res[1], 0, 0, 0, res[2]))
    m = "%g" % (1.5 * top / full)
    lines = ["[CH00_MIP]", "location=ch00-mip.webm", "origin=0 0 0", "direction=" + d,
             "size=%d %d %d" % tuple(dn), "range=0 " + m,
             "[CH00_AVG]", "location=ch00-avg.webm", "origin=0 0 0", "direction=" + d,
             "size=%d %d %d" % tuple(dn), "range=0 1.5",
             "[CH00_WEBM]", "pattern=ch00webm/z<08u$z>/y<08u$y>.x<08u$x>.webm",
             "size=%d %d %d" % tuple(image), "cubesize=%d %d %d" % tuple(cube), "origin=0 0 0",
             "direction=" + r, "range=0 " + m]
    return "".join(line + "\n" for line in lines)


def test_conversion_uploads_what_clients_ask_for(tmp_path, server):
    image, cube, ds, res = (256, 192, 24), (128, 96, 8), (2, 2, 2), (0.5, 0.5, 2)
    src = stack(tmp_path / "src", image[2], image[0], image[1], 16)
    before = digests(src)
    wd, tiled = tmp_path / "wd", tmp_path / "tiled"
    prep = ["-r", "0.5:0.5:2", "-s", "128:96:8", "-d", "2:2:2", "-w", wd, "-Y", "-j2", f"--tiled={tiled}"]
    run = Conversion(tmp_path, server, *prep, *[a for f in src for a in ("-f", f)])
    run.wait_for(lambda: (wd / "state").exists() and records(wd, "token"), "token")

    # The catalog as a client reads it. Its range is the largest sample the
    # preparation's sampling saw: at most the stack's largest.
    status, body, _ = curl(server, server.ca, "GET", f"/api/catalog/{PROJECT}/any")
    assert status == 200
    text = body.decode()
    ranges = re.findall(r"^range=0 (.*)$", text, re.M)
    assert len(ranges) == 3 and ranges[0] == ranges[2] and ranges[1] == "1.5"
    top = 255 * 60 + 191 * 80 + 23 * 400
    seen = float(ranges[0]) / 1.5 * 65535
    assert 0 < seen <= top + 1
    assert text == catalog_text(image, cube, ds, res, round(seen), 16).replace(
        "range=0 %g" % (1.5 * round(seen) / 65535), "range=0 " + ranges[0])

    # A client asks for a cube that is not there yet: parked until made.
    asked = cube_name(0, 96, 8)
    waiting = [parked_get(server, server.ca, f"/api/data/{PROJECT}/{asked}") for _ in range(2)]
    for g in waiting:
        out, _ = g.communicate(timeout=LIMIT)
        assert out.startswith(b"HTTP/1.1 200")
    run.wait_for(lambda: asked in records(wd, "cube-ready"), "cube-ready of the asked cube")
    assert records(wd, "cube-needed") == [asked]
    # Its neighbours come as suggestions, the forward ones first.
    neighbours = [cube_name(128, 96, 8), cube_name(0, 96, 16), cube_name(128, 0, 0)]
    run.wait_for(lambda: all(n in records(wd, "cube-ready") for n in neighbours), "suggested neighbours")
    for name, (x, y, z) in [(asked, (0, 96, 8)), (neighbours[0], (128, 96, 8)), (neighbours[1], (0, 96, 16)),
                            (neighbours[2], (128, 0, 0))]:
        got = fetch(server, name, tmp_path / "cube.webm")
        assert cube_psnr(got, x, y, z, cube, image, 16) >= 50, name

    # Every slice swept once: tiled copies, then both overviews complete.
    # A graceful stop lets the last overviews reach the server.
    run.wait_for(lambda: sweeps_done(run, image[2]), "all sweeps")
    status, err = run.finish()
    assert status == 0, err
    assert "Saving downsample..." in err
    dn, mip, avg = volumes(image, ds, 16)
    for kind, want in (("mip", mip), ("avg", avg)):
        vol = fetch(server, f"ch00-{kind}.webm", tmp_path / f"{kind}.webm")
        frames = ct.vpxdec_luma(vol, dn[0], dn[1], True)
        got = [ct.dec12(v) for f in frames for v in f]
        assert ct.psnr(want, got, 65535) >= 50, kind

    # The work folder: the token in a private file, never the password.
    state = (wd / "state").read_text()
    assert PASSWORD not in state and PASSWORD not in err
    assert oct((wd / "state").stat().st_mode & 0o777) == "0o600"
    # Tiled copies open in tiffinfo and carry the source's checksum; the
    # sources are untouched.
    for f in src:
        copy = tiled / (f.stem + "-tiled.tif")
        info = subprocess.run(["tiffinfo", str(copy)], capture_output=True, text=True, check=True).stdout
        crc = ct.run("--hash", f)[1].split(":")[0]
        assert "Tile Width: 1024" in info and f"ImageDescription: 256:16:{crc}\n" in info, info
    assert digests(src) == before


def test_killed_run_continues_without_resending(tmp_path, server):
    image, cube = (128, 96, 8), (64, 48, 4)
    src = stack(tmp_path, image[2], image[0], image[1], 8)
    before = digests(src)
    wd = tmp_path / "wd"
    args = ["-w", wd, "-j2", "--tiled"]
    run = Conversion(tmp_path, server, "-r", "1:1:1", "-s", "64:48:4", "-Y", *args,
                     *[a for f in src for a in ("-f", f.name)])
    run.wait_for(lambda: (wd / "state").exists() and records(wd, "token"), "token")
    first = cube_name(0, 0, 0)
    g = parked_get(server, server.ca, f"/api/data/{PROJECT}/{first}")
    g.communicate(timeout=LIMIT)
    run.wait_for(lambda: len(records(wd, "cube-ready")) >= 3, "three cubes")
    run.proc.kill()
    run.finish()
    done = records(wd, "cube-ready")
    data = server.conf / "DATA" / PROJECT
    stamps = {n: (data / n).stat().st_mtime_ns for n in done}
    every = [cube_name(x, y, z) for z in (0, 4) for y in (0, 48) for x in (0, 64)]
    # The kill may fall between the server storing a cube and its record.
    stored = {n: (data / n).stat().st_mtime_ns for n in every if (data / n).exists()}

    again = Conversion(tmp_path, server, f"--continue={wd}", *args[2:])
    gets = [parked_get(server, server.ca, f"/api/data/{PROJECT}/{n}") for n in every]
    for g in gets:
        out, _ = g.communicate(timeout=LIMIT)
        assert out.startswith(b"HTTP/1.1 200")
    status, err = again.finish()
    assert status == 0, err
    ready = records(wd, "cube-ready")
    assert len(ready) == len(set(ready))
    # A cube stored without its record is served as it is: neither sent
    # again nor recorded.
    unrecorded = set(every) - set(ready)
    assert unrecorded <= set(stored), unrecorded
    assert all((data / n).stat().st_mtime_ns == stored[n] for n in unrecorded)
    assert {n: (data / n).stat().st_mtime_ns for n in done} == stamps
    for n in every:
        x, y, z = (int(v) for v in re.findall(r"\d+", n)[1:][::-1])
        assert cube_psnr(data / n, x, y, z, cube, image, 8) >= 40, n
    # Bare --tiled: copies beside the slices, the slices stay as they were.
    assert digests(src) == before
    assert all((f.parent / (f.stem + "-tiled.tif")).exists() for f in src)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stop_signals(tmp_path, server, sig):
    src = stack(tmp_path, 4, 64, 48, 8)
    wd = tmp_path / "wd"
    run = Conversion(tmp_path, server, "-r", "1:1:1", "-w", wd, "-Y", *[a for f in src for a in ("-f", f.name)])
    run.wait_for(lambda: (wd / "state").exists() and records(wd, "token"), "token")
    started = time.monotonic()
    status, err = run.finish(sig)
    assert status == 0, err
    assert err.rstrip("\n").endswith("Saving downsample...") or "Saving downsample..." in err.splitlines()[-1]
    assert time.monotonic() - started < 5


def test_wrong_password_records_no_token(tmp_path, server):
    status, body, _ = curl(server, server.ca, "PUT", f"/api/catalog/{PROJECT}/another-password", data=b"x\n")
    assert status == 200
    src = stack(tmp_path, 2, 32, 24, 8)
    wd = tmp_path / "wd"
    run = Conversion(tmp_path, server, "-r", "1:1:1", "-w", wd, "-Y", *[a for f in src for a in ("-f", f.name)],
                     debug=False)
    status, err = run.finish(None)
    assert status == 1, err
    assert err.endswith("upload catalog ...fatal: 401 Unauthorized\n") or "fatal: " in err.splitlines()[-1], err
    assert records(wd, "token") == []
    assert PASSWORD not in err
