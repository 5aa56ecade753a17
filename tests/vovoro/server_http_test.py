"""The server's web side over HTTPS and plain HTTP: the redirect to HTTPS,
error pages, documents with entity tags and content types, keep-alive,
pipelining, HEAD, limits, time-outs and the graceful stop."""

import os
import signal
import subprocess
import time

import pytest

from conftest import TIMEOUT, base_env, listening_server
from http_client import exchange, https, plain, request

SERVER = "Tulk/1.1.0.11"


def page(code, reason):
    return ('<!DOCTYPE html>\n<html>\n<head>\n<link rel="icon" href="favicon.png" type="image/png">\n'
            '<meta charset="UTF-8">\n<title>%d %s</title>\n</head><body>\n<h1>%s</h1>\n</body>\n</html>\n'
            % (code, reason, reason)).encode()


PAGES = {400: page(400, "Bad Request"), 404: page(404, "Not Found"), 500: page(500, "Internal Server Error")}


def test_page_lengths_are_those_of_the_template():
    assert [len(PAGES[c]) for c in (400, 404, 500)] == [189, 185, 209]


@pytest.fixture
def docroot(tmp_path):
    d = tmp_path / "docroot"
    (d / "dir").mkdir(parents=True)
    (d / "dir" / "index.html").write_text("<p>dir</p>\n")
    (d / "doc.txt").write_bytes(b"x" * 4096)
    (d / "login.html").write_text("<p>login</p>\n")
    (d / "big.bin").write_bytes(os.urandom(300001))
    for name in ("a.PNG", "b.woff2", "c.css", "d.js", "e.json", "f.jpeg", "g.svgz", "noext", "h.ico"):
        (d / name).write_bytes(b"data")
    (d / "v.1").mkdir()
    (d / "v.1" / "plain").write_bytes(b"data")
    os.mkfifo(d / "fifo")
    os.symlink("/dev/null", d / "device")
    return d


@pytest.fixture
def server(confdir, docroot):
    with listening_server(confdir, env=base_env(TULK_DEBUG="1", TULK_DOCROOT=str(docroot))) as s:
        yield s


def fetch(server, ca_file, method, target, **kw):
    return exchange(server.port, ca_file, method, target, **kw)


# Plain HTTP.

