"""tulk-vovoro's web side against requests made to hurt it: credentials
that are all padding, parked downloads whose clients leave, parked
downloads that wait too long, peers that keep a closed connection half
open during a stop, uploads refused with their body still coming,
numbers beyond their range in tier and stage changes, paths with an
empty segment, and uploads cut by a crash."""

import base64
import fcntl
import json
import os
import resource
import signal
import socket
import struct
import time

import pytest

from conftest import TIMEOUT, base_env, listening_server, write_tables
from http_client import exchange, https, plain, request
from server_http_api_test import login, post

PW = "secret-pw"
CREDENTIAL = "Basic " + base64.b64encode(("p:" + PW).encode()).decode()
ACCOUNTS = [("root", 0, "rootpw", "R"), ("cid", 10, "cidpw", "Cid")]


def start(confdir, ca_file, **env):
    """A server with the project p (its upload password PW) and the
    project old; env: settings of the environment."""
    write_tables(confdir, ACCOUNTS, [("old", 1, "old one")])
    srv = listening_server(confdir, env=base_env(TULK_DEBUG="1", **env))
    with https(srv.port, ca_file) as c:
        c.send(request("PUT", "/api/catalog/p/" + PW, body=b"catalog\n"))
        assert c.response().status == 200
    return srv


@pytest.fixture
def server(confdir, ca_file):
    with start(confdir, ca_file) as srv:
        yield srv
        status, err = srv.stop()
        assert status == 0, err


def open_fds(server):
    return len(os.listdir("/proc/%d/fd" % server.proc.pid))


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while not predicate():
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def pending(server, ca_file):
    r = exchange(server.port, ca_file, "GET", "/api/pending/p", fields=[("Authorization", CREDENTIAL)])
    assert r.status == 200, r.body
    return r.body.decode()


def serves_the_next_client(server, ca_file):
    assert server.proc.poll() is None, "".join(server.lines[-5:])
    return exchange(server.port, ca_file, "GET", "/api/catalog/p/x").body == b"catalog\n"


def unanswered(conn, seconds=0.5):
    """True when the server has sent nothing and kept the connection for
    that long."""
    conn.sock.settimeout(seconds)
    try:
        conn.sock.recv(1)
        return False
    except socket.timeout:
        return True
    finally:
        conn.sock.settimeout(TIMEOUT)


def raise_descriptor_limit(wanted):
    """Raises the soft limit for this process and the servers it starts;
    whether it reaches wanted."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= wanted:
        return True
    top = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (top, hard))
    return top >= wanted


# Before any server starts: 1,100 clients and their server connections.
ROOM_FOR_CLIENTS = raise_descriptor_limit(4096)


# ----- credentials that are all padding


@pytest.mark.parametrize("code", ["=", "==", "====", "A===", "AA==", "AAA=" * 2 + "====", "A=AA", "QQ==QQ=="])
@pytest.mark.parametrize("method, target", [("PUT", "/api/data/p/a.webm"), ("GET", "/api/pending/p")])
def test_malformed_basic_credentials_are_refused(server, ca_file, confdir, code, method, target):
    with https(server.port, ca_file) as c:
        c.send(request(method, target, fields=[("Authorization", "Basic " + code)],
                       body=b"cube" if method == "PUT" else b""))
        r = c.response()
    assert r.status == 401 and r.field("WWW-Authenticate") == 'Basic realm="tulk"'
    assert not (confdir / "DATA" / "p" / "a.webm").exists()
    assert serves_the_next_client(server, ca_file)


# ----- parked downloads whose clients leave


def close_hard(sock):
    """Closes with a reset instead of the orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.mark.parametrize("leave", [lambda c: c.sock.close(), lambda c: close_hard(c.sock)], ids=["close", "reset"])
