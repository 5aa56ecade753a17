#!/usr/bin/env python3
"""tulk-convert end to end against a real tulk-vovoro on 127.0.0.1 (HTTPS,
throw-away CA): a stack of uint16 strip TIFF slices, every cube asked for at
once by parked downloads, converted with --jobs 1, 4 and one per core (no
sweeps, so the figures are about cubes). Prints MB/s of TIFF input from the
first request to the last cube, the CPU use (user+sys over wall x cores),
and beside it the floor: vpxenc encoding the same cubes' frames with the
same settings, one process per core. Then the tile cache's hit rate by
--buffer-size, and PUT MB/s of 4 to 40 MB bodies through the converter's
HTTPS client beside curl.

    bench/convert/run_bench.py [slices [size]]     (default 32 1024; 128 2048 is the full size)

Run from the build folder (or set TULK_BUILD_DIR)."""
import array
import itertools
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(SRC, "tests", "convert"))
sys.path.insert(0, os.path.join(SRC, "tests", "vovoro"))
sys.path.insert(0, os.path.join(SRC, "tests", "testutil"))
os.environ.setdefault("TULK_BUILD_DIR", os.getcwd())
import cubetest as ct  # noqa: E402
from conftest import listening_server, write_tables  # noqa: E402
from make_test_ca import make_test_ca  # noqa: E402

PASSWORD = "bench-password"
RUNS = itertools.count()
CUBE_XY, CUBE_Z = 128, 32
CORES = os.cpu_count() or 1
PROBE = os.path.join(os.environ["TULK_BUILD_DIR"], "tests", "net_probe")


def enc16(v):
    if v < 1024:
        return v
    k = 0
    while (v >> k) > 2047:
        k += 1
    return 512 * (k + 2) + (((v >> k) >> 1) & 0x1FF)


ENC = [enc16(v) for v in range(65536)]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def get(port, ca, path, out):
    ctx = ssl.create_default_context(cafile=ca)
    c = http.client.HTTPSConnection("localhost", port, context=ctx, timeout=600)
    c.request("GET", path)
    r = c.getresponse()
    out.append((r.status, len(r.read())))
    c.close()


def convert_once(tmp, server, ca, slices, size, jobs, budget_gib, tiff_bytes):
    project = f"bench{next(RUNS)}"  # a fresh project: no cube is there yet
    wd = tmp / project
    cfg = tmp / "cfg"
    cfg.write_text(f"[client]\npassword={PASSWORD}\n")
    os.chmod(cfg, 0o600)
    env = dict(os.environ, SSL_CERT_FILE=ca, LC_ALL="C", TULK_SWEEP="0", TULK_DEBUG="1")
    files = sorted(str(p) for p in (tmp / "src").glob("*.tif"))
    args = [ct.PROG, "-r", "1:1:1", "-s", f"{CUBE_XY}:{CUBE_XY}:{CUBE_Z}", "-w", str(wd), "-Y", f"-j{jobs}",
            "-c", str(cfg), f"u@localhost:{server.port}/{project}"]
    if budget_gib:
        args += ["-B", str(budget_gib)]
    for f in files:
        args += ["-f", f]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stderr), daemon=True)
    reader.start()
    while not (wd / "state").exists() or "token " not in (wd / "state").read_text():
        if proc.poll() is not None:
            raise SystemExit("tulk-convert stopped: " + "".join(lines))
        time.sleep(0.02)
    cubes = [f"ch00webm/z{z:08d}/y{y:08d}.x{x:08d}.webm" for z in range(0, slices, CUBE_Z)
             for y in range(0, size, CUBE_XY) for x in range(0, size, CUBE_XY)]
    answers = []
    t0, c0 = time.monotonic(), cpu_ticks(proc.pid)
    gets = [threading.Thread(target=get, args=(server.port, ca, f"/api/data/{project}/{c}", answers)) for c in cubes]
    for g in gets:
        g.start()
    # The server names the cubes at the converter's next poll (every 2 s).
    while "cube-needed" not in (wd / "state").read_text() and any(g.is_alive() for g in gets):
        time.sleep(0.01)
    t1, c1 = time.monotonic(), cpu_ticks(proc.pid)
    for g in gets:
        g.join()
    end = time.monotonic()
    wall, busy = end - t0, end - t1
    cpu = (cpu_ticks(proc.pid) - c1) / os.sysconf("SC_CLK_TCK")
    proc.send_signal(signal.SIGINT)
    proc.wait(600)
    reader.join(60)
    assert all(s == 200 for s, _ in answers), answers[:3]
    stats = re.findall(r"stats: \d+ms/\d+ms (\d+)/(\d+) ", "".join(lines))
    hits, tiles = sum(int(h) for h, _ in stats), sum(int(t) for _, t in stats)
    shutil.rmtree(wd)
    return tiff_bytes / wall / 1e6, tiff_bytes / busy / 1e6, cpu / (busy * CORES), hits / max(1, tiles)


