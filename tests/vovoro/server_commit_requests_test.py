"""tulk-vovoro's answers to malformed or refused GET.COMMIT, GET.COMMITS and
COMMIT requests: argument checks, the history a client declares, rights,
and bodies that do not decode. (Commits that go through are tested with
real clients in server_commit_test.cc.)"""

import pytest

from conftest import base_env, listening_server, write_tables
from server_session_test import wait_loaded
from tulk_client import Client, varint

ACCOUNTS = [("root", 0, "rootpw", "R"), ("ann", 2, "annpw", "Ann"), ("rita", 4, "ritapw", "Rita")]
GARBAGE = b"\xff" * 40  # decodes as no delta


def history(count, tail=()):
    """A commit history as the model encodes it: the count, then the tail
    newest first."""
    tail = sorted(tail, reverse=True)
    return varint(count) + varint(len(tail)) + b"".join(varint(t) for t in tail)


@pytest.fixture
def server(confdir, ca_file):
    write_tables(confdir, ACCOUNTS, [("brain", 1, "B"), ("frozen", 4, "F")])
    srv = listening_server(confdir, env=base_env(TULK_DEBUG="1"))
    with srv:
        wait_loaded(srv, ca_file, "root", "rootpw", "brain")
        wait_loaded(srv, ca_file, "root", "rootpw", "frozen")
        yield srv
        status, err = srv.stop()
        assert status == 0, err


def session(server, ca_file, user="ann", project="brain"):
    c = Client(server.port, ca_file)
    assert c.request("LOGIN %s:%spw" % (user, user)).tag == "OK"
    if project:
        assert c.request("SELECT " + project).tag == "OK"
    return c


@pytest.mark.parametrize("line,reply", [
    ("COMMIT", "ERR args needed"),
    ("COMMIT x:1:2", "ERR need type"),
    ("COMMIT -", "ERR need type"),
    ("COMMIT 1025", "ERR need base"),
    ("COMMIT 1025:", "ERR need base"),
    ("COMMIT 1025:x", "ERR need base"),
    ("COMMIT 1025:3", "ERR need tip"),
    ("COMMIT 1025:3:", "ERR need tip"),
    ("COMMIT 1025:3:4:5", "ERR too many args"),
    ("COMMIT 1025:3:4x", "ERR too many args"),
    ("COMMIT 1025:4294967296:0", "ERR wrong base"),
    ("COMMIT 1025:0:4294967296", "ERR wrong tip"),
    ("GET.COMMIT", "ERR args needed"),
    ("GET.COMMIT x", "ERR need an uint64_t"),
    ("GET.COMMIT -", "ERR need an uint64_t"),
    ("GET.COMMIT 12x", "ERR too many args"),
    ("GET.COMMIT -1", "NO Not found."),
    ("GET.COMMIT 0", "NO Not found."),
    ("GET.COMMITS", "ERR args needed"),
    ("GET.COMMITS 1:2", "ERR too many args"),
    ("GET.COMMITS 4294967296", "ERR bound too large"),
])
def test_argument_checks(server, ca_file, line, reply):
    with session(server, ca_file) as c:
        # With and without a body: either way the session goes on.
        assert c.request(line).line == reply
        assert c.request(line, body=b"b" * 30000).line == reply
        assert c.request("SELECT brain").tag == "OK"


def test_commits_need_a_body_and_rights(server, ca_file):
    with session(server, ca_file) as c:
        assert c.request("COMMIT 1025:0:0").line == "ERR need a delta"
        assert c.request("GET.COMMITS 5").line == "ERR need a history"
    with session(server, ca_file, project=None) as c:
        assert c.request("COMMIT 1025:0:0", body=GARBAGE).line == "NO 0"
        assert c.request("GET.COMMITS 5", body=history(0)).line == "NO Permission denied."
        assert c.request("GET.COMMIT 0").line == "NO Permission denied."
    with session(server, ca_file, "rita") as c:
        assert c.request("COMMIT 1025:0:0", body=GARBAGE).line == "NO 0"  # restricted reads only
        assert c.request("GET.COMMITS 5", body=history(0)).line == "ERR bad history"
    with session(server, ca_file, project="frozen") as c:
        assert c.request("COMMIT 1025:0:0", body=GARBAGE).line == "NO 0"
    with session(server, ca_file, "root", "frozen") as c:
        # Root passes every rule; the model then refuses what does not decode.
        assert c.request("COMMIT 1025:0:0", body=GARBAGE).line == "ERR failed to load delta"
        # Kinds without a rule reach the model for root alone.
        assert c.request("COMMIT 0:0:0", body=GARBAGE).line == "ERR invalid delta type"
        assert c.request("COMMIT 2000:0:0", body=GARBAGE).line == "ERR invalid delta type2"
    with session(server, ca_file) as c:
        assert c.request("COMMIT 2000:0:0", body=GARBAGE).line == "NO 0"


def test_superseded_session_has_no_repository(server, ca_file):
    with session(server, ca_file) as a, session(server, ca_file) as b:
        assert a.request("COMMIT 1025:0:0", body=GARBAGE).line == "NO no repository:"
        assert a.request("GET.COMMITS 5", body=history(0)).line == "NO no repository"
        assert a.request("GET.COMMIT 0").line == "NO no repository"
        assert b.request("COMMIT 1025:0:0", body=GARBAGE).line == "ERR failed to load delta"


def test_what_a_client_declares_may_only_grow(server, ca_file):
    passes = "ERR failed to load delta"  # past every check, the body is read
    steps = [
        ("1025:10:0", passes),        # count 10 recorded
        ("1025:9:0", "ERR wrong base"),
        ("1025:10:0", passes),
        ("1025:0:0", passes),
        ("1025:0:10", "ERR wrong tip"),   # not above the count
        ("1025:0:12", passes),        # tail 12 recorded
        ("1025:0:11", "ERR wrong tip"),   # below the newest tail number
        ("1025:0:12", passes),
        ("1025:12:0", passes),        # the count absorbs the tail: 13
        ("1025:0:13", "ERR wrong tip"),
        ("66561:13:14", passes),      # 65536 + 1025 is 1025
    ]
    with session(server, ca_file) as c:
        for args, reply in steps:
            assert c.request("COMMIT " + args, body=GARBAGE).line == reply, args


@pytest.mark.parametrize("body,reply", [
    (history(3), "ERR bad history"),           # at the bound
    (history(4), "ERR bad history"),           # past it
    (b"\xff\xff\xff\xff\xff\xff", "ERR bad history"),  # no history at all
    (history(1, [1]), "ERR bad history"),      # a tail number not above the count
    (history(0), "ERR bad history"),           # the empty repository has nothing below 3
])
def test_histories_that_need_nothing_or_do_not_decode(server, ca_file, body, reply):
    with session(server, ca_file) as c:
        assert c.request("GET.COMMITS 3", body=body).line == reply
        assert c.request("SELECT brain").tag == "OK"
