"""tulk-vovoro against peers that send broken versions of valid sessions.

Valid sessions of the message protocol (LOGIN, SELECT, GET.CATALOG,
GET.STATE, GET.MODEL, GET.COMMIT, GET.COMMITS, COMMIT with real deltas) and
of HTTPS (API requests and documents), ClientHellos and plain HTTP
requests are cut, flipped, stretched, pipelined and re-framed by a seeded
generator, so that a failure names its seed and case and reproduces. Each
case runs on its own connection, which the peer half-closes once all is
sent: the server must then answer what it can and end the connection,
never hang or die. After each batch a valid client checks every answer it
knows, and the stored history holds exactly the commits the server
answered with OK; at the end a restarted server replays the same history
from disk.

Rerun one family alone with -k, e.g. -k "commit_body"; TULK_MUTATION_CASES
sets the cases per family (60).
"""

import base64
import collections
import os
import random
import re
import struct
import time

import pytest

from conftest import base_env, listening_server, write_tables
from http_client import https, request
from raw_tls import RawTls, client_hello, raw_exchange
from server_session_test import wait_loaded
from tulk_client import Client, varint

ACCOUNTS = [("root", 0, "rootpw", "R"), ("ann", 2, "annpw", "Ann"), ("mut", 2, "mutpw", "Mut")]
CATALOG = b"catalog of brain\n" * 40
STATE = bytes(range(256)) * 64  # GET.STATE sends the file as it is
CUBE = random.Random(5).randbytes(70000)  # more than one chunk and more than one TLS record
DOC = b"<html>" + b"d" * 5000 + b"</html>\n"
CASE_SECONDS = 15  # a server that has not closed by then hangs
# More for a deeper search by hand: TULK_MUTATION_CASES=1000.
CASES_PER_FAMILY = int(os.environ.get("TULK_MUTATION_CASES", "60"))


# ----- encodings of the records a session sends


def zigzag(v):
    v &= 0xFFFFFFFF
    if v & 0x80000000:
        v -= 1 << 32
    return ((v << 1) ^ (v >> 31)) & 0xFFFFFFFF


def history(count, tail=()):
    return varint(count) + varint(len(tail)) + b"".join(varint(t) for t in sorted(tail, reverse=True))


ATTR = 0x21  # type 1, the smallest radius: a plain new node


def points(pts):
    """A difference-coded list of points (x, y, z, attribute word)."""
    out = varint(len(pts))
    prev = None
    for p in pts:
        if prev is None:
            out += varint(zigzag(p[0])) + varint(zigzag(p[1])) + varint(zigzag(p[2])) + varint(p[3])
        else:
            out += b"".join(varint(zigzag(a - b)) for a, b in zip(p, prev))
        prev = p
    return out


def add_edge(pts, left=(0, 0), right=(0, 0)):
    """A new chain of nodes (kind 1025)."""
    return b"".join(varint(n) for n in left + right) + points([p + (ATTR,) for p in pts])


def text(t):
    return varint(len(t)) + t


def props(pairs):
    return varint(len(pairs)) + b"".join(varint(n) + text(t) for n, t in pairs)


def node_ids(nodes):
    """A difference-coded list of node ids."""
    out, prev = varint(len(nodes)), None
    for n in nodes:
        out += varint(n) if prev is None else varint(zigzag(n - prev))
        prev = n
    return out


def patch(pts):
    """New nodes, each but the first hanging from the one before (kind
    1028): no links to old nodes, one property."""
    out = varint(0) + props([(1, b"note=patch")]) + varint(len(pts))
    prev = None
    for i, p in enumerate(pts):
        item = p + (ATTR, i)
        if prev is None:
            out += b"".join(varint(zigzag(v)) for v in item[:3]) + varint(item[3]) + varint(item[4])
        else:
            out += b"".join(varint(zigzag(a - b)) for a, b in zip(item, prev))
        prev = item
    return out


