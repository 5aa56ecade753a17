"""The image side of the web API against the real server, with curl and a
test CA: catalog uploads that create projects, Basic-authenticated data
uploads written atomically, downloads with entity tags, the pending-data
relay with its prefetch hints, its graceful stop, and the statistics
answers."""

import base64
import gzip
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import TIMEOUT, base_env, listening_server, write_tables
from http_client import https, request

PW = "secret-pw"


@pytest.fixture
def server(confdir):
    write_tables(confdir, projects=[("old", 1, "loaded")])
    with listening_server(confdir) as s:
        yield s


def curl(server, ca_file, method, target, data=None, user=None, fields=(), out_headers=False):
    """(status, body bytes, header text) of one request made with curl."""
    args = ["curl", "-sS", "--path-as-is", "--cacert", ca_file, "-X", method, "-D", "-", "-o", "-"]
    if data is not None:
        args += ["--data-binary", "@-"]
    if user:
        args += ["-u", user]
    for name, value in fields:
        args += ["-H", "%s: %s" % (name, value)]
    args.append("https://localhost:%d%s" % (server.port, target))
    p = subprocess.run(args, input=data, capture_output=True, timeout=TIMEOUT)
    assert p.returncode == 0, p.stderr
    head, _, body = p.stdout.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100"):
        head, _, body = body.partition(b"\r\n\r\n")
    status = int(head.split()[1])
    return status, body, head.decode()


def make_project(server, ca_file, name="p", password=PW, catalog=b"catalog text\n"):
    status, body, _ = curl(server, ca_file, "PUT", "/api/catalog/%s/%s" % (name, password), data=catalog)
    assert status == 200, body
    return body.decode()


def pending(server, ca_file, n=0, project="p"):
    status, body, _ = curl(server, ca_file, "GET", "/api/pending/%s/%d" % (project, n), user="%s:%s" % (project, PW))
    assert status == 200, body
    return body.decode()


def data_files(confdir):
    out = set()
    for root, _, names in os.walk(confdir / "DATA"):
        for n in names:
            out.add(os.path.relpath(os.path.join(root, n), confdir / "DATA"))
    return out


# Catalogs and projects.

def test_catalog_upload_creates_the_project(server, ca_file, confdir):
    token = make_project(server, ca_file)
    assert re.fullmatch("[0-9a-f]{32}", token)
    assert (confdir / "DATA" / "p.catalog").read_bytes() == b"catalog text\n"
    assert make_project(server, ca_file, catalog=b"second\n") == token
    status, _, head = curl(server, ca_file, "PUT", "/api/catalog/p/other-pw", data=b"third\n")
    assert status == 401 and 'WWW-Authenticate: Basic realm="tulk"' in head
    assert (confdir / "DATA" / "p.catalog").read_bytes() == b"second\n"
    status, body, _ = curl(server, ca_file, "GET", "/api/catalog/p/anything")
    assert (status, body) == (200, b"second\n")
    assert curl(server, ca_file, "GET", "/api/catalog/p")[0] == 500
    status, err = server.stop()
    assert status == 0, err
    assert "p:0:%s:" % token in (confdir / "projects").read_text().splitlines()
    assert PW not in err and token not in err


@pytest.mark.parametrize("target, status, answer", [
    ("/api/catalog/a:b/" + PW, 500, b"Illegal project name"),
    ("/api/catalog/%23x/" + PW, 500, b"Illegal project name"),
    ("/api/catalog/q/pw", 500, b"Password too short. (>=3)"),
    ("/api/catalog/q%2Fr/" + PW, 400, b""),
    ("/api/catalog/q/pw%0a123", 400, b""),
    ("/api/catalog/q/pw%zz", 400, b""),
    ("/api/catalog/../" + PW, 400, b""),
])
def test_refused_catalogs_leave_nothing(server, ca_file, confdir, target, status, answer):
    got, body, _ = curl(server, ca_file, "PUT", target, data=b"cat\n")
    assert got == status and body.startswith(answer), body
    assert data_files(confdir) == set()
    server.stop()
    text = (confdir / "projects").read_text()
    assert not [l for l in text.splitlines() if l and not l.startswith("#") and not l.startswith("old:")]


# Data uploads and downloads.