def test_plain_http_is_sent_to_https_and_closed(server):
    with plain(server.port) as c:
        c.send(b"GET /doc.txt?q=1 HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % server.port)
        r = c.response()
        assert r.status == 301
        assert r.names() == ["Server", "Location", "Content-Length"]
        assert r.field("Location") == "https://localhost:%d/" % server.port
        assert r.field("Content-Length") == "0" and r.body == b""
        assert c.closed()


def test_plain_http_without_host_field(server):
    with plain(server.port) as c:
        c.send(b"GET / HTTP/1.0\r\n\r\n")
        r = c.response()
        assert r.status == 301 and r.field("Location") == "https:///"
        assert r.field("Connection") is None
        assert c.closed()


def test_plain_http_with_a_body_over_the_limit_gets_no_answer(server):
    with plain(server.port) as c:
        c.send(b"PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % (2 << 20))
        try:
            c.send(b"y" * (2 << 20))
        except OSError:
            pass
        assert c.closed()


def test_curl_follows_the_redirect(server, ca_file):
    # 301 to the HTTPS root, 302 to the login page.
    p = subprocess.run(["curl", "-sS", "-L", "--cacert", ca_file, "-o", "/dev/null", "-w", "%{http_code} %{url_effective}",
                        "http://localhost:%d/doc.txt" % server.port], capture_output=True, text=True, timeout=TIMEOUT)
    assert p.stdout == "200 https://localhost:%d/login.html" % server.port, p.stdout + p.stderr


# Error pages.

@pytest.mark.parametrize("method, target, code", [
    ("GET", "/missing.html", 404),
    ("GET", "/dir", 404),                 # a folder without "/"
    ("GET", "/fifo", 404),                # never opened for reading
    ("GET", "/device", 404),
    ("GET", "/doc.txt/x", 404),
    ("GET", "/?x", 404),                  # not the root: a document path
    ("GET", "/api", 404),
    ("GET", "/a..b", 400),
    ("GET", "/dir/../doc.txt", 400),
    ("POST", "/doc.txt", 400),
    ("PUT", "/doc.txt", 400),
    ("GET", "/api/", 500),
    ("GET", "/api/Login", 500),
    ("GET", "/api/rank?x=1", 500),
    ("GET", "/api/stats/p", 500),         # not served yet
    ("GET", "/api/login", 500),           # login takes POST only
])
def test_error_pages_are_exact(server, ca_file, method, target, code):
    r = fetch(server, ca_file, method, target)
    assert r.status == code
    assert r.names() == ["Server", "Content-Type", "Content-Length"]
    assert r.field("Server") == SERVER and r.field("Content-Type") == "text/html"
    assert r.body == PAGES[code]
    assert r.field("Content-Length") == str(len(PAGES[code]))


# Documents.

def test_document_answer_fields(server, ca_file, docroot):
    r = fetch(server, ca_file, "GET", "/doc.txt")
    assert r.status == 200 and r.body == b"x" * 4096
    assert r.names() == ["Server", "Content-Type", "Cache-Control", "ETag", "Content-Length"]
    assert r.field("Content-Type") == "text/plain" and r.field("Cache-Control") == "max-age=60"
    mtime_ms = os.stat(docroot / "doc.txt").st_mtime_ns // 1000000
    assert r.field("ETag") == '"%d"' % mtime_ms


def test_large_document_arrives_whole(server, ca_file, docroot):
    with https(server.port, ca_file) as c:
        c.send(request("GET", "/big.bin") + request("GET", "/doc.txt"))
        assert c.response().body == (docroot / "big.bin").read_bytes()
        assert c.response().body == b"x" * 4096


# Sizes at the edges of a TLS record (16 KiB), of the server's encryption
# batch (64 KiB) and of what it writes per turn (256 KiB).
EDGE_SIZES = [0, 1, 16383, 16385, 65535, 65537, 262143, 262145, 3 << 20]


def test_files_of_edge_sizes_arrive_whole_to_a_slow_reader(server, ca_file, docroot):
    files = {}
    for size in EDGE_SIZES:
        files[size] = os.urandom(size)
        (docroot / ("edge-%d.bin" % size)).write_bytes(files[size])
    with https(server.port, ca_file) as c:
        # All asked at once, then read in small pieces at first: the
        # server meets a full socket mid-answer.
        c.send(b"".join(request("GET", "/edge-%d.bin" % size) for size in EDGE_SIZES))
        for _ in range(20):
            time.sleep(0.01)
            c.data += c.sock.recv(4096)
        for size in EDGE_SIZES:
            r = c.response()
            assert r.status == 200 and int(r.field("Content-Length")) == size
            assert r.body == files[size], size


def test_folder_with_slash_serves_its_index(server, ca_file):
    r = fetch(server, ca_file, "GET", "/dir/")
    assert r.status == 200 and r.body == b"<p>dir</p>\n" and r.field("Content-Type") == "text/html"


def test_entity_tag_revalidation(server, ca_file, docroot):
    tag = fetch(server, ca_file, "GET", "/doc.txt").field("ETag")
    r = fetch(server, ca_file, "GET", "/doc.txt", fields=[("If-None-Match", tag)])
    assert r.status == 304 and r.body == b""
    assert r.names() == ["Server", "Content-Type", "Cache-Control", "ETag"]
    assert r.field("ETag") == tag
    assert fetch(server, ca_file, "GET", "/doc.txt", fields=[("If-None-Match", "W/" + tag)]).status == 200
    assert fetch(server, ca_file, "GET", "/doc.txt", fields=[("If-None-Match", tag + ", " + tag)]).status == 200
    st = os.stat(docroot / "doc.txt")
    os.utime(docroot / "doc.txt", ns=(st.st_atime_ns, st.st_mtime_ns + 5000000000))
    r = fetch(server, ca_file, "GET", "/doc.txt", fields=[("If-None-Match", tag)])
    assert r.status == 200 and r.field("ETag") != tag


@pytest.mark.parametrize("target, content_type", [
    ("/a.PNG", "image/png"),
    ("/b.woff2", "application/octet-stream"),
    ("/c.css", "text/css"),
    ("/d.js", "application/javascript"),
    ("/e.json", "application/json"),
    ("/f.jpeg", "image/jpeg"),
    ("/g.svgz", "image/svg+xml"),
    ("/h.ico", "application/octet-stream"),
    ("/noext", "application/octet-stream"),
    ("/v.1/plain", "application/octet-stream"),
])
def test_content_types(server, ca_file, target, content_type):
    r = fetch(server, ca_file, "GET", target)
    assert r.status == 200 and r.field("Content-Type") == content_type


def test_installed_docroot_has_the_pages(confdir, ca_file):
    with listening_server(confdir) as s:
        for name in ("login.html", "index.html", "admin.html", "locked.html"):
            r = exchange(s.port, ca_file, "GET", "/" + name)
            assert r.status == 200 and r.field("Content-Type") == "text/html", name
        r = exchange(s.port, ca_file, "GET", "/favicon.png")
        assert r.status == 200 and r.body.startswith(b"\x89PNG\r\n\x1a\n")


# One connection, many requests.

def test_head_then_get_in_order_on_one_connection(server, ca_file):
    with https(server.port, ca_file) as c:
        c.send(request("HEAD", "/doc.txt") + request("GET", "/doc.txt"))
        head = c.response(head=True)
        get = c.response()
        assert head.status == get.status == 200
        assert head.fields == get.fields and head.field("Content-Length") == "4096"
        assert head.body == b"" and get.body == b"x" * 4096
        c.send(request("HEAD", "/missing"))
        r = c.response(head=True)
        assert r.status == 404 and r.field("Content-Length") == "185"
        c.send(request("GET", "/dir/"))
        assert c.response().body == b"<p>dir</p>\n"  # nothing of a body came after the HEAD answers


def test_pipelined_requests_are_answered_in_order(server, ca_file):
    with https(server.port, ca_file) as c:
        c.send(request("GET", "/dir/") + request("GET", "/missing") + request("GET", "/"))
        assert [c.response().status for _ in range(3)] == [200, 404, 302]


def test_http_1_0_keep_alive(server, ca_file):
    with https(server.port, ca_file) as c:
        c.send(request("GET", "/missing", version="1.0", fields=[("Connection", "keep-alive")]))
        r = c.response()
        assert r.status == 404 and r.field("Connection") == "keep-alive"
        assert r.names() == ["Server", "Content-Type", "Connection", "Content-Length"]
        c.send(request("GET", "/", version="1.0", fields=[("Connection", "keep-alive")]))
        r = c.response()
        assert r.status == 302 and r.field("Connection") is None and r.field("Location") == "/login.html"
        assert c.closed()  # a 1.0 answer without keep-alive is the last


def test_connection_close_is_answered_and_ends(server, ca_file):
    with https(server.port, ca_file) as c:
        c.send(request("GET", "/doc.txt", fields=[("Connection", "close")]))
        r = c.response()
        assert r.status == 200 and r.field("Connection") == "close"
        assert c.closed()
    status, err = server.stop()
    assert status == 0
    assert "failed to write response" not in err and "error read http" not in err


@pytest.mark.parametrize("raw", [
    request("GET", "/doc.txt", fields=[("X-Long", "a" * 9000)]),
    request("POST", "/api/login", body=b"a" * ((1 << 20) + 1)),
    b"GET / HTTP/2.0\r\nHost: x\r\n\r\n",
    b"NOT A REQUEST\r\n\r\n",
], ids=["long header", "body over 1 MiB", "version 2.0", "not a request"])
def test_broken_limits_and_malformed_requests_get_no_answer(server, ca_file, raw):
    with https(server.port, ca_file) as c:
        try:
            c.send(raw)
        except OSError:
            pass
        assert c.closed()


def test_expect_continue_gets_the_interim_answer(server, ca_file):
    with https(server.port, ca_file) as c:
        c.send(b"POST /api/register HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
        interim = c.response()
        assert interim.status_line == "HTTP/1.1 100 Continue" and interim.fields == []
        c.send(b"a:b\n")
        r = c.response()
        assert r.status == 200 and r.body == b"Password too short. (>=3)"


# Time-outs and the graceful stop.

def timed_server(confdir, docroot, **times):
    env = base_env(TULK_DEBUG="1", TULK_DOCROOT=str(docroot), **times)
    return listening_server(confdir, env=env)


def test_idle_connection_closes_after_the_idle_time(confdir, docroot, ca_file):
    with timed_server(confdir, docroot, TULK_HTTP_IDLE_TIMEOUT="0.5") as s, https(s.port, ca_file) as c:
        c.send(request("GET", "/dir/"))
        assert c.response().status == 200
        start = time.monotonic()
        assert c.closed(timeout=5)
        assert 0.4 < time.monotonic() - start < 4


@pytest.mark.parametrize("times, partial", [
    ({"TULK_HTTP_HEADER_TIMEOUT": "0.5"}, b"GET /dir/ HTTP/1.1\r\nHost: x\r\n"),
    ({"TULK_HTTP_BODY_TIMEOUT": "0.5"}, b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"),
])
def test_stalled_request_ends_the_connection(confdir, docroot, ca_file, times, partial):
    with timed_server(confdir, docroot, **times) as s, https(s.port, ca_file) as c:
        c.send(partial)
        assert c.closed(timeout=5)


def test_reader_that_stops_reading_is_dropped(confdir, docroot, ca_file):
    with open(docroot / "huge.bin", "wb") as f:
        f.truncate(256 << 20)  # sparse: more than any socket buffer holds
    s = timed_server(confdir, docroot, TULK_HTTP_BODY_TIMEOUT="0.5")
    with s, https(s.port, ca_file) as c:
        c.send(request("GET", "/huge.bin"))
        deadline = time.monotonic() + 10
        while not any("failed to write response: timed out" in line for line in s.lines):
            assert time.monotonic() < deadline, "the stalled answer was not dropped"
            time.sleep(0.1)
        s.signal(signal.SIGINT)
        status, err = s.wait()
        assert status == 0, err


def test_interrupt_closes_idle_connections_at_once(confdir, docroot, ca_file):
    s = timed_server(confdir, docroot)
    with s, https(s.port, ca_file) as c:
        c.send(request("GET", "/dir/"))
        assert c.response().status == 200
        start = time.monotonic()
        s.signal(signal.SIGINT)
        status, err = s.wait()
        assert status == 0, err
        assert time.monotonic() - start < 3
        assert c.closed()


def test_interrupt_lets_a_request_in_hand_finish(confdir, docroot, ca_file):
    s = timed_server(confdir, docroot)
    with s, https(s.port, ca_file) as c:
        c.send(b"GET /dir/ HTTP/1.1\r\nHost: x\r\n")
        time.sleep(0.2)
        s.signal(signal.SIGINT)
        assert s.running_after(0.3)
        c.send(b"\r\n")
        r = c.response()
        assert r.status == 200 and r.body == b"<p>dir</p>\n"
        assert c.closed()
        status, err = s.wait()
        assert status == 0, err
