"""A password guesser against a running tulk-vovoro, for the login throttle's
tests and its benchmark: wrong passwords for one account through the web
login (POST /api/login) or the protocol's LOGIN, over one or more parallel
connections, each kept alive or opened anew for every attempt.

    refused = guess(port, ca_file, "web", "ann", connections=8, seconds=3)
    elapsed, answer = attempt(port, ca_file, "protocol", "ann", "annpw")

Every wait is bounded by the time given, so a run never hangs.
"""

import socket
import threading
import time

from http_client import https, request
from tulk_client import TIMEOUT, Client

DOORS = ("web", "protocol")
HELD_LINE = "NO Too many failed logins; try again later."


class Door:
    """One connection through a door, and attempts on it."""

    def __init__(self, door, port, ca_file, source=None):
        self.door = door
        if door == "web":
            self.conn = https(port, ca_file, source=source)
            self.sock = self.conn.sock
        else:
            self.conn = Client(port, ca_file, source=source)
            self.sock = self.conn.sock

    def close(self):
        self.sock.close()

    def login(self, user, password, timeout=TIMEOUT):
        """The answer: "ok", "refused", "held" (held back unchecked), or the
        unexpected answer's text. The web answer stays in self.response."""
        self.sock.settimeout(timeout)
        if self.door == "web":
            self.conn.send(request("POST", "/api/login", body=("%s:%s" % (user, password)).encode()))
            r = self.response = self.conn.response()
            return {200: "ok", 401: "refused", 429: "held"}.get(r.status, r.status_line)
        line = self.conn.request("LOGIN %s:%s" % (user, password)).line
        if line.startswith("OK "):
            return "ok"
        return {"NO Authentication failure.": "refused", HELD_LINE: "held"}.get(line, line)


def attempt(port, ca_file, door, user, password, source=None):
    """One login on a fresh connection: (seconds from the request to its
    answer, the answer)."""
    d = Door(door, port, ca_file, source)
    try:
        t = time.perf_counter()
        answer = d.login(user, password)
        return time.perf_counter() - t, answer
    finally:
        d.close()


def guess(port, ca_file, door, user, connections=1, reconnect=False, seconds=3.0, source=None, password=None):
    """How many wrong passwords for user were checked and refused within
    `seconds` (answers that held attempts back unchecked do not count), over
    `connections` parallel connections (door "web", "protocol", or "mixed":
    half of each), each opened anew for every attempt when reconnect. With
    a password: how many logins with it succeeded."""
    expected = "ok" if password else "refused"
    deadline = time.monotonic() + seconds
    counts = [0] * connections
    errors = []

    def run(i):
        kind = door if door != "mixed" else DOORS[i % 2]
        d = None
        n = 0
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                if d is None:
                    d = Door(kind, port, ca_file, source)
                answer = d.login(user, password or "wrong-%d-%d" % (i, n), timeout=max(left, 0.01))
                n += 1
                if time.monotonic() > deadline:
                    break
                if answer == "held" and not password:
                    pass  # held back too long: no guess was checked
                elif answer != expected:
                    errors.append(answer)
                    break
                else:
                    counts[i] += 1
                if reconnect:
                    d.close()
                    d = None
        except (socket.timeout, TimeoutError):
            pass  # the deadline came while an answer was on its way
        except (OSError, EOFError) as e:
            errors.append(repr(e))
        finally:
            if d is not None:
                d.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + TIMEOUT)
    if errors:
        raise AssertionError("unexpected answers: %r" % errors[:5])
    return sum(counts)
