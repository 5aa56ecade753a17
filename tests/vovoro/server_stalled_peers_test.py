"""tulk-vovoro against peers that stop half-way: hundreds of connections
held at every stage before a request is whole (no TLS yet, a ClientHello or
a TLS record cut short, a protocol line or an HTTP header cut), and a
client that pipelines requests and never reads its answers. Meanwhile a
valid client is served; once the peers go, nothing of theirs stays open,
and the reader that never reads costs no more memory than its one answer
in flight."""

import os
import socket
import time

import pytest

from conftest import base_env, listening_server, write_tables
from raw_tls import RawTls
from server_robustness_test import memory, open_fds, sanitized, wait_for
from server_session_test import wait_loaded
from tulk_client import Client

ACCOUNTS = [("ann", 2, "annpw", "Ann"), ("mut", 2, "mutpw", "Mut")]
PEERS = 200
LOGIN = b"LOGIN mut:mutpw\n\xcc\x00\x00SELECT brain\n\xcc\x00\x00"
MiB = 1 << 20


@pytest.fixture
def server(confdir, ca_file):
    write_tables(confdir, ACCOUNTS, [("brain", 1, "B")])
    (confdir / "DATA" / "brain.catalog").write_bytes(b"catalog\n" * 500)
    (confdir / "STATE" / "mut@brain.tmp").write_bytes(os.urandom(MiB))
    with listening_server(confdir, env=base_env(TULK_DEBUG="1")) as srv:
        wait_loaded(srv, ca_file, "ann", "annpw", "brain")
        yield srv
        status, err = srv.stop()
        assert status == 0, err[-3000:]


def served(server, ca_file):
    with Client(server.port, ca_file) as c:
        assert c.request("LOGIN ann:annpw").tag == "OK"
        assert c.request("SELECT brain").tag == "OK"
        r = c.request("GET.CATALOG")
        assert (r.tag, r.body) == ("OK", b"catalog\n" * 500)


def quiet_fds(server):
    """The server's descriptors once those of connections that just ended
    are closed."""
    last = open_fds(server)
    while True:
        time.sleep(0.3)
        now = open_fds(server)
        if now == last:
            return now
        last = now


def tcp(port, source):
    return socket.create_connection(("127.0.0.1", port), source_address=(source, 0))


def cut_hello(port, source):
    s = tcp(port, source)
    s.sendall(b"\x16\x03\x01\x02\x00\x01")  # a ClientHello record of 512 bytes, 1 of them sent
    return s


def cut_record(port, source, ca_file):
    t = RawTls(port, ca_file, source=source)
    record = t.records(LOGIN)
    t.send_raw(record[:len(record) // 2])
    return t


def cut_line(port, source, ca_file):
    t = RawTls(port, ca_file, source=source)
    t.send(LOGIN + b"GET.CATA")
    return t


def cut_http_header(port, source, ca_file):
    t = RawTls(port, ca_file, alpn=("http/1.1",), source=source)
    t.send(b"GET /api/rank HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
    return t


STALLS = {
    "no TLS yet": lambda port, source, ca: tcp(port, source),
    "ClientHello cut": lambda port, source, ca: cut_hello(port, source),
    "TLS record cut": cut_record,
    "protocol line cut": cut_line,
    "HTTP header cut": cut_http_header,
}


@pytest.mark.parametrize("stall", sorted(STALLS))
def test_stalled_peers_hold_up_nobody_and_leave_nothing_open(server, ca_file, stall):
    served(server, ca_file)
    before = quiet_fds(server)
    peers = [STALLS[stall](server.port, "127.0.8.%d" % (1 + i % 250), ca_file) for i in range(PEERS)]
    served(server, ca_file)
    # Each stalled peer holds its descriptor, and no more than that.
    assert wait_for(lambda: open_fds(server) >= before + PEERS, 20), (open_fds(server), before)
    assert open_fds(server) <= before + PEERS + 5
    for p in peers:
        p.close()
    assert wait_for(lambda: open_fds(server) <= before, 20), (open_fds(server), before, "".join(server.lines[-40:]))
    served(server, ca_file)


@pytest.mark.parametrize("request_line", [b"GET.STATE", b"GET.CATALOG", b"GET.MODEL", b"GET.COMMIT 0"])
def test_a_client_that_never_reads_its_answers_costs_one_answer(server, ca_file, request_line):
    _, peak_before = memory(server)
    t = RawTls(server.port, ca_file)
    t.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    t.send(LOGIN)
    t.sock.settimeout(1)
    sent = 0
    requests = (request_line + b"\n\xcc\x00\x00") * 1000
    try:
        while sent < 2000:  # until the server stops taking them, up to 2000000 requests
            t.sock.sendall(t.records(requests))
            sent += 1
    except socket.timeout:
        pass  # the server takes no more until the answers are read
    served(server, ca_file)
    _, peak = memory(server)
    t.close()
    print("%s: %d000 requests sent unread, peak resident +%.1f MB" % (request_line.decode(), sent,
                                                                     (peak - peak_before) / 1e6))
    assert peak - peak_before < 30 * MiB or sanitized(server)
    served(server, ca_file)
