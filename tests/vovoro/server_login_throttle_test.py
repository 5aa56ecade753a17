"""Online password guessing against tulk-vovoro: refused logins slow down
per account name and per peer address on the web login and the protocol's
LOGIN alike, whatever the number of connections, while right passwords,
other accounts and other addresses go on at once.

The schedule (per name; per address with 20 in place of 5): the first 5
refusals are answered at once, then the next attempt waits 250 ms, each
further refusal doubling the wait up to 4 s. Peers come from addresses of
127.0.0.0/8 of their own, so that each test's address rule is its own."""

import os
import signal
import threading
import time

import pytest

from conftest import TIMEOUT, listening_server, write_tables
from http_client import https, request
from login_guesser import Door, attempt, guess
from tulk_client import Client

ACCOUNTS = [("ann", 2, "annpw", "Ann"), ("bob", 2, "bobpw", "Bob")]
SECONDS = 2.5
# Generous: "at once" is a hash and a round trip, far below the waits.
AT_ONCE = 0.5


@pytest.fixture
def server(confdir):
    write_tables(confdir, ACCOUNTS)
    with listening_server(confdir) as srv:
        yield srv
        status, err = srv.stop()
        assert status == 0, err


def refuse(server, ca_file, door, n, source, user="ann"):
    """n wrong passwords one after the other, each on a fresh connection:
    the time each took."""
    times = []
    for i in range(n):
        elapsed, answer = attempt(server.port, ca_file, door, user, "wrong%d" % i, source=source)
        assert answer == "refused"
        times.append(elapsed)
    return times


@pytest.mark.parametrize("door,connections,reconnect", [
    ("web", 1, False),
    ("web", 8, False),
    ("web", 8, True),        # a new connection for every guess
    ("protocol", 1, False),
    ("protocol", 8, False),
    ("protocol", 8, True),
    ("mixed", 8, False),     # both doors at once share one count
])
def test_guesses_per_account_stay_under_ten_per_second(server, ca_file, door, connections, reconnect):
    refused = guess(server.port, ca_file, door, "ann", connections, reconnect, SECONDS, source="127.0.0.11")
    rate = refused / SECONDS
    print("%s, %d connections%s: %.1f guesses/s" % (door, connections, ", reconnecting" if reconnect else "", rate))
    assert 5 <= refused and rate < 10


@pytest.mark.parametrize("door", ["web", "protocol"])
def test_a_right_password_waits_out_the_wait_and_then_logs_in_at_once(server, ca_file, door):
    source = "127.0.0.12"
    # Five at once, then 250 and 500 ms; after the seventh the wait is 1 s.
    times = refuse(server, ca_file, door, 7, source)
    assert max(times[:5]) < AT_ONCE and times[5] >= 0.2 and times[6] >= 0.4, times
    elapsed, answer = attempt(server.port, ca_file, door, "ann", "annpw", source=source)
    assert answer == "ok" and elapsed >= 0.8
    # The success cleared the count: five at once again, then the waits.
    times = refuse(server, ca_file, door, 7, source)
    assert max(times[:5]) < AT_ONCE and times[5] >= 0.2 and times[6] >= 0.4, times
    time.sleep(1.1)  # the wait passes
    elapsed, answer = attempt(server.port, ca_file, door, "ann", "annpw", source=source)
    assert answer == "ok" and elapsed < AT_ONCE