@pytest.mark.parametrize("user", [None, "p:wrong-pw", "old:" + PW, "nope:" + PW, "q:" + PW])
def test_upload_needs_the_project_credential(server, ca_file, confdir, user):
    make_project(server, ca_file)
    make_project(server, ca_file, "q")
    before = data_files(confdir)
    status, body, head = curl(server, ca_file, "PUT", "/api/data/p/a/b.webm", data=b"x" * 3000000, user=user)
    assert status == 401 and body == b""
    assert 'WWW-Authenticate: Basic realm="tulk"' in head and "Content-Length: 0" in head
    assert data_files(confdir) == before


def test_upload_then_download_with_etag(server, ca_file, confdir):
    make_project(server, ca_file)
    blob = os.urandom(3 << 20)
    status, body, _ = curl(server, ca_file, "PUT", "/api/data/p/ch0/z0/y0.x0.webm", data=blob, user="p:" + PW)
    assert (status, body) == (200, b"ok")
    assert (confdir / "DATA" / "p" / "ch0" / "z0" / "y0.x0.webm").read_bytes() == blob
    status, body, head = curl(server, ca_file, "GET", "/api/data/p/ch0/z0/y0.x0.webm")
    assert status == 200 and body == blob
    etag = re.search(r"ETag: (\S+)", head).group(1)
    assert curl(server, ca_file, "GET", "/api/data/p/ch0/z0/y0.x0.webm", fields=[("If-None-Match", etag)])[0] == 304
    assert os.listdir(confdir / "DATA" / ".incoming") == []


@pytest.mark.parametrize("path", ["p/../accounts", "p/.incoming/x", "p/a//b", "../x/y", "p/.hidden"])
@pytest.mark.parametrize("method", ["GET", "PUT"])
def test_paths_outside_the_data_are_refused(server, ca_file, confdir, method, path):
    make_project(server, ca_file)
    before = data_files(confdir)
    status, _, _ = curl(server, ca_file, method, "/api/data/" + path, data=b"z" if method == "PUT" else None,
                        user="p:" + PW)
    assert status in (400, 401)
    assert data_files(confdir) == before


def test_missing_file_of_unknown_project_is_404(server, ca_file):
    assert curl(server, ca_file, "GET", "/api/data/nope/a.webm")[0] == 404