def delta_of(kind, rng, node=None):
    """A delta of each kind that the model can take, on the nodes the
    fixture made (1 to 6; node 1 links to node 2) or at a place of its
    own."""
    node = node or rng.randrange(1, 7)
    empty_node = varint(0) * 4
    return {
        1025: lambda: add_edge(chain_at(rng)),
        1026: lambda: varint(node) + varint(0) + empty_node + text(b"note=hi"),
        1027: lambda: varint(node) + text(b"note=changed"),
        1028: lambda: patch(chain_at(rng)),
        1029: lambda: props([]) + node_ids([node, node + 1]),  # their link
        1030: lambda: node_ids([node]),  # examined marks
        1031: lambda: node_ids([node]) + props([]),
        1032: lambda: varint(2) + varint(0) + varint(node) + props([]),  # the packed form of one id
    }[kind]()


def chain_at(rng):
    """A short chain at a place of its own, so commits never collide."""
    x, y, z = rng.randrange(-2 ** 26, 2 ** 26) * 16, rng.randrange(-2 ** 26, 2 ** 26) * 16, rng.randrange(0, 2 ** 20)
    return [(x + 1024 * i, y, z) for i in range(rng.randrange(2, 6))]


# ----- frames


def frame(line, body=None, streamed=True, chunks=None):
    """One request: line, marker block and body (streamed in chunks of the
    given sizes, 16384 each by default)."""
    out = line + b"\n"
    if body is None:
        return out + b"\xcc\x00\x00"
    if not streamed:
        return out + b"\xaa\x00\x00" + struct.pack(">HH", 1, len(body)) + body
    out += b"\x99\x00\x00" + struct.pack(">HQ", 1, len(body))
    sizes, at = list(chunks or []), 0
    pieces = []
    while at < len(body):
        n = sizes.pop(0) if sizes else 16384
        pieces.append(body[at:at + n])
        at += n
    pieces = pieces or [b""]
    for i, p in enumerate(pieces):
        out += bytes([0x90 if i == len(pieces) - 1 else 0x80, 0, 0]) + struct.pack(">H", len(p)) + p
    return out


def replies(data):
    """The reply lines in what the server sent, as far as they are whole."""
    lines, at = [], 0
    while True:
        end = data.find(b"\n", at)
        if end < 0 or end + 3 > len(data):
            return lines
        lines.append(data[at:end].decode("utf-8", "replace"))
        marker = data[end + 1]
        at = end + 4
        if marker == 0xAA:
            if at + 4 > len(data):
                return lines
            (n,) = struct.unpack(">H", data[at + 2:at + 4])
            at += 4 + n
        elif marker == 0x99:
            at += 10
            while at + 5 <= len(data):
                head = data[at:at + 5]
                (n,) = struct.unpack(">H", head[3:5])
                at += 5 + n
                if head[0] == 0x90:
                    break
            else:
                return lines
        elif marker != 0xCC:
            return lines


# ----- the server and what a valid client sees


class World:
    """The running server and what the tests know it holds."""

    def __init__(self, confdir, ca_file, docroot):
        self.confdir, self.ca_file, self.docroot = confdir, ca_file, docroot
        self.server = None
        self.records = b""  # every commit record, as GET.COMMITS sends them
        self.count = 0

    def start(self):
        # Network threads of their own, whatever the machine: protocol
        # sessions then move to them after a look at the ClientHello.
        env = base_env(TULK_DEBUG="1", TULK_DOCROOT=str(self.docroot), TULK_NET_THREADS="2")
        self.server = listening_server(self.confdir, env=env)
        wait_loaded(self.server, self.ca_file, "root", "rootpw", "brain")

    def stop(self):
        status, err = self.server.stop()
        assert status == 0, err[-3000:]
        return err

    def session(self, user="ann"):
        c = Client(self.server.port, self.ca_file)
        assert c.request("LOGIN %s:%spw" % (user, user)).tag == "OK"
        assert c.request("SELECT brain").tag == "OK"
        return c

    def stored(self):
        """(count, records) as a valid client loads them: the count is the
        first number GET.COMMIT does not find."""
        with self.session() as c:
            count = self.count
            while c.request("GET.COMMIT %d" % count).tag == "OK":
                count += 1
            assert c.request("GET.COMMIT %d" % count).line == "NO Not found."
            if not count:
                return 0, b""
            r = c.request("GET.COMMITS %d" % count, body=history(0))
            assert r.tag == "OK", r.line
            return count, r.body

    def commit(self, kind, body, user="ann"):
        with self.session(user) as c:
            return c.request("COMMIT %d:0:0" % kind, body=body).line

    def check(self, what):
        """A valid client and a browser get every answer they should."""
        assert self.server.proc.poll() is None, "server died after %s: %s" % (what, "".join(self.server.lines)[-3000:])
        with self.session() as c:
            r = c.request("GET.CATALOG")
            assert (r.tag, r.body) == ("OK", CATALOG), what
            r = c.request("GET.STATE")
            assert (r.tag, r.body) == ("OK", STATE), what
            assert c.request("GET.MODEL").tag in ("OK", "NO"), what
            assert c.request("GET.COMMIT 0").tag == ("OK" if self.count else "NO"), what
        with https(self.server.port, self.ca_file) as h:
            h.send(request("GET", "/api/data/brain/ch0/z0/y0.x0.webm"))
            r = h.response()
            assert (r.status, r.body) == (200, CUBE), what
            h.send(request("GET", "/doc.html"))
            r = h.response()
            assert (r.status, r.body) == (200, DOC), what
        count, records = self.stored()
        assert records.startswith(self.records), "%s changed stored commits" % what
        return count, records