@pytest.mark.parametrize("door", ["web", "protocol"])
def test_a_missing_name_is_answered_on_the_schedule_of_an_existing_one(server, ca_file, door):
    times = {}

    def run(user, source):
        times[user] = refuse(server, ca_file, door, 8, source, user=user)

    threads = [threading.Thread(target=run, args=("ann", "127.0.0.13")),
               threading.Thread(target=run, args=("nobody", "127.0.0.14"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    known, missing = times["ann"], times["nobody"]
    print("existing:", ["%.3f" % t for t in known], "missing:", ["%.3f" % t for t in missing])
    for a, b in zip(known, missing):
        assert abs(a - b) < 0.2, (known, missing)
    assert sum(missing) >= 1.5  # 250, 500 and 1000 ms


@pytest.mark.parametrize("door", ["web", "protocol"])
def test_an_attack_on_one_account_leaves_the_others_alone(server, ca_file, door):
    attacker = "127.0.0.15"
    done = []
    attack = threading.Thread(target=lambda: done.append(
        guess(server.port, ca_file, "mixed", "ann", 8, False, SECONDS, source=attacker)))
    attack.start()
    time.sleep(1.0)  # ann is held back by now
    # Below the per-address line: bob, even from the attacker's address.
    for source in (attacker, "127.0.0.16"):
        elapsed, answer = attempt(server.port, ca_file, door, "bob", "bobpw", source=source)
        assert answer == "ok" and elapsed < AT_ONCE, source
    elapsed, answer = attempt(server.port, ca_file, door, "bob", "typo", source="127.0.0.16")
    assert answer == "refused" and elapsed < AT_ONCE
    # ann herself waits out the attack's turns, from anywhere.
    elapsed, answer = attempt(server.port, ca_file, door, "ann", "annpw", source="127.0.0.17")
    assert answer == "ok" and elapsed >= 0.1
    attack.join(TIMEOUT)
    assert done and done[0] / SECONDS < 10


@pytest.mark.parametrize("spray,door", [("web", "protocol"), ("protocol", "web")])
def test_an_address_that_sprays_names_waits_for_every_name(server, ca_file, spray, door):
    sprayer = "127.0.0.18"
    times = []
    for i in range(22):  # one guess per name: no name reaches its line
        elapsed, answer = attempt(server.port, ca_file, spray, "user%d" % i, "guess", source=sprayer)
        assert answer == "refused"
        times.append(elapsed)
    # The address's line is 20: then 250 and 500 ms; now the wait is 1 s.
    assert times[20] >= 0.2 and times[21] >= 0.4, times
    elapsed, answer = attempt(server.port, ca_file, door, "bob", "bobpw", source=sprayer)
    assert answer == "ok" and elapsed >= 0.8
    elapsed, answer = attempt(server.port, ca_file, door, "bob", "bobpw", source="127.0.0.19")
    assert answer == "ok" and elapsed < AT_ONCE


@pytest.mark.parametrize("door", ["web", "protocol"])
def test_attempts_that_would_wait_too_long_are_told_so_unchecked(server, ca_file, door):
    source = "127.0.0.21"
    refuse(server, ca_file, door, 5, source)
    # Eight at once: turns after 0.25, 0.75, 1.75 and 3.75 s; after the
    # fourth the next is 4 s away, past the 6 s that an attempt may wait.
    answers = []

    def run():
        d = Door(door, server.port, ca_file, source)
        try:
            answer = d.login("ann", "guess")
            answers.append((answer, time.perf_counter() - t, getattr(d, "response", None)))
        finally:
            d.close()

    t = time.perf_counter()
    threads = [threading.Thread(target=run) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(TIMEOUT)
    held = [a for a in answers if a[0] == "held"]
    assert len(answers) == 8 and all(a[0] in ("refused", "held") for a in answers), answers
    assert len(held) == 4 and all(elapsed < 6.5 for _, elapsed, _ in held), answers
    if door == "web":
        assert all(r.status == 429 and int(r.field("Retry-After")) >= 1 for _, _, r in held)


def open_fds(server):
    return len(os.listdir("/proc/%d/fd" % server.proc.pid))


def test_waiting_logins_end_with_their_peers_and_at_a_stop(server, ca_file):
    source = "127.0.0.20"
    refuse(server, ca_file, "web", 9, source)  # the next attempt waits 4 s
    before = open_fds(server)
    # Peers that leave while they wait leave no connection behind.
    for _ in range(3):
        with https(server.port, ca_file, source=source) as c:
            c.send(request("POST", "/api/login", body=b"ann:guess"))
            time.sleep(0.05)
    deadline = time.time() + 2
    while open_fds(server) > before and time.time() < deadline:
        time.sleep(0.05)
    assert open_fds(server) <= before
    # A stop does not wait for the turns of those still waiting.
    web = https(server.port, ca_file, source=source)
    web.send(request("POST", "/api/login", body=b"ann:guess"))
    proto = Client(server.port, ca_file, source=source)
    proto.send("LOGIN ann:guess")
    time.sleep(0.3)
    t = time.perf_counter()
    server.signal(signal.SIGINT)
    assert web.response().status == 503
    status, err = server.wait()
    assert status == 0, err
    assert time.perf_counter() - t < 2.0
    web.sock.close()
    proto.close()
