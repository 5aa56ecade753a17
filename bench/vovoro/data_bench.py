#!/usr/bin/env python3
"""Image data throughput of tulk-vovoro against its floors.

1. wrk over HTTPS with keep-alive, 1/16/64/100 connections, GETs of a
   256 KiB, a 1 MiB and a 4 MiB cube file of DATA, against nginx (one
   worker, TLS, the same certificate) serving the same DATA folder:
   requests/s, MB/s, ratio. With --baseline, another build's tulk-vovoro
   (e.g. main's) serves a copy of the same folder and gets its own columns.
2. 64 MiB data PUTs with curl (Basic credential, fsync and rename in the
   server) against `dd conv=fsync` of as many bytes on the same disk: MB/s.
3. GET.CATALOG round trips of a protocol client while a 200 MB upload
   arrives: p50 and p99 in ms.

    bench/vovoro/data_bench.py [build-dir] [seconds] [--baseline build-dir] [--get-only]
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "vovoro"))
from http_bench import free_port, make_test_ca, start_nginx, stop, wait_listening, wrk  # noqa: E402
from tulk_client import Client  # noqa: E402

PW = "bench-pw"


def stored(password):
    salt = os.urandom(4)
    return (salt + hashlib.pbkdf2_hmac("sha512", password.encode(), salt, 2048, 12)).hex()


def write_conf(conf, tls):
    os.makedirs(os.path.join(conf, "DATA", "p"))
    for folder in ("REPO", "ACL", "STATE"):
        os.makedirs(os.path.join(conf, folder))
    shutil.copy(tls["server_chain"], os.path.join(conf, "certificate"))
    shutil.copy(tls["server_key"], os.path.join(conf, "private.key"))
    with open(os.path.join(conf, "accounts"), "w") as f:
        f.write("# accounts\n\nroot:0:%s:Root\n" % stored("rootpw"))
    with open(os.path.join(conf, "projects"), "w") as f:
        f.write("# projects\n\np:1:%s:bench\n" % stored(PW))
    with open(os.path.join(conf, "DATA", "p.catalog"), "w") as f:
        f.write("catalog\n")


def put(port, ca, path, source):
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "--fail", "--cacert", ca, "-u", "p:" + PW, "-T", source, "-o", "/dev/null",
                    "https://localhost:%d/api/data/p/%s" % (port, path)], check=True, timeout=300)
    return time.monotonic() - start


def catalog_latencies(port, ca, running):
    times = []
    with Client(port, ca) as c:
        assert c.request("LOGIN root:rootpw").tag == "OK"
        r = c.request("SELECT p")
        assert r.tag == "OK", r
        while running.is_set():
            start = time.monotonic()
            assert c.request("GET.CATALOG").body == b"catalog\n"
            times.append((time.monotonic() - start) * 1000)
            time.sleep(0.002)
    return sorted(times)


FILES = (("small.webm", 256 << 10), ("medium.webm", 1 << 20), ("large.webm", 4 << 20))


def start_tulk(build, conf):
    """tulk-vovoro of build serving conf on a free port: (process, port)."""
    port = free_port()
    env = dict(os.environ)
    env.pop("TULK_DEBUG", None)
    proc = subprocess.Popen([os.path.join(build, "bin", "tulk-vovoro"), "-d", conf, "-b", "127.0.0.1:%d" % port],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, proc, "tulk-vovoro")
    return proc, port


def get_table(seconds, ports, nginx_port, files, conns):
    """The wrk runs of every file and connection count: tulk (and baseline)
    against nginx."""
    names = list(ports)
    head = "%-11s %5s" % ("file", "conns")
    for name in names:
        head += "  %10s %7s" % (name + " r/s", "MB/s")
    head += "  %10s %7s" % ("nginx r/s", "MB/s")
    for name in names:
        head += "  %6s" % (name[:6])
    print(head + "   (ratios to nginx)")
    for name, size in files:
        for connections in conns:
            path = "/api/data/p/" + name
            rates = {}
            for server in names:
                rates[server], _, bad = wrk("https://127.0.0.1:%d%s" % (ports[server], path), connections, seconds)
                if bad:
                    print("  (non-2xx answers of %s: %d)" % (server, bad))
            n_rate, _, n_bad = wrk("https://127.0.0.1:%d%s" % (nginx_port, path), connections, seconds)
            if n_bad:
                print("  (non-2xx answers of nginx: %d)" % n_bad)
            line = "%-11s %5d" % (name, connections)
            for server in names:
                line += "  %10.0f %7.0f" % (rates[server], rates[server] * size / 1e6)
            line += "  %10.0f %7.0f" % (n_rate, n_rate * size / 1e6)
            for server in names:
                line += "  %6.2f" % (rates[server] / n_rate)
            print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("seconds", nargs="?", type=int, default=5)
    parser.add_argument("--baseline", help="another build folder whose tulk-vovoro runs beside")
    parser.add_argument("--get-only", action="store_true", help="only the wrk runs")
    parser.add_argument("--files", default="small,medium,large", help="which files the wrk runs get")
    parser.add_argument("--conns", default="1,16,64,100", help="connection counts of the wrk runs")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    seconds = args.seconds
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is missing: run scripts/install-deps --bench" % tool)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    work = tempfile.mkdtemp(prefix="tulk-data-bench-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    os.chmod(work, 0o755)
    servers = []
    try:
        tls = make_test_ca(work)
        ca = str(tls["ca"])
        conf = os.path.join(work, "conf")
        write_conf(conf, tls)
        for name, size in FILES:
            with open(os.path.join(conf, "DATA", "p", name), "wb") as f:
                f.write(os.urandom(size))
        os.chmod(conf, 0o755)
        ports = {}
        if args.baseline:
            base_conf = os.path.join(work, "base-conf")
            shutil.copytree(conf, base_conf)
            base, ports["base"] = start_tulk(os.path.abspath(args.baseline), base_conf)
            servers.append((base, 2))
        tulk, port = start_tulk(build, conf)
        ports["tulk"] = port
        servers.append((tulk, 2))

        root = os.path.join(work, "ngroot")
        os.makedirs(os.path.join(root, "api"))
        os.symlink(os.path.join(conf, "DATA"), os.path.join(root, "api", "data"))
        ng, nginx_port = start_nginx(nginx, work, tls, root)
        servers.append((ng, 3))

        print("wrk over HTTPS with keep-alive, %d s a run; nginx with one worker" % seconds)
        wanted = args.files.split(",")
        get_table(seconds, ports, nginx_port, [f for f in FILES if f[0].split(".")[0] in wanted],
                  [int(n) for n in args.conns.split(",")])
        if args.get_only:
            return

        src = os.path.join(work, "upload")
        with open(src, "wb") as f:
            f.write(os.urandom(64 << 20))
        took = min(put(port, ca, "put%d.webm" % i, src) for i in range(3))
        start = time.monotonic()
        subprocess.run(["dd", "if=" + src, "of=" + os.path.join(work, "dd.out"), "bs=4M", "conv=fsync"], check=True,
                       capture_output=True)
        dd = time.monotonic() - start
        print("64 MiB PUT: %.0f MB/s; dd conv=fsync: %.0f MB/s; ratio %.2f" % (64 * 1.048576 / took,
                                                                             64 * 1.048576 / dd, dd / took))

        with open(src, "wb") as f:
            f.write(os.urandom(200 << 20))
        running = threading.Event()
        running.set()
        result = []
        probe = threading.Thread(target=lambda: result.append(catalog_latencies(port, ca, running)))
        probe.start()
        time.sleep(0.2)
        took = put(port, ca, "big.webm", src)
        running.clear()
        probe.join()
        t = result[0]
        print("GET.CATALOG during a 200 MB upload (%.1f s, %d requests): p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (
            took, len(t), t[len(t) // 2], t[int(len(t) * 0.99)], t[-1]))
    finally:
        for proc, sig in servers:
            stop(proc, sig)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