@pytest.fixture
def world(confdir, ca_file, tmp_path):
    write_tables(confdir, ACCOUNTS, [("brain", 1, "B")])
    (confdir / "DATA" / "brain.catalog").write_bytes(CATALOG)
    (confdir / "DATA" / "brain" / "ch0" / "z0").mkdir(parents=True)
    (confdir / "DATA" / "brain" / "ch0" / "z0" / "y0.x0.webm").write_bytes(CUBE)
    (confdir / "STATE" / "mut@brain.tmp").write_bytes(STATE)
    (confdir / "STATE" / "ann@brain.tmp").write_bytes(STATE)
    docroot = tmp_path / "docroot"
    docroot.mkdir()
    (docroot / "doc.html").write_bytes(DOC)
    w = World(confdir, ca_file, docroot)
    w.start()
    # A few commits to read back, with nodes for the marks to name.
    rng = random.Random(7)
    for _ in range(3):
        assert w.commit(1025, add_edge(chain_at(rng))).startswith("OK ")
    w.count, w.records = w.stored()
    yield w
    if w.server.proc.poll() is None:
        w.stop()


# ----- valid sessions


def login(user="mut"):
    return [frame(b"LOGIN %s:%spw" % (user.encode(), user.encode())), frame(b"SELECT brain")]


def protocol_sessions(rng, count):
    """Valid sessions after their login: name -> frames."""
    return {
        "catalog": [frame(b"GET.CATALOG")],
        "state": [frame(b"GET.STATE")],
        "model": [frame(b"GET.MODEL")],
        "commit_one": [frame(b"GET.COMMIT %d" % rng.randrange(count))],
        "commits": [frame(b"GET.COMMITS %d" % count, history(0))],
        "commits_tail": [frame(b"GET.COMMITS %d" % count, history(1, [count - 1]) if count > 2 else history(0))],
        "add_edge": [frame(b"COMMIT 1025:%d:0" % count, add_edge(chain_at(rng)))],
        "proofread": [frame(b"COMMIT 1030:%d:0" % count, node_ids([1, 3, 5]))],
    }


def http_requests():
    """Requests of browsers and image clients, with the status each gets."""
    basic = "Basic " + base64.b64encode(b"mut:mutpw").decode()
    chunked = b"9\r\nmut:mutpw\r\n0\r\n\r\n"
    return [
        (request("GET", "/api/data/brain/ch0/z0/y0.x0.webm", fields=[("TulkWillGet", "y0.x1.webm")]), 200),
        (request("GET", "/doc.html"), 200),
        (request("GET", "/api/catalog/brain/x"), 200),
        (request("GET", "/api/stats/brain"), 200),
        (request("GET", "/api/rank"), 200),
        (request("GET", "/api/progress"), 200),
        (request("POST", "/api/login", body=b"mut:mutpw"), 200),
        (request("POST", "/api/login", fields=[("Transfer-Encoding", "chunked")]) + chunked, 200),
        (request("GET", "/api/proofread-stats/brain/0/0", fields=[("Authorization", basic)]), 200),
        (request("HEAD", "/doc.html", version="1.0"), 200),
        (request("PUT", "/api/data/brain/ch0/z0/y1.x0.webm", fields=[("Authorization", basic)], body=b"cube"), 401),
        (request("GET", "/api/data/brain/../../accounts"), 400),
        (request("GET", "/../accounts"), 400),
    ]


