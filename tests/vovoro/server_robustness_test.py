"""tulk-vovoro against peers that misbehave on purpose: peers that go away
before their reply, request bodies far beyond what a request needs, floods
of wrong logins and timing probes for account names."""

import os
import select
import socket
import ssl
import statistics
import struct
import threading
import time

import pytest

from conftest import TIMEOUT, base_env, listening_server, write_tables
from server_session_test import wait_loaded
from tulk_client import Client, tls_connect

ACCOUNTS = [("root", 0, "rootpw", "R"), ("ann", 2, "annpw", "Ann")]
# One account each, so that no session supersedes another's selection.
WORKERS = ["w%d" % i for i in range(8)]
ACCOUNTS += [(w, 2, w + "pw", w) for w in WORKERS]
# Accounts to refuse a few times each, below the login throttle's line.
TARGETS = ["t%d" % i for i in range(50)]
ACCOUNTS += [(t, 2, t + "pw", t) for t in TARGETS]
MiB = 1 << 20


def open_fds(server):
    return len(os.listdir("/proc/%d/fd" % server.proc.pid))


def memory(server):
    """(resident, peak resident) of the server, in bytes."""
    fields = {}
    with open("/proc/%d/status" % server.proc.pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) * 1024, int(fields["VmHWM"][0]) * 1024


