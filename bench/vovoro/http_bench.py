#!/usr/bin/env python3
"""HTTPS request rate of tulk-vovoro's web side against nginx.

Serves one docroot (a 4 KiB document) from tulk-vovoro and from nginx, both
on loopback with TLS and the same certificate (from a throw-away CA), and
runs wrk with keep-alive for a 4 KiB document and a 404, with 1 and 64
connections. nginx runs as a process of this script, from a temporary
configuration, with one worker process. tulk-vovoro serves HTTPS on its
network threads (by default half the processors, at most 8); with
--net-threads 1 it serves them on one thread, as nginx's one worker does
(its main loop then only accepts). Prints requests/s and the 99th
percentile latency of each run and the ratio of tulk-vovoro's rate to
nginx's. With --baseline, another build's tulk-vovoro (e.g. main's) runs
beside on the same docroot, with its own columns.

    bench/vovoro/http_bench.py [build-dir] [seconds] [--baseline build-dir] [--net-threads N]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "testutil"))
from make_test_ca import make_test_ca  # noqa: E402

NGINX_CONF = """\
{user}
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  keepalive_requests 100000000;
  types {{ text/html html; }}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {chain};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    root {docroot};
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what):
    for _ in range(200):
        if proc.poll() is not None:
            sys.exit("%s stopped: status %d" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("%s does not listen" % what)


def stop(proc, sig):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_nginx(nginx, work, tls, docroot):
    """nginx serving docroot over TLS on a free port: (process, port)."""
    port = free_port()
    nginx_dir = os.path.join(work, "nginx")
    os.mkdir(nginx_dir)
    with open(os.path.join(nginx_dir, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(user="user root;" if os.geteuid() == 0 else "", dir=nginx_dir, port=port,
                                  chain=tls["server_chain"], key=tls["server_key"], docroot=docroot))
    ng = subprocess.Popen([nginx, "-p", nginx_dir, "-c", os.path.join(nginx_dir, "nginx.conf"), "-g", "daemon off;"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, ng, "nginx")
    return ng, port


def to_ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def wrk(url, connections, seconds):
    """(requests/s, p99 in ms) of one wrk run."""
    threads = min(connections, 4)
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not rate or not p99:
        sys.exit("wrk output not understood:\n" + out)
    socket_errors = re.search(r"Socket errors: .*", out)
    if socket_errors:
        print("  (%s: %s)" % (url, socket_errors.group(0)))
    return float(rate.group(1)), to_ms(*p99.groups()), int(errors.group(1)) if errors else 0


def start_tulk(build, conf, tls, docroot, net_threads):
    """tulk-vovoro of build serving docroot from the new folder conf: (process, port)."""
    os.mkdir(conf)
    shutil.copy(tls["server_chain"], os.path.join(conf, "certificate"))
    shutil.copy(tls["server_key"], os.path.join(conf, "private.key"))
    port = free_port()
    env = dict(os.environ, TULK_DOCROOT=docroot)
    if net_threads is not None:
        env["TULK_NET_THREADS"] = str(net_threads)
    env.pop("TULK_DEBUG", None)
    proc = subprocess.Popen([os.path.join(build, "bin", "tulk-vovoro"), "-d", conf, "-b", "127.0.0.1:%d" % port],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port, proc, "tulk-vovoro")
    return proc, port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("seconds", nargs="?", type=int, default=5)
    parser.add_argument("--baseline", help="another build folder whose tulk-vovoro runs beside")
    parser.add_argument("--net-threads", type=int, help="TULK_NET_THREADS of the tulk-vovoro servers")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    seconds = args.seconds
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("%s is missing: run scripts/install-deps --bench" % tool)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"

    work = tempfile.mkdtemp(prefix="tulk-http-bench-")
    os.chmod(work, 0o755)
    servers = []
    try:
        tls = make_test_ca(work)
        docroot = os.path.join(work, "docroot")
        os.mkdir(docroot)
        with open(os.path.join(docroot, "doc.html"), "w") as f:
            head = "<!DOCTYPE html>\n<p>"
            f.write(head + "x" * (4096 - len(head) - 5) + "</p>\n")
        assert os.path.getsize(os.path.join(docroot, "doc.html")) == 4096

        ports = {}
        if args.baseline:
            base, ports["base"] = start_tulk(os.path.abspath(args.baseline), os.path.join(work, "base-conf"), tls,
                                          docroot, args.net_threads)
            servers.append((base, 2))
        tulk, ports["tulk"] = start_tulk(build, os.path.join(work, "conf"), tls, docroot, args.net_threads)
        servers.append((tulk, 2))

        ng, nginx_port = start_nginx(nginx, work, tls, docroot)
        servers.append((ng, 3))  # SIGQUIT: nginx's graceful stop

        threads = "default" if args.net_threads is None else str(args.net_threads)
        print("wrk over HTTPS with keep-alive, %d s a run; nginx with one worker; tulk's network threads: %s"
              % (seconds, threads))
        names = list(ports)
        head = "%-10s %5s" % ("request", "conns")
        for name in names:
            head += "  %10s %7s" % (name + " r/s", "p99 ms")
        head += "  %10s %7s" % ("nginx r/s", "p99 ms")
        for name in names:
            head += "  %6s" % name
        print(head + "   (ratios to nginx)")
        for name, path in (("4 KiB doc", "/doc.html"), ("404", "/missing.html")):
            for connections in (1, 64):
                runs = {server: wrk("https://127.0.0.1:%d%s" % (ports[server], path), connections, seconds)
                        for server in names}
                n_rate, n_p99, n_bad = wrk("https://127.0.0.1:%d%s" % (nginx_port, path), connections, seconds)
                line = "%-10s %5d" % (name, connections)
                for server in names:
                    line += "  %10.0f %7.2f" % runs[server][:2]
                line += "  %10.0f %7.2f" % (n_rate, n_p99)
                for server in names:
                    line += "  %6.2f" % (runs[server][0] / n_rate)
                print(line, flush=True)
                for server in names:
                    if (runs[server][2] == 0) != (n_bad == 0):
                        print("  (answers of %s differ in class: %d vs %d non-2xx/3xx)" % (server, runs[server][2], n_bad))
    finally:
        for proc, sig in servers:
            stop(proc, sig)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