# ----- mutations

ODD_NUMBERS = [b"-1", b"-0", b"18446744073709551615", b"18446744073709551616", b"99999999999999999999999999",
               b"-9223372036854775808", b"4294967295", b"4294967296", b"0x10", b"1e9", b"", b"+5", b" 7"]
ODD_BYTES = [b"\0", b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xc3", b"\n", b"\r\n", b"\x80", b"\xcc\x00\x00",
             b"\x90\x00\x00\xff\xff", b"*", b"."]


def mutate_bytes(rng, data):
    """One blind change to a byte string: (description, result)."""
    op = rng.choice(["cut", "flip", "insert", "delete", "repeat", "odd"])
    at = rng.randrange(len(data) + 1)
    if op == "cut":
        return "cut at %d" % at, data[:at]
    if op == "flip":
        i = min(at, len(data) - 1)
        mask = rng.choice([0x01, 0x80, 0xFF, 1 << rng.randrange(8)])
        return "flip %#x at %d" % (mask, i), data[:i] + bytes([data[i] ^ mask]) + data[i + 1:]
    if op == "insert":
        junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
        return "insert %r at %d" % (junk, at), data[:at] + junk + data[at:]
    if op == "delete":
        n = rng.randrange(1, 17)
        return "delete %d at %d" % (n, at), data[:at] + data[at + n:]
    if op == "repeat":
        n = rng.randrange(1, 65)
        return "repeat %d at %d" % (n, at), data[:at] + data[at:at + n] * rng.randrange(2, 50) + data[at:]
    odd = rng.choice(ODD_BYTES)
    return "odd %r at %d" % (odd, at), data[:at] + odd + data[at:]


KNOWN_TAGS = [b"get.catalog", b"GET_CATALOG", b"LOGIN", b"SELECT", b"GET.COMMITS", b"COMMIT"]
ODD_TAGS = [b"GET..X", b"GET.", b"1X", b"COMMIT.", b"X" * 300, b"\0GET", b"LOGN", b"L"]


def mutate_line(rng, fr, tags=KNOWN_TAGS + ODD_TAGS):
    """Changes the header line of a request frame: its numbers, its bytes,
    its length, its tag."""
    line, rest = fr.split(b"\n", 1)
    op = rng.choice(["number", "number", "odd", "long", "tag"])
    if op == "number" and re.search(rb"\d+", line):
        spans = [m.span() for m in re.finditer(rb"\d+", line)]
        a, b = rng.choice(spans)
        odd = rng.choice(ODD_NUMBERS)
        return "number %r" % odd, line[:a] + odd + line[b:] + b"\n" + rest
    if op == "long":
        n = rng.choice([510, 511, 512, 513, 2048, 70000])
        return "line of %d" % n, (line + b":" + b"9" * n)[:n] + b"\n" + rest
    if op == "tag":
        tag = rng.choice(tags)
        return "tag %r" % tag, tag + line[line.find(b" "):] + b"\n" + rest if b" " in line else tag + b"\n" + rest
    odd = rng.choice(ODD_BYTES[:7])
    at = rng.randrange(len(line) + 1)
    return "line odd %r at %d" % (odd, at), line[:at] + odd + line[at:] + b"\n" + rest


def reframe(rng, line, body):
    """The same request with a body framed oddly: tiny or empty chunks,
    heartbeats between them, a short body, a false declared length."""
    op = rng.choice(["tiny", "empty_chunks", "heartbeats", "short", "declared", "reserved", "no_final", "chunk_over"])
    if op == "tiny":
        return op, frame(line, body, chunks=[1] * len(body))
    if op == "short" and len(body) < 65536:
        return op, frame(line, body, streamed=False)
    out = line + b"\n\x99\x00\x00" + struct.pack(">HQ", 1, rng.choice([0, 1, 2 ** 64 - 1, len(body) * 1000]))
    if op == "empty_chunks":
        out += b"\x80\x00\x00\x00\x00" * rng.randrange(1, 500)
    if op == "heartbeats":
        out += b"\n" * rng.randrange(1, 50)
    if op == "reserved":
        return op, out + b"\xc0\x00\x00\x00\x01x" + b"\x90\x00\x00" + struct.pack(">H", len(body)) + body
    if op == "no_final":
        return op, out + b"\x80\x00\x00" + struct.pack(">H", len(body)) + body
    if op == "chunk_over":
        return op, out + b"\x90\x00\x00" + struct.pack(">H", len(body) + 1000) + body
    return op, out + b"\x90\x00\x00" + struct.pack(">H", len(body)) + body


