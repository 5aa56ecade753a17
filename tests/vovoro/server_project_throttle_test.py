"""Online guessing of project passwords against tulk-vovoro: refused HTTP
Basic credentials of data uploads and pending lists, and refused passwords
of catalog uploads to existing projects, slow down per project (a missing
one like an existing one) and per peer address, whatever the number of
connections, while right passwords, other projects and other addresses go
on at once.

The schedule is the login throttle's (per project; per address with 20 in
place of 5): the first 5 refusals are answered at once, then the next
attempt waits 250 ms, each further refusal doubling the wait up to 4 s; an
attempt whose turn is over 6 s away is answered 429, unchecked. Peers come
from addresses of 127.0.0.0/8 of their own, so that each test's address
rule is its own."""

import base64
import os
import re
import signal
import threading
import time

import pytest

from conftest import TIMEOUT, listening_server, password_hash, write_tables
from http_client import https, request

PROJECTS = {"p": "p-secret", "q": "q-secret"}
SECONDS = 2.5
# Generous: "at once" is a hash and a round trip, far below the waits.
AT_ONCE = 0.5
# An upload's answer waits for its file's fsync as well, which a busy disk
# stretches; still below the 4 s that counted right passwords would reach.
WRITTEN_AT_ONCE = 2.0
HELD_BODY = b"Too many failed logins; try again later."
DOORS = ["put", "pending", "catalog"]


@pytest.fixture
def server(confdir):
    write_tables(confdir)
    lines = ["%s:0:%s:" % (name, password_hash(pw)) for name, pw in PROJECTS.items()]
    (confdir / "projects").write_text("\n".join(lines) + "\n", encoding="utf-8")
    with listening_server(confdir) as srv:
        yield srv
        status, err = srv.stop()
        assert status == 0, err


def attempt(server, ca_file, door, project, password, source, path="a.webm", timeout=TIMEOUT):
    """One request with the Basic credential project:password on a fresh
    connection: (seconds from the request to its answer, the answer)."""
    auth = "Basic " + base64.b64encode(("%s:%s" % (project, password)).encode()).decode()
    if door == "put":
        raw = request("PUT", "/api/data/%s/%s" % (project, path), fields=[("Authorization", auth)],
                      body=b"cube bytes " * 100)
    elif door == "pending":
        raw = request("GET", "/api/pending/%s" % project, fields=[("Authorization", auth)])
    else:
        raw = request("PUT", "/api/catalog/%s/%s" % (project, password), body=b"catalog text\n")
    with https(server.port, ca_file, source=source) as c:
        c.sock.settimeout(timeout)
        t = time.perf_counter()
        c.send(raw)
        r = c.response()
        return time.perf_counter() - t, r


def outcome(r):
    """What an answer says: "ok", "refused", "held", or its status line."""
    if r.status == 200 and (r.body in (b"ok", b"") or re.fullmatch(b"[0-9a-f]{32}", r.body)):
        return "ok"
    if r.status == 401 and r.field("WWW-Authenticate") == 'Basic realm="tulk"' and r.body == b"":
        return "refused"
    if r.status == 429 and r.body == HELD_BODY and int(r.field("Retry-After")) >= 1:
        return "held"
    return r.status_line


def refuse(server, ca_file, door, n, source, project="p"):
    """n wrong passwords one after the other: the time each took."""
    times = []
    for i in range(n):
        elapsed, r = attempt(server, ca_file, door, project, "wrong%d" % i, source)
        assert outcome(r) == "refused", r.status_line
        times.append(elapsed)
    return times


def in_parallel(n, run):
    """run(i) in n threads at once: their results."""
    results = [None] * n

    def one(i):
        results[i] = run(i)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert None not in results, "a thread failed or hung"
    return results


def guess(server, ca_file, door, project, source, connections=8, seconds=SECONDS):
    """How many wrong passwords were checked and refused within `seconds`
    over `connections` parallel connections, each opened anew for every
    guess (a refusal ends its connection); held-back guesses do not count.
    A guess still waiting at the end is given up, as an attacker would."""
    deadline = time.monotonic() + seconds

    def run(i):
        refused, n = 0, 0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                _, r = attempt(server, ca_file, door, project, "guess-%d-%d" % (i, n), source, timeout=left)
            except (OSError, EOFError):
                break  # the deadline came while the guess waited
            n += 1
            said = outcome(r)
            assert said in ("refused", "held"), said
            if said == "refused" and time.monotonic() <= deadline:
                refused += 1
        return refused

    return sum(in_parallel(connections, run))