def sanitized(server):
    """True for a server built with AddressSanitizer, whose quarantine keeps
    freed memory resident, or ThreadSanitizer, whose shadow of the touched
    memory is resident too: memory figures then say nothing."""
    with open("/proc/%d/maps" % server.proc.pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def session_ends(server):
    """How many protocol sessions have ended (debug lines)."""
    return sum(1 for line in list(server.lines) if "]: recv err: " in line)


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while not predicate():
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


def start(confdir, ca_file, **env):
    write_tables(confdir, ACCOUNTS, [("brain", 1, "B")])
    (confdir / "DATA" / "brain.catalog").write_bytes(b"catalog\n" * 20)
    srv = listening_server(confdir, env=base_env(TULK_DEBUG="1", **env))
    wait_loaded(srv, ca_file, "root", "rootpw", "brain")
    return srv


@pytest.fixture
def server(confdir, ca_file):
    with start(confdir, ca_file) as srv:
        yield srv
        status, err = srv.stop()
        assert status == 0, err


def session(server, ca_file, user="ann"):
    c = Client(server.port, ca_file)
    assert c.request("LOGIN %s:%spw" % (user, user)).tag == "OK"
    assert c.request("SELECT brain").tag == "OK"
    return c


def stream_until_refused(c, line, total, chunk=16384):
    """Sends line with a streamed body announced as total bytes, chunk by
    chunk, until the server answers (or has closed); the reply."""
    c.sock.sendall(line.encode() + b"\n\x99\x00\x00" + struct.pack(">HQ", 1, total))
    piece = bytes([0x80, 0, 0]) + struct.pack(">H", chunk) + b"z" * chunk
    sent = 0
    try:
        while sent < total and not select.select([c.sock], [], [], 0)[0]:
            c.sock.sendall(piece)
            sent += chunk
    except (ConnectionError, ssl.SSLError):
        pass  # closed while we sent: the reply came before
    return c.read_reply(), sent


# ----- peers that leave before their reply


def leave_before_the_reply(port, ca_file, request):
    s = tls_connect(port, ca_file)
    s.sendall(request)
    s.close()


@pytest.mark.parametrize("request_bytes", [b"BOGUS\n\xcc\x00\x00", b"LOGIN nobody:x\n\xcc\x00\x00"])
def test_peers_that_close_before_the_reply_leave_nothing_open(server, ca_file, request_bytes):
    before = open_fds(server)
    ended = session_ends(server)
    for _ in range(300):
        leave_before_the_reply(server.port, ca_file, request_bytes)
    assert wait_for(lambda: open_fds(server) <= before, 5), "%d descriptors, %d before" % (open_fds(server), before)
    # Each session ended, so its connection state is freed as well.
    assert wait_for(lambda: session_ends(server) >= ended + 300, 5), session_ends(server) - ended
    with session(server, ca_file) as c:
        assert c.request("GET.CATALOG").tag == "OK"


def test_peers_that_close_inside_a_reply_body_leave_nothing_open(server, ca_file, confdir):
    (confdir / "STATE" / "ann@brain.tmp").write_bytes(os.urandom(4 * MiB))
    with session(server, ca_file):
        before = open_fds(server)  # the session's own descriptor counts
    before -= 1
    for _ in range(30):
        c = session(server, ca_file)
        c.send("GET.STATE")
        c.sock.recv(100)  # the reply has begun
        c.close()
    assert wait_for(lambda: open_fds(server) <= before, 5), "%d descriptors, %d before" % (open_fds(server), before)
    with session(server, ca_file) as c:
        assert len(c.request("GET.STATE").body) == 4 * MiB


# ----- request bodies


@pytest.mark.parametrize("line,total", [
    ("GET.COMMITS 5", 100 * 1000 * 1000),
    ("COMMIT 1025:0:0", 20 * MiB + 1),
    ("LOGIN ann:annpw", 100 * 1000 * 1000),
    ("SELECT brain", 100 * 1000 * 1000),
])
def test_bodies_beyond_their_limit_are_refused_without_being_kept(server, ca_file, line, total):
    _, peak_before = memory(server)
    with session(server, ca_file) as c:
        reply, sent = stream_until_refused(c, line, total)
        assert reply.line == "ERR File too large"
        assert c.closed_by_peer()
    if total >= 100 * 1000 * 1000:
        assert sent < total // 2  # the server stopped reading long before the end
    _, peak = memory(server)
    print("%s: %d bytes sent before the refusal, peak resident +%.1f MB" % (line, sent, (peak - peak_before) / 1e6))
    assert peak - peak_before < 100 * 1000 * 1000 or sanitized(server)
    with session(server, ca_file) as c:
        assert c.request("GET.CATALOG").tag == "OK"


def test_bodies_up_to_their_limit_are_taken(server, ca_file):
    with session(server, ca_file) as c:
        # Read and dropped: the session goes on.
        assert c.request("SELECT brain", body=b"s" * (64 * 1024)).tag == "OK"
        # Read whole; the model then refuses what does not decode.
        assert c.request("COMMIT 1025:0:0", body=b"\xff" * (16 * MiB)).line == "ERR failed to load delta"
        assert c.request("GET.COMMITS 5", body=b"\xff" * (64 * 1024)).line == "ERR bad history"


def test_bodies_in_flight_stay_within_the_budget(confdir, ca_file):
    budget = 40
    with start(confdir, ca_file, TULK_BODY_BUDGET=str(budget)) as srv:
        clients = [session(srv, ca_file, w) for w in WORKERS]
        _, peak_before = memory(srv)
        replies = [None] * len(clients)

        def commit(i):
            replies[i] = stream_until_refused(clients[i], "COMMIT 1025:0:0", 400 * 1000 * 1000)[0].line

        threads = [threading.Thread(target=commit, args=(i,)) for i in range(len(clients))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
        for c in clients:
            c.close()
        _, peak = memory(srv)
        quarantined = sanitized(srv)
        status, err = srv.stop()
    assert status == 0, err
    print("8 bodies of 400 MB, budget %d MiB: peak resident +%.1f MB; %s" % (budget, (peak - peak_before) / 1e6, replies))
    assert set(replies) <= {"ERR File too large", "ERR No buffer space available"}, replies
    assert "ERR No buffer space available" in replies  # 8 times 16 MiB do not fit
    assert peak - peak_before < (budget + 30) * MiB or quarantined


# ----- logins


def login_time(port, ca_file, line, source):
    """The reply time of a LOGIN on a fresh connection (no penalty yet)."""
    with Client(port, ca_file, source=source) as c:
        t = time.perf_counter()
        reply = c.request(line)
        elapsed = time.perf_counter() - t
    assert reply.line == "NO Authentication failure."
    return elapsed


def test_unknown_names_take_as_long_as_wrong_passwords(server, ca_file):
    # The hashing alone: every name and address stays below the login
    # throttle's line (4 refusals per account, 8 per address).
    unknown, known = [], []
    for i in range(200):
        source = "127.0.1.%d" % (1 + i // 4)
        unknown.append(login_time(server.port, ca_file, "LOGIN nobody%d:wrong" % i, source))
        known.append(login_time(server.port, ca_file, "LOGIN %s:wrong%d" % (TARGETS[i // 4], i), source))
    a, b = statistics.median(unknown), statistics.median(known)
    print("LOGIN median: unknown name %.3f ms, wrong password %.3f ms" % (a * 1000, b * 1000))
    assert abs(a - b) <= 0.25 * b


def test_refused_logins_slow_the_connection_down(server, ca_file):
    with Client(server.port, ca_file) as c:
        for _ in range(5):
            assert c.request("LOGIN ann:wrong").tag == "NO"
        t = time.perf_counter()
        assert c.request("LOGIN ann:wrong").tag == "NO"
        assert c.request("LOGIN ann:annpw").tag == "OK"
        assert time.perf_counter() - t >= 2.0
    with Client(server.port, ca_file) as c:  # another connection starts afresh
        t = time.perf_counter()
        assert c.request("LOGIN ann:annpw").tag == "OK"
        assert time.perf_counter() - t < 0.5


def test_a_flood_of_wrong_logins_does_not_slow_other_sessions(server, ca_file):
    # Each flood guesses a name of its own from an address of its own: the
    # login throttle holds back one name or address, not the hashing of
    # many.
    floods = [Client(server.port, ca_file, source="127.0.2.%d" % (1 + i)) for i in range(8)]
    replies = []

    def flood(c):
        try:
            for _ in range(20):
                replies.append(c.read_reply().tag)
        except (OSError, EOFError, ValueError):
            pass  # closed at the end of the measurement

    def catalog_time(c):
        t = time.perf_counter()
        assert c.request("GET.CATALOG").tag == "OK"
        return time.perf_counter() - t

    threads = [threading.Thread(target=flood, args=(c,)) for c in floods]
    with session(server, ca_file) as c:
        # The idle time of the same request on the same build (sanitizers,
        # a loaded machine) is the yardstick, not a fixed figure.
        idle = statistics.median([catalog_time(c) for _ in range(200)])
        for i, f in enumerate(floods):
            f.send_raw(b"LOGIN nobody%d:wrong\n\xcc\x00\x00" % i * 20)
        for t in threads:
            t.start()
        # At least 200 requests, and on until every flood has had its 5
        # hashed refusals.
        times = []
        deadline = time.time() + TIMEOUT
        while (len(times) < 200 or len(replies) < 8 * 5) and time.time() < deadline:
            times.append(catalog_time(c))
    for f in floods:
        f.close()
    for t in threads:
        t.join(TIMEOUT)
    median = statistics.median(times)
    print("GET.CATALOG median idle %.3f ms, under a login flood %.3f ms" % (idle * 1000, median * 1000))
    # A hashed refusal costs tens of milliseconds: waiting behind them would
    # multiply the median many times over.
    assert median < max(5 * idle, 0.002)
    assert len(replies) >= 8 * 5 and set(replies) == {"NO"}