def mutate_delta(rng, kind, body):
    """A COMMIT body that still frames correctly but decodes to nonsense:
    changed bytes, huge counts, odd node ids, bytes behind the delta."""
    op = rng.choice(["none", "blind", "blind", "count", "ids", "trail", "empty", "huge", "far"])
    if op == "none":
        return "as it was", body
    if op == "far":
        # The ends of the coordinate range, one after the other.
        edge = [(2 ** 31 - 1, -2 ** 31, 2 ** 31 - 1), (-2 ** 31, 2 ** 31 - 1, -2 ** 31), (2 ** 31 - 1, 0, 0)]
        return "far", add_edge(edge[:rng.randrange(2, 4)]) if kind == 1025 else patch(edge)
    if op == "blind":
        desc, body = mutate_bytes(rng, body)
        return desc, body
    if op == "count":
        return "count", varint(rng.choice([2 ** 32 - 1, 2 ** 40, 2 ** 63, 2 ** 64 - 1, 10 ** 7])) + body
    if op == "ids":
        n = rng.choice([0, 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 64 - 1])
        return "ids %d" % n, varint(n) + varint(n) + body[2:]
    if op == "trail":
        return "trail", body + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 20)))
    if op == "empty":
        return "empty", b""
    return "huge", body[:4] + b"\xff" * rng.randrange(10, 5000) + b"\x01"


def deliver(rng):
    """How the bytes reach the server: all at once, in TLS records of a
    few bytes, or in random pieces."""
    how = rng.choice(["whole", "whole", "bytes", "pieces"])
    if how == "bytes":
        return how, [1] * 64
    if how == "pieces":
        return how, [rng.randrange(1, 200) for _ in range(20)]
    return how, None


def protocol_case(rng, count, family):
    """(description, bytes) of one mutated protocol session."""
    sessions = protocol_sessions(rng, count)
    name = rng.choice(sorted(sessions))
    frames = list(sessions[name])
    if family == "blind":
        desc, data = mutate_bytes(rng, b"".join(frames))
        return "%s: %s" % (name, desc), b"".join(login()) + data
    if family == "line":
        i = rng.randrange(len(frames))
        desc, frames[i] = mutate_line(rng, frames[i])
        return "%s: %s" % (name, desc), b"".join(login() + frames)
    if family == "login":
        # Only tags of no command: a peer that sends its password as the
        # arguments of another command shows it in that command's line.
        frames_in = login()
        if rng.random() < 0.5:
            i = rng.randrange(2)
            desc, frames_in[i] = mutate_line(rng, frames_in[i], tags=ODD_TAGS)
            data = b"".join(frames_in)
        else:
            desc, data = mutate_bytes(rng, b"".join(frames_in))
        return "login %s: %s" % (name, desc), data + b"".join(frames)
    if family == "pipeline":
        n = rng.randrange(2, 40)
        mixed = [rng.choice(list(sessions.values()))[0] for _ in range(n)]
        return "pipeline of %d" % n, b"".join(login() + mixed)
    if family == "commit_body":
        # As root, whom no rule stops: every kind reaches the model.
        kind = rng.choice(range(1025, 1033))
        desc, body = mutate_delta(rng, kind, delta_of(kind, rng))
        line = b"COMMIT %d:%d:0" % (kind, count)
        fr = frame(line, body) if rng.random() < 0.8 else reframe(rng, line, body)[1]
        return "commit %d: %s" % (kind, desc), b"".join(login("root") + [fr])
    if family == "history":
        # What a client holds, as nonsense: short ones are read on the
        # event loop, long ones on the pool.
        tail = sorted(rng.sample(range(1, count + 8), rng.randrange(0, min(count, 5) + 1)))
        desc, body = mutate_delta(rng, 0, history(rng.randrange(0, count + 2), tail))
        if rng.random() < 0.3:
            body = varint(0) + varint(3000) + b"".join(varint(n) for n in range(10 ** 6, 10 ** 6 + 3000))
            desc = "a tail of 3000"
        line = b"GET.COMMITS %d" % rng.choice([count, count + 1, 1, 2 ** 32 - 1])
        return "history: %s" % desc, b"".join(login() + [frame(line, body), frame(b"GET.CATALOG")])
    if family == "framing":
        line, body = rng.choice([(b"GET.COMMITS %d" % count, history(0)), (b"COMMIT 1025:0:0", add_edge(chain_at(rng))),
                                 (b"LOGIN mut:mutpw", b"x" * 100), (b"GET.CATALOG", b"")])
        op, fr = reframe(rng, line, body)
        return "%s: %s" % (line.decode(), op), b"".join(login() + [fr, frame(b"GET.CATALOG")])
    raise AssertionError(family)


