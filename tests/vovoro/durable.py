"""Shared pieces of the tests that the server keeps what it answered: a
client thread that commits new chains at places of its own and notes what
it sent and what was answered OK, and a check of the stored history
against those notes.

    committers = [Committer(port, ca_file, "ann", seed=i) for i in range(4)]
    for c in committers: c.start()
    ...                      # kill the server, fill its disk, ...
    for c in committers: c.finish()
    check_history(read_history(port, ca_file), committers)

A committer ends by itself when the server goes away or after `most`
commits; every commit it sent is either answered (OK, RETRY, NO, ERR) or
cut (the connection ended before the reply).
"""

import random
import ssl
import threading
import time

from server_mutation_test import add_edge, history
from tulk_client import Client

PROJECT = "brain"


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def split_record(record):
    """A stored commit record as GET.COMMIT sends it: (id, author, nid0,
    kind, delta bytes)."""
    cid, pos = read_varint(record, 0)
    n, pos = read_varint(record, pos)
    who = record[pos:pos + n].decode()
    pos += n
    _, pos = read_varint(record, pos)  # time
    nid0, pos = read_varint(record, pos)
    kind, pos = read_varint(record, pos)
    return cid, who, nid0, kind, record[pos:]


def session(port, ca_file, user, project=PROJECT, timeout=20):
    c = Client(port, ca_file, timeout=timeout)
    r = c.request("LOGIN %s:%spw" % (user, user))
    assert r.tag == "OK", r.line
    r = c.request("SELECT " + project)
    assert r.tag == "OK", r.line
    return c, int(r.line.split(" ", 1)[1].split(":")[2])