def test_killed_during_upload_keeps_the_old_file(confdir, ca_file):
    write_tables(confdir)
    with listening_server(confdir) as s:
        make_project(s, ca_file)
        assert curl(s, ca_file, "PUT", "/api/data/p/a.webm", data=b"old", user="p:" + PW)[1] == b"ok"
        big = confdir.parent / "big"
        big.write_bytes(os.urandom(16 << 20))
        up = subprocess.Popen(["curl", "-sS", "--cacert", ca_file, "-u", "p:" + PW, "-T", str(big), "--limit-rate",
                               "4M", "https://localhost:%d/api/data/p/a.webm" % s.port],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        s.proc.kill()
        s.proc.wait()
        up.wait(TIMEOUT)
    assert (confdir / "DATA" / "p" / "a.webm").read_bytes() == b"old"


# The pending relay.

def parked_get(server, ca_file, target):
    return subprocess.Popen(["curl", "-sS", "--cacert", ca_file, "-D", "-", "https://localhost:%d%s" % (server.port,
                            target)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_pending(server, ca_file, text, n=0):
    for _ in range(100):
        got = pending(server, ca_file, n)
        if got == text:
            return
        time.sleep(0.05)
    assert got == text


def test_parked_gets_are_answered_by_the_upload(server, ca_file):
    make_project(server, ca_file)
    gets = [parked_get(server, ca_file, "/api/data/p/late.webm") for _ in range(3)]
    wait_pending(server, ca_file, "1:late.webm\n")
    assert all(g.poll() is None for g in gets)
    assert curl(server, ca_file, "PUT", "/api/data/p/late.webm", data=b"cube", user="p:" + PW)[1] == b"ok"
    for g in gets:
        out, _ = g.communicate(timeout=TIMEOUT)
        assert out.startswith(b"HTTP/1.1 200") and out.endswith(b"\r\n\r\ncube")
    assert pending(server, ca_file, 0) == "1:late.webm\n"  # until acknowledged
    assert pending(server, ca_file, 1) == ""
    assert pending(server, ca_file, 0) == ""


def test_parked_gets_outlive_the_idle_time(confdir, ca_file):
    write_tables(confdir)
    with listening_server(confdir, env=base_env(TULK_DEBUG="1", TULK_HTTP_IDLE_TIMEOUT="1")) as s:
        make_project(s, ca_file)
        get = parked_get(s, ca_file, "/api/data/p/slow.webm")
        wait_pending(s, ca_file, "1:slow.webm\n")
        time.sleep(2.5)
        assert get.poll() is None
        assert curl(s, ca_file, "PUT", "/api/data/p/slow.webm", data=b"late", user="p:" + PW)[1] == b"ok"
        out, _ = get.communicate(timeout=TIMEOUT)
        assert out.endswith(b"\r\n\r\nlate")


def test_wishes_only_for_missing_files(server, ca_file):
    make_project(server, ca_file)
    curl(server, ca_file, "PUT", "/api/data/p/ch0/z0/y0.x0.webm", data=b"have", user="p:" + PW)
    curl(server, ca_file, "PUT", "/api/data/p/ch0/z1/have.webm", data=b"have", user="p:" + PW)
    base = "/api/data/p/ch0/z0/y0.x0.webm"
    hints = [("TulkWillGet", "y0.x1.webm"), ("TulkWillGet", "../z1/y0.x0.webm"), ("TulkWillGet", "../z1/have.webm"),
             ("TulkWillGet", "/api/data/p/abs.webm"), ("TulkWillGet", "/api/data/nope/abs.webm"),
             ("TulkWillGet", "/api/data/p/../x"), ("tulkwillget", "lower.webm"), ("TULKWILLGET", "upper.webm")]
    status, body, _ = curl(server, ca_file, "GET", base, fields=hints)
    assert (status, body) == (200, b"have")
    assert pending(server, ca_file) == "1:ch0/z0/y0.x1.webm\n2:ch0/z1/y0.x0.webm\n3:abs.webm\n"
    assert pending(server, ca_file, 2) == "3:abs.webm\n"
    assert pending(server, ca_file, 3) == ""


def test_pending_needs_the_credential(server, ca_file):
    make_project(server, ca_file)
    assert curl(server, ca_file, "GET", "/api/pending/p")[0] == 401
    assert curl(server, ca_file, "GET", "/api/pending/p", user="p:bad-pw")[0] == 401
    assert curl(server, ca_file, "GET", "/api/pending/p", user="p:" + PW)[:2] == (200, b"")


def test_stop_answers_parked_gets(server, ca_file):
    make_project(server, ca_file)
    get = parked_get(server, ca_file, "/api/data/p/never.webm")
    wait_pending(server, ca_file, "1:never.webm\n")
    started = time.monotonic()
    server.signal(signal.SIGINT)
    out, _ = get.communicate(timeout=TIMEOUT)
    status, err = server.wait()
    assert out.startswith(b"HTTP/1.1 503") and b"Retry-After: 5" in out
    assert status == 0, err
    assert time.monotonic() - started < 3


# Statistics.

def test_stats_rank_and_progress(server, ca_file):
    time.sleep(0.2)  # the repository of "old" loads on the pool
    status, body, head = curl(server, ca_file, "GET", "/api/stats/old")
    assert status == 200 and "Content-Type: application/json" in head
    assert gzip.decompress(body) == b"Stats: [0, 0)\n"
    assert gzip.decompress(curl(server, ca_file, "GET", "/api/stats/old/100000")[1]) == b"Stats: [100000, 0)\n"
    assert curl(server, ca_file, "GET", "/api/stats/nope")[0] == 500
    assert curl(server, ca_file, "GET", "/api/stats/old/x")[0] == 500
    assert curl(server, ca_file, "GET", "/api/proofread-stats/old/0/0")[0] == 200
    for name in ("rank", "progress", "rank/anything"):
        status, body, _ = curl(server, ca_file, "GET", "/api/" + name)
        assert status == 200
        subprocess.run([sys.executable, "-m", "json.tool"], input=body, check=True, capture_output=True)
    first = json.loads(curl(server, ca_file, "GET", "/api/progress")[1])
    assert [g["g"] for g in first["stats"]] == ["old"] and first["stats"][0]["c"] == 0
    assert curl(server, ca_file, "POST", "/api/rank", data=b"x")[0] == 500