def http_case(rng, family):
    reqs = [r for r, _ in http_requests()]
    if family == "http_blind":
        i = rng.randrange(len(reqs))
        desc, data = mutate_bytes(rng, reqs[i])
        return "http %d: %s" % (i, desc), data
    n = rng.randrange(2, 30)
    return "http pipeline of %d" % n, b"".join(rng.choice(reqs) for _ in range(n))


def hello_case(rng, ca_file):
    """A ClientHello, cut, flipped or with odd lengths in its ALPN list."""
    alpn = rng.choice([("tulk/1.1",), ("http/1.1",), ("tulk/1.1", "http/1.1"), ("x" * 200, "tulk/1.1")])
    hello = client_hello(ca_file, alpn)
    at = hello.find(b"\x00\x10")  # the ALPN extension's type, as a guess
    if rng.random() < 0.4 and at > 0:
        odd = struct.pack(">H", rng.choice([0, 1, 2, 7, 8, 9, 0xFFFF, len(hello)]))
        where = at + rng.choice([2, 4])
        return "alpn %s length %r at %d" % (alpn, odd, where), hello[:where] + odd + hello[where + 2:]
    if rng.random() < 0.2:
        odd = struct.pack(">H", rng.choice([0, 1, 0x4000, 0x4001, 0xFFFF]))
        return "record length %r" % odd, hello[:3] + odd + hello[5:]
    desc, data = mutate_bytes(rng, hello)
    return "hello %s: %s" % (alpn, desc), data


def run_case(world, desc, data, rng, alpn=None, may_leave=True):
    """Sends one case and reads to the end; None when the peer went away
    at once instead (sent and closed, without reading a byte)."""
    how, pieces = deliver(rng)
    kw = {"alpn": alpn} if alpn else {}
    # Addresses of their own, so that mistyped logins are throttled apart
    # from the checking client's.
    source = "127.0.5.%d" % rng.randrange(1, 250)
    leave = rng.random() < 0.1 and may_leave
    with RawTls(world.server.port, world.ca_file, source=source, **kw) as t:
        t.send(data, pieces)
        if leave:
            return None
        t.half_close()
        out, closed = t.read_to_end(CASE_SECONDS)
    assert closed, "server still open %d s after the end of %s (%s)" % (CASE_SECONDS, desc, how)
    return out


def open_fds(server):
    return len(os.listdir("/proc/%d/fd" % server.proc.pid))


def settled_fds(server, at_most):
    """The server's open descriptors once the ended connections are gone."""
    deadline = time.monotonic() + 10
    while open_fds(server) > at_most and time.monotonic() < deadline:
        time.sleep(0.05)
    return open_fds(server)


def test_the_sessions_before_mutation_pass(world):
    """The unbroken sessions get what a client expects: the mutations start
    from requests the server takes."""
    rng = random.Random(1)
    for name, frames in sorted(protocol_sessions(rng, world.count).items()):
        out = run_case(world, name, b"".join(login() + frames), rng, may_leave=False)
        assert [line.split(" ", 1)[0] for line in replies(out)] == ["OK", "OK", "OK"], (name, replies(out))
    for kind in range(1025, 1033):
        line = b"COMMIT %d:%d:0" % (kind, world.count)
        body = delta_of(kind, rng, node={1029: 1, 1032: 5}.get(kind, 2))
        out = run_case(world, str(kind), b"".join(login("root") + [frame(line, body)]), rng, may_leave=False)
        assert replies(out)[2].startswith("OK "), (kind, replies(out))
        world.count, world.records = world.check("kind %d" % kind)
    for req, status in http_requests():
        out = run_case(world, req, req, rng, alpn=("http/1.1",), may_leave=False)
        assert out.split(b" ", 2)[1:2] == [b"%d" % status], (req, out[:200])