def test_parked_gets_closed_by_their_clients_free_their_descriptors(server, ca_file, leave):
    if not ROOM_FOR_CLIENTS:
        pytest.skip("descriptor limit below 4096")
    start_fds = open_fds(server)
    clients = []
    for i in range(1100):
        c = https(server.port, ca_file)
        c.send(request("GET", "/api/data/p/missing%d.webm" % (i % 10)))
        clients.append(c)
        # Connections are served on several threads: the first wish of each
        # file is awaited, so that the list's order is the order sent.
        if i < 10:
            assert wait_for(lambda: "missing%d.webm" % i in pending(server, ca_file), 5)
    parked = open_fds(server)
    for c in clients:
        leave(c)
    back = wait_for(lambda: open_fds(server) <= start_fds, 5)
    print("descriptors: %d at the start, %d with 1,100 GETs parked, %d after their clients left"
          % (start_fds, parked, open_fds(server)))
    assert back, "%d descriptors, %d at the start" % (open_fds(server), start_fds)
    # The files stay wished for, each once.
    assert pending(server, ca_file) == "".join("%d:missing%d.webm\n" % (i + 1, i) for i in range(10))
    # The next viewer's GET parks as usual and gets its file.
    with https(server.port, ca_file) as viewer:
        viewer.send(request("GET", "/api/data/p/missing3.webm"))
        assert unanswered(viewer)
        r = exchange(server.port, ca_file, "PUT", "/api/data/p/missing3.webm", fields=[("Authorization", CREDENTIAL)],
                     body=b"cube")
        assert (r.status, r.body) == (200, b"ok")
        got = viewer.response()
        assert (got.status, got.body) == (200, b"cube")


@pytest.mark.parametrize("together", [True, False], ids=["in-one-burst", "while-parked"])
def test_a_request_behind_a_parked_one_is_answered_after_it(server, ca_file, together):
    with https(server.port, ca_file) as c:
        first = request("GET", "/api/data/p/later.webm")
        second = request("GET", "/api/catalog/p/x")
        if together:
            c.send(first + second)
        else:
            c.send(first)
            assert wait_for(lambda: pending(server, ca_file) == "1:later.webm\n", 5)
            c.send(second)
        assert unanswered(c)
        r = exchange(server.port, ca_file, "PUT", "/api/data/p/later.webm", fields=[("Authorization", CREDENTIAL)],
                     body=b"cube")
        assert r.status == 200
        assert [(a.status, a.body) for a in (c.response(), c.response())] == [(200, b"cube"), (200, b"catalog\n")]
        c.send(request("GET", "/api/catalog/p/x"))  # the connection goes on
        assert c.response().body == b"catalog\n"


def test_parked_get_waits_only_so_long(confdir, ca_file):
    with start(confdir, ca_file, TULK_HTTP_PARK_TIMEOUT="1") as srv:
        with https(srv.port, ca_file) as c:
            c.send(request("GET", "/api/data/p/late.webm"))
            began = time.monotonic()
            r = c.response()
            waited = time.monotonic() - began
            assert c.closed()
        assert r.status == 503 and r.field("Retry-After") == "5"
        assert 0.8 <= waited < 5, waited
        # The wish stays on the list; the slot is free again.
        assert pending(srv, ca_file) == "1:late.webm\n"
        with https(srv.port, ca_file) as again:
            again.send(request("GET", "/api/data/p/late.webm"))
            assert unanswered(again)
        status, err = srv.stop()
    assert status == 0, err


# ----- a stop with peers that keep a closed connection half open


def redirected_peer(srv, ca_file):
    c = plain(srv.port)
    c.send(request("GET", "/"))
    assert c.response().status == 301
    return c


def idle_closed_peer(srv, ca_file):
    c = https(srv.port, ca_file)
    c.send(request("GET", "/api/catalog/p/x"))
    assert c.response().status == 200
    assert c.closed(5)  # the idle time has passed; our end stays open
    return c


def refused_upload_peer(srv, ca_file):
    c = https(srv.port, ca_file)
    head = request("PUT", "/api/data/p/a.webm", fields=[("Content-Length", str(64 << 20))])
    c.send(head + b"z" * (256 << 10))
    assert c.response().status == 401
    return c  # the rest of the body never comes