# A catalog upload to a missing project creates it: no refusal to count.
@pytest.mark.parametrize("door,project", [("put", "p"), ("pending", "p"), ("catalog", "p"),
                                          ("put", "nope"), ("pending", "nope")])
def test_wrong_passwords_in_a_row_slow_down_then_are_held_back(server, ca_file, door, project):
    source = "127.0.0.31"
    # Five at once, then 250 and 500 ms; after the seventh the wait is 1 s.
    times = refuse(server, ca_file, door, 7, source, project)
    assert max(times[:5]) < AT_ONCE and times[5] >= 0.2 and times[6] >= 0.4, times
    # Four at once: turns after 1 and 3 s, then the next is 4 s away, past
    # the 6 s that an attempt may wait: the other two hear so, unchecked.
    answers = in_parallel(4, lambda i: attempt(server, ca_file, door, project, "more%d" % i, source))
    said = sorted(outcome(r) for _, r in answers)
    assert said == ["held", "held", "refused", "refused"], said
    held = [(elapsed, r) for elapsed, r in answers if r.status == 429]
    assert all(r.field("Retry-After") == "4" and r.field("Content-Type") == "application/json" and
               r.field("Connection") == "close" and 2.5 < elapsed < 6.5 for elapsed, r in held), held
    # The first refusals ended the connection of an upload or a list, whose
    # body may be unread; a catalog's was read and the connection stays.
    refused = [r for _, r in answers if r.status == 401]
    assert all(r.field("Connection") == (None if door == "catalog" else "close") for r in refused), refused


@pytest.mark.parametrize("door", DOORS)
def test_a_right_password_waits_its_turn_and_clears_the_projects_count(server, ca_file, door):
    source = "127.0.0.32"
    refuse(server, ca_file, door, 7, source)
    elapsed, r = attempt(server, ca_file, door, "p", PROJECTS["p"], source)
    assert outcome(r) == "ok" and elapsed >= 0.8, (elapsed, r.status_line)
    # Cleared: five at once again, then the waits.
    times = refuse(server, ca_file, door, 7, source)
    assert max(times[:5]) < AT_ONCE and times[5] >= 0.2 and times[6] >= 0.4, times
    time.sleep(1.1)  # the wait passes
    elapsed, r = attempt(server, ca_file, door, "p", PROJECTS["p"], source)
    assert outcome(r) == "ok" and elapsed < (AT_ONCE if door == "pending" else WRITTEN_AT_ONCE), elapsed


@pytest.mark.parametrize("door", DOORS)
def test_a_parallel_burst_gains_nothing(server, ca_file, door):
    refused = guess(server, ca_file, door, "p", "127.0.0.33")
    rate = refused / SECONDS
    print("%s, 8 connections: %.1f guesses/s" % (door, rate))
    assert 5 <= refused and rate < 10


@pytest.mark.parametrize("door", DOORS)
def test_an_attack_on_one_project_leaves_the_others_alone(server, ca_file, door):
    attacker = "127.0.0.34"
    done = []
    attack = threading.Thread(target=lambda: done.append(guess(server, ca_file, door, "p", attacker)))
    attack.start()
    time.sleep(1.0)  # p is held back by now
    # Below the per-address line: q, even from the attacker's address (asked
    # for its list, which writes nothing: the count is one for all doors).
    for source in (attacker, "127.0.0.35"):
        elapsed, r = attempt(server, ca_file, "pending", "q", PROJECTS["q"], source)
        assert outcome(r) == "ok" and elapsed < AT_ONCE, (source, elapsed, r.status_line)
    elapsed, r = attempt(server, ca_file, door, "q", "typo", "127.0.0.35")
    assert outcome(r) == "refused" and elapsed < AT_ONCE, elapsed
    # p's own uploader waits out the attack's turns, from anywhere.
    elapsed, r = attempt(server, ca_file, door, "p", PROJECTS["p"], "127.0.0.36")
    assert outcome(r) == "ok" and elapsed >= 0.1, (elapsed, r.status_line)
    attack.join(TIMEOUT)
    assert done and done[0] / SECONDS < 10