PROTOCOL_FAMILIES = ["blind", "line", "login", "pipeline", "commit_body", "framing", "history"]
HTTP_FAMILIES = ["http_blind", "http_pipeline", "hello", "plain"]


@pytest.mark.parametrize("family", PROTOCOL_FAMILIES + HTTP_FAMILIES)
def test_mutated_sessions(world, family):
    seed = PROTOCOL_FAMILIES.index(family) if family in PROTOCOL_FAMILIES else 100 + HTTP_FAMILIES.index(family)
    rng = random.Random(seed)
    oks = set()
    unseen = 0  # commits a peer sent and left without reading the answer
    done = []
    tally = collections.Counter()
    first = world.count
    fds = open_fds(world.server)
    for case in range(CASES_PER_FAMILY):
        if family in ("hello", "plain"):
            # Below TLS: a broken ClientHello, or plain HTTP (redirected).
            desc, data = hello_case(rng, world.ca_file) if family == "hello" else http_case(rng, "http_blind")
            out, closed = raw_exchange(world.server.port, data, CASE_SECONDS, "127.0.5.%d" % rng.randrange(1, 250))
            assert closed, "server still open %d s after %s" % (CASE_SECONDS, desc)
            if family == "hello":
                out = b""  # whatever the handshake said
        elif family.startswith("http"):
            desc, data = http_case(rng, family)
            out = run_case(world, desc, data, rng, alpn=("http/1.1",))
        else:
            desc, data = protocol_case(rng, world.count, family)
            out = run_case(world, desc, data, rng)
            if out is None:
                unseen += data.count(b"COMMIT ")
            else:
                oks.update(int(line.split()[1].split(":")[1]) for line in replies(out)
                           if re.fullmatch(r"OK \d+:\d+:\d+", line))
        if family in PROTOCOL_FAMILIES:
            tally.update(line.split(" ", 1)[0] if not line.startswith(("ERR", "NO")) else line[:40]
                         for line in replies(out or b""))
        else:
            tally.update(m.decode() for m in re.findall(rb"HTTP/1\.[01] (\d{3}) ", out or b""))
        done.append("seed %d case %d: %s%s" % (seed, case, desc, ", left at once" if out is None else ""))
        if case % 20 == 19 or case == CASES_PER_FAMILY - 1:
            count, records = world.check(done[-1])
            new = set(range(world.count, count))
            assert oks <= new and len(new - oks) <= unseen, "commits stored %s, answered OK %s; cases:\n%s" % (
                sorted(new), sorted(oks), "\n".join(done[-20:]))
            world.count, world.records = count, records
            oks.clear()
            unseen = 0
    # Every connection of the cases has ended: no descriptor is left open.
    assert settled_fds(world.server, fds) <= fds, (open_fds(world.server), fds)
    print("%s: %d cases, %d commits stored; replies %s" % (family, CASES_PER_FAMILY, world.count - first,
                                                          dict(tally.most_common(12))))
    # Whatever the peers broke, no debug line shows their password, but for
    # the arguments of another command where a peer put it itself.
    own = re.compile(r"\]: handle msg: (SELECT|GET[._][A-Z._]+|COMMIT) ", re.I)
    assert not [line for line in world.server.lines if "mutpw" in line and not own.search(line)]
    # What was stored replays from disk as it was served.
    world.stop()
    world.start()
    assert world.stored() == (world.count, world.records)



# ----- faults the mutations found


@pytest.mark.parametrize("line", [
    b"LOGN ann:annpw",      # a mistyped tag
    b"annpw",               # the rest of a LOGIN whose line was cut
    b"LOGIN.X ann:annpw",
    b"login ann:annpw",     # the command itself, in lower case
    b"X" * 300 + b" ann:annpw",
], ids=["mistyped tag", "rest of a cut line", "tag of no command", "lower case", "long tag"])
def test_lines_of_no_command_keep_the_password_out_of_debug_lines(world, line):
    out = run_case(world, line, frame(line) + frame(b"GET.CATALOG"), random.Random(0), may_leave=False)
    assert len(replies(out)) == 2
    with world.session():
        pass  # the server has handled the case's lines before this one's
    world.stop()
    assert not [text for text in world.server.lines if "annpw" in text]