@pytest.mark.parametrize("peer", [redirected_peer, idle_closed_peer, refused_upload_peer])
def test_stop_drops_connections_closed_on_our_side(confdir, ca_file, peer):
    with start(confdir, ca_file, TULK_HTTP_IDLE_TIMEOUT="1") as srv:
        c = peer(srv, ca_file)
        began = time.monotonic()
        srv.signal(signal.SIGINT)
        status, err = srv.wait()
        stopped = time.monotonic() - began
        c.sock.close()
    print("%s: stopped in %.2f s" % (peer.__name__, stopped))
    assert status == 0, err
    assert stopped < 2, stopped


# ----- uploads refused while their body comes


@pytest.mark.parametrize("auth", [None, "Basic " + base64.b64encode(b"p:wrong").decode(), "Basic ===="])
def test_refused_upload_is_answered_before_the_close(server, ca_file, confdir, auth):
    fields = [("Authorization", auth)] if auth else []
    with https(server.port, ca_file) as c:
        # Sent whole before anything is read, as a client that does not
        # wait for "100 Continue" does: the server reads on after its answer.
        c.send(request("PUT", "/api/data/p/big.webm", fields=fields, body=os.urandom(3 << 20)))
        r = c.response()
        assert r.status == 401 and r.field("WWW-Authenticate") == 'Basic realm="tulk"'
        assert r.field("Connection") == "close"
        assert c.closed()
    assert not (confdir / "DATA" / "p" / "big.webm").exists()
    assert serves_the_next_client(server, ca_file)


# ----- numbers beyond their range


@pytest.mark.parametrize("body", ["p:4294967296\n", "p:4294967300\n", "p:18446744073709551616\n", "p:5\n", "p:-1\n",
                                  "old:1\np:99999999999999999999\n"])
def test_stage_numbers_beyond_the_stages_are_refused(server, ca_file, confdir, body):
    root = login(server, ca_file, "root", "rootpw")
    assert post(server, ca_file, "chstage", body, root).status == 500
    assert post(server, ca_file, "chstage", "p:4\n", root).body == b"ok"
    server.stop()
    assert "p:4:" in (confdir / "projects").read_text()
    assert "old:1:" in (confdir / "projects").read_text()


@pytest.mark.parametrize("tier", ["5", "9", "11", "98", "100", "4294967295", "4294967296", "4294967299", "-1"])
def test_tiers_no_rule_defines_are_refused(server, ca_file, tier):
    root = login(server, ca_file, "root", "rootpw")
    assert post(server, ca_file, "chtier", "cid:%s\n" % tier, root).status == 500
    assert json.loads(post(server, ca_file, "login", "cid:cidpw").body)["tier"] == "10"
    for defined in ("4", "99", "3"):
        assert post(server, ca_file, "chtier", "cid:%s\n" % defined, root).body == b"ok"
    assert json.loads(post(server, ca_file, "login", "cid:cidpw").body)["tier"] == "3"


# ----- paths with an empty segment


@pytest.mark.parametrize("target", ["/api/data/p//x", "/api/data/p//", "/api/data/p///x", "/api/data//x"])
@pytest.mark.parametrize("method", ["GET", "PUT"])
def test_empty_path_segments_are_bad_requests(server, ca_file, target, method):
    fields = [("Authorization", CREDENTIAL)] if method == "PUT" else []
    r = exchange(server.port, ca_file, method, target, fields=fields, body=b"z" if method == "PUT" else b"")
    assert r.status == 400


# ----- uploads cut by a crash


def test_cut_uploads_are_removed_at_start(confdir, ca_file):
    write_tables(confdir)
    incoming = confdir / "DATA" / ".incoming"
    incoming.mkdir(parents=True)
    for name in ("upload-Ab12Cd", "upload-x", "upload-held"):
        (incoming / name).write_bytes(b"half a cube")
    (confdir / "DATA" / "keep.catalog").write_bytes(b"kept\n")
    with open(incoming / "upload-held", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # being written by another server on the same folder
        with listening_server(confdir) as srv:
            assert os.listdir(incoming) == ["upload-held"]
            assert (confdir / "DATA" / "keep.catalog").read_bytes() == b"kept\n"
            status, err = srv.stop()
    assert status == 0, err
