#!/usr/bin/env python3
"""Reading speed of tulk-brief and tulk-map on one SWC file of 10^6 nodes.

Writes a traced-looking forest (paths of unit steps that turn slowly; one
node in 50 starts a branch at an earlier node of its tree, one in 1000 a
new tree) to a temporary
folder, then times, in five runs each (best and median, wall and CPU),
`wc -l` on it (the I/O floor) and the tools on the same file, and prints
the wall times with their ratios to `wc -l`'s.

    bench/tools/tools_bench.py [build-dir] [nodes]
"""
import gzip
import math
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def write_forest(path, n):
    rng = random.Random(5)
    pos = []
    direction = (1.0, 0.0, 0.0)
    tree_start = 0

    def turn(d, spread):
        v = [c + rng.gauss(0, spread) for c in d]
        norm = math.sqrt(sum(c * c for c in v)) or 1.0
        return tuple(c / norm for c in v)

    with open(path, "w") as f:
        f.write("# generated for the SWC tools benchmark\n")
        for k in range(n):
            r = rng.random()
            if k == 0 or r < 0.001:
                parent = -1
                tree_start = k
                p = (rng.uniform(0, 20000), rng.uniform(0, 20000), rng.uniform(0, 2000))
                direction = turn((1, 0, 0), 1)
            else:
                if r < 0.02:
                    parent = rng.randrange(tree_start, k)
                    direction = turn(direction, 1)
                else:
                    parent = k - 1
                    direction = turn(direction, 0.2)
                q = pos[parent]
                p = (q[0] + direction[0], q[1] + direction[1], q[2] + direction[2])
            pos.append(p)
            f.write(f"{k + 1} 3 {p[0]:.4f} {p[1]:.4f} {p[2]:.4f} 0.5 {parent + 1 if parent >= 0 else -1}\n")


def timed(cmd, runs=5):
    """(best, median) of the wall times and of the CPU times of some runs."""
    walls, cpus = [], []
    for _ in range(runs):
        c0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        walls.append(time.perf_counter() - t0)
        c1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append(c1.ru_utime + c1.ru_stime - c0.ru_utime - c0.ru_stime)
        if p.returncode != 0:
            sys.exit(f"failed: {' '.join(cmd)}: {p.stderr.decode().strip()}")
    return (min(walls), statistics.median(walls)), (min(cpus), statistics.median(cpus))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TULK_BUILD_DIR", "build")
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    brief = os.path.join(build, "bin", "tulk-brief")
    tmap = os.path.join(build, "bin", "tulk-map")
    folder = tempfile.mkdtemp(prefix="tulk-tools-bench-")
    try:
        swc = os.path.join(folder, "forest.swc")
        write_forest(swc, n)
        with open(swc, "rb") as src, gzip.open(swc + ".gz", "wb", compresslevel=6) as dst:
            shutil.copyfileobj(src, dst)
        size = os.path.getsize(swc)
        out = os.path.join(folder, "out.swc")
        floor = timed(["wc", "-l", swc])
        cases = [
            ("wc -l", ["wc", "-l", swc]),
            ("tulk-brief (cable length)", [brief, swc]),
            ("tulk-brief (cable length, .gz)", [brief, swc + ".gz"]),
            ("tulk-brief --sparsity=5", [brief, "--sparsity=5", swc]),
            ("tulk-map -x cat, to a file", [tmap, "-x", "cat", "-o", out, swc]),
            ("tulk-map --decimate=10:0.5, to a file", [tmap, "--decimate=10:0.5", "-o", out, swc]),
        ]
        print(f"{n} nodes, {size / 1e6:.1f} MB; five runs each, best and median, "
              "the ratio to wc -l's best and median")
        print(f"{'':40s} {'wall':>16s} {'x wc -l':>12s} {'CPU':>16s}")
        for name, cmd in cases:
            (wb, wm), (cb, cm) = floor if name == "wc -l" else timed(cmd)
            print(f"{name:40s} {wb:7.3f} {wm:7.3f} s {wb / floor[0][0]:5.1f} {wm / floor[0][1]:5.1f}"
                  f" {cb:7.3f} {cm:7.3f} s")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