def chain(rng, serial):
    """A short chain at a place no other commit of the test uses: the
    commits never collide, and each one's bytes are its own."""
    x = (serial % 4096) * 65536 + rng.randrange(64) * 16
    y = (serial // 4096) * 65536 + rng.randrange(64) * 16
    z = rng.randrange(1, 2 ** 20)
    return [(x + 256 * i, y, z) for i in range(rng.randrange(2, 6))]


class Committer(threading.Thread):
    """Commits chains, one after the other, until stopped, until the
    server goes away, or after `most` commits."""

    def __init__(self, port, ca_file, user, seed, most=10 ** 9, pause=0.0, stop_at=None):
        super().__init__(daemon=True)
        self.stop_at = stop_at  # a reply tag that ends the run
        self.port, self.ca_file, self.user = port, ca_file, user
        self.rng = random.Random(seed)
        self.serial0 = seed * 100000
        self.most, self.pause = most, pause
        self.sent = []    # every delta sent, in order
        self.oks = []     # (commit id, delta) answered OK, in order
        self.replies = {}  # reply tag -> count
        self.cut = None   # the delta whose reply never came
        self.failure = None
        self.last = None  # the last reply line
        self._halt = threading.Event()

    def run(self):
        try:
            c, base = session(self.port, self.ca_file, self.user)
        except (OSError, EOFError, ssl.SSLError, AssertionError) as e:
            self.failure = "no session: %r" % e
            return
        with c:
            for serial in range(self.serial0, self.serial0 + self.most):
                if self._halt.is_set():
                    break
                body = add_edge(chain(self.rng, serial))
                self.sent.append(body)
                try:
                    line = c.request("COMMIT 1025:%d:0" % base, body=body).line
                except (OSError, EOFError, ssl.SSLError):
                    self.cut = body
                    return
                tag = line.split(" ", 1)[0]
                self.replies[tag] = self.replies.get(tag, 0) + 1
                self.last = line
                if tag == "OK":
                    self.oks.append((int(line.split(" ")[1].split(":")[1]), body))
                elif tag == "RETRY":
                    # Commits of others at places of their own: declaring
                    # them held is enough to be admitted.
                    base = max(base, int(line.split(" ")[1]))
                if tag == self.stop_at:
                    break
                if self.pause:
                    time.sleep(self.pause)

    def finish(self, timeout=30, halt=True):
        """Ends the run (halt) or waits for its own end."""
        if halt:
            self._halt.set()
        self.join(timeout)
        assert not self.is_alive(), "a committer hangs"


def read_history(port, ca_file, user="ann", project=PROJECT):
    """Every stored record of the repository, in commit order."""
    c, count = session(port, ca_file, user, project)
    with c:
        records = []
        for i in range(count):
            r = c.request("GET.COMMIT %d" % i)
            assert r.tag == "OK", (i, count, r.line)
            records.append(r.body)
        assert c.request("GET.COMMIT %d" % count).line == "NO Not found."
        # What GET.COMMITS sends from the archive agrees.
        if count:
            r = c.request("GET.COMMITS %d" % count, body=history(0))
            assert r.tag == "OK" and r.body == b"".join(records), r.line
    return records


def check_history(records, committers, before=()):
    """The stored records are `before` (records known from earlier), then
    only whole deltas that the committers sent, each once, each committer's
    in the order it sent them; every delta answered OK is stored under the
    number of its reply."""
    assert records[:len(before)] == list(before), "earlier commits changed"
    sent = {}
    for k, c in enumerate(committers):
        for i, body in enumerate(c.sent):
            sent[body] = (k, i)
    assert len(sent) == sum(len(c.sent) for c in committers), "two committers sent the same delta"
    last = {}
    for cid, record in enumerate(records[len(before):], start=len(before)):
        rid, _, _, kind, delta = split_record(record)
        assert (rid, kind) == (cid, 1025), (cid, rid, kind)
        assert delta in sent, "commit %d holds a delta nobody sent whole" % cid
        k, i = sent.pop(delta)
        assert i > last.get(k, -1), "commit %d is out of its client's order" % cid
        last[k] = i
    for c in committers:
        for cid, body in c.oks:
            assert cid < len(records), "commit %d answered OK is missing (%d stored)" % (cid, len(records))
            assert split_record(records[cid])[4] == body, "commit %d answered OK holds another delta" % cid


# ----- the web side: account and project file saves, data uploads


def basic(user, password):
    import base64
    return ("Authorization", "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode())


class WebActor(threading.Thread):
    """Repeats one web request until stopped or until the server goes
    away; `make(i)` gives (method, target, body, fields, tag) of request i,
    and the answers are noted as (tag, status, body)."""

    def __init__(self, port, ca_file, make, pause=0.01, most=10 ** 9):
        super().__init__(daemon=True)
        self.port, self.ca_file, self.make, self.pause, self.most = port, ca_file, make, pause, most
        self.answers = []
        self.cut = []  # tags whose answer never came
        self._halt = threading.Event()

    def run(self):
        from http_client import exchange
        for i in range(self.most):
            if self._halt.is_set():
                return
            method, target, body, fields, tag = self.make(i)
            try:
                r = exchange(self.port, self.ca_file, method, target, body=body, fields=fields)
            except (OSError, EOFError, ssl.SSLError):
                self.cut.append(tag)
                return
            self.answers.append((tag, r.status, r.body))
            time.sleep(self.pause)

    def finish(self, timeout=30):
        self._halt.set()
        self.join(timeout)
        assert not self.is_alive(), "a web client hangs"


def registrar(port, ca_file, prefix, **kw):
    """Registers the accounts <prefix>0, <prefix>1, ...: every answer
    rewrites the accounts file."""
    return WebActor(port, ca_file, lambda i: ("POST", "/api/register", ("%s%d:pw%d\nG %d" % (prefix, i, i, i)).encode(),
                                              (), "%s%d" % (prefix, i)), **kw)


def uploader(port, ca_file, project, password, names, seed, **kw):
    """Uploads versions of the files `names`, of seeded sizes up to 3 MB,
    and now and then of the project's catalog (the name "catalog"); the
    tag of each answer is (name, version bytes)."""
    rng = random.Random(seed)

    def make(i):
        name = (names + ["catalog"])[i % (len(names) + 1)]
        data = bytes([i % 251]) * rng.choice((1, 4000, 70000, 3 << 20))
        if name == "catalog":
            return "PUT", "/api/catalog/%s/%s" % (project, password), data, (), (name, data)
        return "PUT", "/api/data/%s/%s" % (project, name), data, (basic(project, password),), (name, data)
    return WebActor(port, ca_file, make, **kw)


def accounts_in(confdir):
    """name -> the account's line, as the accounts file holds them."""
    out = {}
    for line in (confdir / "accounts").read_text().splitlines():
        if line and not line.startswith("#"):
            out[line.split(":", 1)[0]] = line
    return out