def test_an_address_that_sprays_projects_waits_for_every_project(server, ca_file):
    sprayer = "127.0.0.37"
    times = []
    for i in range(22):  # one guess per name: no project reaches its line
        elapsed, r = attempt(server, ca_file, DOORS[i % 2], "project%d" % i, "guess", sprayer)
        assert outcome(r) == "refused", r.status_line
        times.append(elapsed)
    # The address's line is 20: then 250 and 500 ms; now the wait is 1 s.
    assert max(times[:20]) < AT_ONCE and times[20] >= 0.2 and times[21] >= 0.4, times
    elapsed, r = attempt(server, ca_file, "put", "p", PROJECTS["p"], sprayer)
    assert outcome(r) == "ok" and elapsed >= 0.8, elapsed
    elapsed, r = attempt(server, ca_file, "pending", "p", PROJECTS["p"], "127.0.0.38")
    assert outcome(r) == "ok" and elapsed < AT_ONCE, elapsed


def test_right_uploads_in_a_loop_never_wait(server, ca_file):
    source = "127.0.0.39"
    auth = "Basic " + base64.b64encode(("p:" + PROJECTS["p"]).encode()).decode()
    # Each on a connection of its own, so each is checked.
    times = []
    for i in range(40):
        elapsed, r = attempt(server, ca_file, DOORS[i % 2], "p", PROJECTS["p"], source, path="c%d.webm" % i)
        assert outcome(r) == "ok", r.status_line
        times.append(elapsed)
    # Five uploaders at once, a few uploads each.
    times += sum(in_parallel(5, lambda i: [
        attempt(server, ca_file, "put", "p", PROJECTS["p"], source, path="u%d/%d.webm" % (i, k))[0]
        for k in range(4)]), [])
    # One connection kept alive, its credential shown once.
    with https(server.port, ca_file, source=source) as c:
        for i in range(20):
            t = time.perf_counter()
            c.send(request("PUT", "/api/data/p/k%d.webm" % i, fields=[("Authorization", auth)], body=b"k"))
            r = c.response()
            assert (r.status, r.body) == (200, b"ok")
            times.append(time.perf_counter() - t)
    print("slowest of %d right uploads: %.3f s" % (len(times), max(times)))
    assert max(times) < WRITTEN_AT_ONCE, times
    # Right passwords count for nothing: five typos at once, then the wait.
    times = refuse(server, ca_file, "put", 6, source)
    assert max(times[:5]) < AT_ONCE and times[5] >= 0.2, times


def open_fds(server):
    return len(os.listdir("/proc/%d/fd" % server.proc.pid))


def test_waiting_checks_end_with_their_peers_and_at_a_stop(server, ca_file):
    source = "127.0.0.40"
    refuse(server, ca_file, "put", 9, source)  # the next attempt waits 4 s
    auth = [("Authorization", "Basic " + base64.b64encode(b"p:guess").decode())]
    before = open_fds(server)
    # Peers that leave while they wait leave no connection behind.
    for target in ("/api/data/p/a.webm", "/api/pending/p", "/api/data/p/b.webm"):
        with https(server.port, ca_file, source=source) as c:
            c.send(request("PUT" if "data" in target else "GET", target, fields=auth, body=b"x" * 100)[:-100])
            time.sleep(0.05)
    deadline = time.time() + 2
    while open_fds(server) > before and time.time() < deadline:
        time.sleep(0.05)
    assert open_fds(server) <= before
    # A stop does not wait for the turns of those still waiting.
    waiting = [https(server.port, ca_file, source=source) for _ in range(2)]
    waiting[0].send(request("PUT", "/api/data/p/a.webm", fields=auth, body=b"x" * 100)[:-100])
    waiting[1].send(request("GET", "/api/pending/p", fields=auth))
    time.sleep(0.3)
    t = time.perf_counter()
    server.signal(signal.SIGINT)
    for c in waiting:
        r = c.response()
        assert (r.status, r.field("Retry-After"), r.body) == (503, "5", b"")
        c.sock.close()
    status, err = server.wait()
    assert status == 0, err
    assert time.perf_counter() - t < 2.0