def vpxenc_floor(tmp, slices, size, tiff_bytes):
    """Every cube's frames (12-bit mapped, neutral chroma) as vpxenc input,
    then vpxenc on all of them, one process per core."""
    raw = tmp / "raw"
    raw.mkdir()
    chroma = bytes(2 * 2 * (CUBE_XY // 2) ** 2)
    chroma = (b"\x00\x08" * (len(chroma) // 2))  # 2048 little endian
    jobs = []
    for z0 in range(0, slices, CUBE_Z):
        for y0 in range(0, size, CUBE_XY):
            for x0 in range(0, size, CUBE_XY):
                path = raw / f"{x0}-{y0}-{z0}.yuv"
                with open(path, "wb") as f:
                    for z in range(z0, z0 + CUBE_Z):
                        plane = array.array("H")
                        for y in range(y0, y0 + CUBE_XY):
                            base = y * 80 + z * 400
                            plane.extend(ENC[(x * 60 + base) & 0xFFFF] for x in range(x0, x0 + CUBE_XY))
                        f.write(plane.tobytes())
                        f.write(chroma)
                jobs.append(path)
    cmd = ["vpxenc", "--quiet", "--codec=vp9", "--profile=2", "--bit-depth=12", "--input-bit-depth=12", "--i420",
           f"--width={CUBE_XY}", f"--height={CUBE_XY}", "--timebase=50/1000", "--end-usage=q", "--good",
           "--cq-level=6", "--cpu-used=-9", "--tune=psnr", "--frame-parallel=1", "--drop-frame=0",
           "--kf-min-dist=0", "--kf-max-dist=0", "--threads=1", "--passes=1"]
    t0 = time.monotonic()
    running = []
    for p in jobs:
        if len(running) >= CORES:
            running.pop(0).wait()
        running.append(subprocess.Popen(cmd + ["-o", str(p) + ".webm", str(p)], stderr=subprocess.DEVNULL))
    for r in running:
        r.wait()
    wall = time.monotonic() - t0
    shutil.rmtree(raw)
    return tiff_bytes / wall / 1e6


def put_rates(server, ca, tmp, project):
    env = dict(os.environ, SSL_CERT_FILE=ca)
    body = tmp / "body"
    print(f"{'PUT body':>10} {'ours MB/s':>10} {'curl MB/s':>10} {'ratio':>7}")
    for mb in (4, 10, 20, 40):
        n = mb * 1000 * 1000
        body.write_bytes(b"x" * n)
        t0 = time.monotonic()
        subprocess.run([PROBE, "localhost", str(server.port), "auth", project, PASSWORD, "put",
                        f"/api/data/{project}/put-{mb}.bin", f"@{n}", "wait"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        ours = time.monotonic() - t0
        t0 = time.monotonic()
        subprocess.run(["curl", "-sS", "--cacert", ca, "-u", f"{project}:{PASSWORD}", "-T", str(body),
                        f"https://localhost:{server.port}/api/data/{project}/curl-{mb}.bin"], check=True,
                       stdout=subprocess.DEVNULL)
        theirs = time.monotonic() - t0
        print(f"{mb:>7} MB {n / ours / 1e6:>10.1f} {n / theirs / 1e6:>10.1f} {theirs / ours:>7.2f}")


def main():
    slices = int(sys.argv[1]) if len(sys.argv) > 1 else 32
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    with tempfile.TemporaryDirectory(prefix="tulk-convert-run-bench-") as t:
        import pathlib
        tmp = pathlib.Path(t)
        tls = make_test_ca(tmp / "tls")
        conf = tmp / "conf"
        conf.mkdir()
        shutil.copy(tls["server_chain"], conf / "certificate")
        shutil.copy(tls["server_key"], conf / "private.key")
        write_tables(conf)
        (tmp / "src").mkdir()
        for z in range(slices):
            ct.make_tiff(tmp / "src" / f"s{z:04d}.tif", width=size, height=size, bps=16, rps=64, smooth=1, first=z)
        tiff_bytes = sum(p.stat().st_size for p in (tmp / "src").glob("*.tif"))
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print(f"{slices} slices of {size}x{size} uint16 ({tiff_bytes / 1e6:.0f} MB), cubes {CUBE_XY}x{CUBE_XY}x{CUBE_Z}, "
              f"{CORES} cores, load {load}")
        with listening_server(conf) as server:
            floor = vpxenc_floor(tmp, slices, size, tiff_bytes)
            # MB/s from the first request, and from the poll that named the
            # cubes (CPU use over that time).
            print(f"{'jobs':>5} {'MB/s':>8} {'polled':>8} {'CPU use':>8} {'floor MB/s':>11} {'ratio':>6}")
            for jobs in (1, 4, CORES):
                rate, polled, use, _ = convert_once(tmp, server, tls["ca"], slices, size, jobs, 1, tiff_bytes)
                print(f"{jobs:>5} {rate:>8.1f} {polled:>8.1f} {use:>8.2f} {floor:>11.1f} {polled / floor:>6.2f}")
            print(f"{'-B GiB':>7} {'tile hits':>10}   (--jobs 4)")
            for budget in (0, 0.004, 0.04, 1):
                _, _, _, hit = convert_once(tmp, server, tls["ca"], slices, size, 4, budget, tiff_bytes)
                print(f"{budget:>7} {hit:>10.2%}")
            put_rates(server, tls["ca"], tmp, "bench0")
            server.stop()


if __name__ == "__main__":
    main()
