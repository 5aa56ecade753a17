"""HTTPS connections on the network threads: documents are answered on the
connection's thread, the site root and the API on the main loop. Answers
come back in request order, each to its own request, whether the server
has network threads or serves everything on its main loop."""

import base64
import signal
import socket
import threading

import pytest

from conftest import TIMEOUT, base_env, listening_server, write_tables
from http_client import exchange, https, request

DOC = b"d" * 4096
PW = "secret-pw"


@pytest.fixture(params=["0", "3"], ids=["main-loop-only", "three-network-threads"])
def server(request, confdir, tmp_path):
    docroot = tmp_path / "docroot"
    docroot.mkdir()
    (docroot / "doc.txt").write_bytes(DOC)
    write_tables(confdir)
    env = base_env(TULK_DEBUG="1", TULK_DOCROOT=str(docroot), TULK_NET_THREADS=request.param,
                   TULK_HTTP_PARK_TIMEOUT="2")
    with listening_server(confdir, env=env) as s:
        yield s


def basic(user, password):
    return ("Authorization", "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode())


# Each request with what its answer must be: status and, for the
# documents, the exact body.
MIXED = [
    ("GET", "/doc.txt", 200, DOC),
    ("GET", "/", 302, None),
    ("GET", "/api/nosuch", 500, None),
    ("HEAD", "/doc.txt", 200, b""),
    ("GET", "/missing.txt", 404, None),
    ("GET", "/api/nosuch/deeper", 500, None),
]


def check(r, status, body, what):
    assert r.status == status, what
    if body is not None:
        assert r.body == body, what


def test_many_connections_mixing_documents_and_api(server, ca_file):
    root = exchange(server.port, ca_file, "GET", "/")
    failures = []

    def client(n):
        try:
            with https(server.port, ca_file) as c:
                for _ in range(10):
                    for method, target, status, body in MIXED:
                        c.send(request(method, target))
                        r = c.response(head=method == "HEAD")
                        check(r, status, body, (n, target))
                        if target == "/":
                            assert r.field("Location") == root.field("Location")
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append("client %d: %r" % (n, e))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not failures


def test_pipelined_api_and_documents_answer_in_order(server, ca_file):
    with https(server.port, ca_file) as c:
        c.send(b"".join(request(method, target) for method, target, _, _ in MIXED * 3))
        for method, target, status, body in MIXED * 3:
            check(c.response(head=method == "HEAD"), status, body, target)
        c.send(request("GET", "/doc.txt"))
        check(c.response(), 200, DOC, "after the pipeline")


def wait_pending(server, ca_file, text):
    for _ in range(100):
        p = exchange(server.port, ca_file, "GET", "/api/pending/p/0", fields=[basic("p", PW)])
        if p.body == text:
            return
    assert p.body == text


def test_expired_park_is_forgotten_and_the_next_one_answered(server, ca_file):
    r = exchange(server.port, ca_file, "PUT", "/api/catalog/p/" + PW, body=b"catalog text\n")
    assert r.status == 200, r.body
    with https(server.port, ca_file) as c:
        c.send(request("GET", "/api/data/p/late.webm"))
        r = c.response()
        assert r.status == 503 and r.field("Retry-After") == "5"
        assert c.closed()
    with https(server.port, ca_file) as c:
        c.send(request("GET", "/api/data/p/late.webm"))
        wait_pending(server, ca_file, b"1:late.webm\n")
        up = exchange(server.port, ca_file, "PUT", "/api/data/p/late.webm", body=b"cube", fields=[basic("p", PW)])
        assert (up.status, up.body) == (200, b"ok")
        check(c.response(), 200, b"cube", "the parked request")
        c.send(request("GET", "/doc.txt"))
        check(c.response(), 200, DOC, "the next request")


def test_stop_waits_for_answers_on_every_thread(server, ca_file):
    r = exchange(server.port, ca_file, "PUT", "/api/catalog/p/" + PW, body=b"catalog text\n")
    assert r.status == 200, r.body
    with https(server.port, ca_file) as idle, https(server.port, ca_file) as parked:
        idle.send(request("GET", "/doc.txt"))
        check(idle.response(), 200, DOC, "before the stop")
        parked.send(request("GET", "/api/data/p/never.webm"))
        wait_pending(server, ca_file, b"1:never.webm\n")
        server.signal(signal.SIGINT)
        assert idle.closed()
        r = parked.response()
        assert r.status == 503
        assert parked.closed()
    status, err = server.wait()
    assert status == 0, err
