"""tulk-vovoro's protocol sessions over TLS: choosing the protocol on the one
port, LOGIN, SELECT with access lists, GET.CATALOG, GET.STATE and
GET.MODEL, and how bad requests are answered."""

import signal
import socket
import ssl
import subprocess
import time

import pytest

from conftest import TIMEOUT, base_env, listening_server, write_tables
from tulk_client import Client, tls_connect

ACCOUNTS = [
    ("root", 0, "rootpw", "Super Administrator"),
    ("admin", 1, "adminpw", "The Admin"),
    ("ann", 2, "annpw", "Ann Notator"),
    ("paul", 3, "paulpw", "Paul Proof"),
    ("rita", 4, "ritapw", "Rita Restricted"),
    ("lock", 10, "lockpw", "Locked Out"),
    ("bob", 2, "bobpw", "Bob"),
]
PROJECTS = [
    ("brain", 1, "The brain"),
    ("listed", 1, "With an access list"),
    ("closed", 3, "Closed for most"),
]
# ann named; tiers up to 3 (paul) made 4; everyone else nobody.
ACLS = {"listed": "ann:3\n@3:4\n*:99\n", "closed": "*:99\n"}


@pytest.fixture
def server(confdir, ca_file):
    write_tables(confdir, ACCOUNTS, PROJECTS, ACLS)
    srv = listening_server(confdir, env=base_env(TULK_DEBUG="1", TULK_HANDSHAKE_TIMEOUT="0.6"))
    with srv:
        for name, _, _ in PROJECTS:
            wait_loaded(srv, ca_file, "root", "rootpw", name)
        yield srv
        status, err = srv.stop()
        assert status == 0, err


def client(server, ca_file):
    return Client(server.port, ca_file)


def login(c, user):
    password = {a[0]: a[2] for a in ACCOUNTS}[user]
    r = c.request("LOGIN %s:%s" % (user, password))
    assert r.tag == "OK", r
    return r


def wait_loaded(srv, ca_file, user, password, project):
    """Waits until the repository answers SELECT with OK."""
    with Client(srv.port, ca_file) as c:
        assert c.request("LOGIN %s:%s" % (user, password)).tag == "OK"
        deadline = time.time() + TIMEOUT
        while c.request("SELECT " + project).tag != "OK":
            assert time.time() < deadline, "repository %s not loaded" % project
            time.sleep(0.05)


# ----- the one port


def test_openssl_client_sees_the_protocol_selected(server, ca_file):
    p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % server.port, "-alpn", "tulk/1.1",
                        "-CAfile", ca_file, "-verify_return_error"],
                       input=b"", capture_output=True, timeout=TIMEOUT)
    out = p.stdout.decode()
    assert "ALPN protocol: tulk/1.1" in out, out
    assert "Verify return code: 0 (ok)" in out


@pytest.mark.parametrize("offered,chosen", [
    (["tulk/1.1"], "tulk/1.1"),
    (["tulk/1.1", "http/1.1"], "tulk/1.1"),
    (["spdy/1", "http/1.1", "tulk/1.1"], "http/1.1"),
    (["tulk/1.0", "tulk/1.10"], None),
    ([], None),
])
def test_protocol_choice_follows_the_client_order(server, ca_file, offered, chosen):
    with tls_connect(server.port, ca_file, alpn=offered) as s:
        assert s.selected_alpn_protocol() == chosen
        assert s.version() in ("TLSv1.2", "TLSv1.3")


def http_answer(sock, target):
    sock.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % target)
    data = b""
    while True:
        piece = sock.recv(4096)
        if not piece:
            return data
        data += piece


@pytest.mark.parametrize("over_tls, target, status", [(False, b"/", "301"), (True, b"/missing", "404")])
def test_http_gets_a_complete_answer_and_the_end(server, ca_file, over_tls, target, status):
    if over_tls:
        sock = tls_connect(server.port, ca_file, alpn=["http/1.1"])
    else:
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
    with sock:
        data = http_answer(sock, target)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0].startswith("HTTP/1.1 " + status)
    length = [int(l.split(":")[1]) for l in lines if l.lower().startswith("content-length:")]
    assert length == [len(body)]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_tls_is_at_least_version_1_2(server, ca_file):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca_file)
    ctx.minimum_version = ssl.TLSVersion.TLSv1
    ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as raw:
        with pytest.raises(ssl.SSLError) as refused:
            ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    # The server's alert, not the client's own refusal.
    assert "ALERT_PROTOCOL_VERSION" in str(refused.value)


@pytest.mark.parametrize("send", [b"", b"\x16\x03"])
def test_a_silent_peer_is_closed_after_the_time_limit(server, send):
    # Nothing at all, or the start of a TLS record that never goes on.
    with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as s:
        s.sendall(send)
        start = time.time()
        assert s.recv(100) == b""
        assert time.time() - start < 5


# ----- LOGIN


def test_login_answers_the_tier_and_description(server, ca_file):
    with client(server, ca_file) as c:
        c.send_raw(b"\n\n")  # heartbeats change nothing
        r = c.request("LOGIN ann:annpw")
        assert (r.line, r.form, r.marker) == ("OK 2:Ann Notator", "none", b"\xcc\x00\x00")
        c.send_raw(b"\n")
        assert c.request("LOGIN paul:paulpw").line == "OK 3:Paul Proof"


@pytest.mark.parametrize("line,reply", [
    ("LOGIN ann:wrong", "NO Authentication failure."),
    ("LOGIN nobody:annpw", "NO Authentication failure."),
    ("LOGIN ann:", "NO Authentication failure."),
    ("LOGIN ann:annpw:", "NO Authentication failure."),
    ("LOGIN annpw", "ERR need USERNAME:PASSWORD"),
    ("LOGIN", "ERR need USERNAME:PASSWORD"),
])
def test_refused_logins(server, ca_file, line, reply):
    with client(server, ca_file) as c:
        assert c.request(line).line == reply
        # Refused: still no rights.
        assert c.request("SELECT brain").line == "NO Permission denied."


def test_password_with_colons_and_empty_password(confdir, ca_file):
    write_tables(confdir, [("ann", 2, "a:b:c", "Ann")], [])
    (confdir / "accounts").write_text((confdir / "accounts").read_text() + "eve:2:" + "0" * 32 + ":Eve\n")
    with listening_server(confdir, env=base_env(TULK_DEBUG="1", TULK_INIT_PASSWORD="init")) as srv:
        with Client(srv.port, ca_file) as c:
            assert c.request("LOGIN ann:a:b:c").line == "OK 2:Ann"
            assert c.request("LOGIN ann:a:b").line == "NO Authentication failure."
            # An account without a password of its own opens with the
            # initial password only, never with an empty one.
            assert c.request("LOGIN eve:").line == "NO Authentication failure."
            assert c.request("LOGIN eve:init").line == "OK 2:Eve"
        status, err = srv.stop()
    assert status == 0
    assert "a:b:c" not in err and "init" not in err.replace("init projects", "")


def test_long_descriptions_are_cut_to_the_line_limit(confdir, ca_file):
    gecos = "Ä" * 400  # two bytes each
    write_tables(confdir, [("ann", 2, "pw", gecos)], [("brain", 1, "ü" * 400)])
    with listening_server(confdir) as srv:
        wait_loaded(srv, ca_file, "ann", "pw", "brain")
        with Client(srv.port, ca_file) as c:
            r = c.request("LOGIN ann:pw")
            assert r.line.startswith("OK 2:ÄÄ") and len(r.line.encode()) + 1 <= 512
            r = c.request("SELECT brain")
            assert r.line.startswith("OK 2:1:0::üü") and len(r.line.encode()) + 1 <= 512
        assert srv.stop()[0] == 0


# ----- SELECT


@pytest.mark.parametrize("user,project,reply", [
    ("ann", "brain", "OK 2:1:0::The brain"),
    ("ann", "listed", "OK 3:1:0::With an access list"),     # named in the list
    ("paul", "listed", "OK 4:1:0::With an access list"),    # @3:4
    ("rita", "listed", "NO Permission denied."),           # *:99
    ("bob", "listed", "OK 4:1:0::With an access list"),     # tier 2, @3:4
    ("root", "closed", "OK 0:3:0::Closed for most"),        # root ignores the list
    ("admin", "closed", "NO Permission denied."),
    ("lock", "brain", "NO Permission denied."),            # account tier 10
    ("ann", "missing", "NO project not found"),
    ("ann", "../brain", "NO project not found"),
])
def test_select_follows_the_access_lists(server, ca_file, user, project, reply):
    with client(server, ca_file) as c:
        login(c, user)
        assert c.request("SELECT " + project).line == reply


def test_select_needs_a_login_and_a_name(server, ca_file):
    with client(server, ca_file) as c:
        assert c.request("SELECT brain").line == "NO Permission denied."
        login(c, "ann")
        assert c.request("SELECT").line == "ERR need DATASET"


def test_restricted_user_reads_but_the_locked_list_entry_does_not(confdir, ca_file):
    # A list entry of 10 passes SELECT; the project commands then refuse.
    write_tables(confdir, ACCOUNTS, [("brain", 1, "B")], {"brain": "ann:10\n"})
    write_file(confdir / "DATA" / "brain.catalog", b"catalog")
    write_file(confdir / "STATE" / "ann@brain.tmp", b"state")
    with listening_server(confdir) as srv:
        wait_loaded(srv, ca_file, "root", "rootpw", "brain")
        with Client(srv.port, ca_file) as c:
            login(c, "ann")
            assert c.request("SELECT brain").line == "OK 10:1:0::B"
            assert c.request("GET.CATALOG").line == "NO Permission denied."
            assert c.request("GET.MODEL").line == "NO Permission denied."
            r = c.request("GET.STATE")  # the account tier counts here
            assert (r.line, r.body) == ("OK", b"state")
        with Client(srv.port, ca_file) as c:
            login(c, "rita")
            assert c.request("SELECT brain").line == "OK 4:1:0::B"
            assert c.request("GET.CATALOG").body == b"catalog"
        assert srv.stop()[0] == 0


# ----- GET.CATALOG, GET.STATE, GET.MODEL


def write_file(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def pattern(n):
    return bytes((i * 7 + i // 251) % 256 for i in range(n))


@pytest.mark.parametrize("size,form,chunks", [
    (0, "short", None),
    (100, "short", None),
    (4096, "short", None),
    (4097, "stream", [4096, 1]),
    (10000, "stream", [4096, 4096, 1808]),
])
def test_catalog_and_state_inline_up_to_4096_bytes(server, ca_file, confdir, size, form, chunks):
    data = pattern(size)
    write_file(confdir / "DATA" / "brain.catalog", data)
    write_file(confdir / "STATE" / "ann@brain.tmp", data[::-1])
    with client(server, ca_file) as c:
        login(c, "ann")
        assert c.request("SELECT brain").tag == "OK"
        for command, expected in (("GET.CATALOG", data), ("get.state", data[::-1])):
            r = c.request(command)
            assert (r.line, r.form, r.body_type, r.length, r.body) == ("OK", form, 0, size, expected)
            if chunks:
                assert [len(d) for _, d in r.chunks] == chunks
                assert [f for f, _ in r.chunks] == [False] * (len(chunks) - 1) + [True]


def test_missing_files_and_rights(server, ca_file):
    with client(server, ca_file) as c:
        for command in ("GET.CATALOG", "GET.STATE", "GET.MODEL"):
            assert c.request(command).line == "NO Permission denied."
            assert c.request(command + " x").line == "ERR no args needed"
        login(c, "ann")
        assert c.request("GET.STATE").line == "NO Not found."
        assert c.request("SELECT brain").tag == "OK"
        assert c.request("GET.CATALOG").line == "NO Not found."
        assert c.request("GET.STATE").line == "NO Not found."


def test_model_of_an_empty_repository(server, ca_file):
    with client(server, ca_file) as c:
        login(c, "ann")
        assert c.request("SELECT brain").line == "OK 2:1:0::The brain"
        deadline = time.time() + TIMEOUT
        while True:
            r = c.request("GET.MODEL")
            if r.line != "NO Not found.":  # the first snapshot may be on its way
                break
            assert time.time() < deadline
            time.sleep(0.05)
        assert (r.line, r.form, r.length, r.chunks) == ("OK", "stream", 4, [(True, b"\0\0\0\0")])


def test_selection_superseded_by_the_same_user_elsewhere(server, ca_file, confdir):
    write_file(confdir / "DATA" / "brain.catalog", b"cat")
    with client(server, ca_file) as a, client(server, ca_file) as b, client(server, ca_file) as other:
        for c in (a, b, other):
            login(c, "ann" if c is not other else "bob")
        assert a.request("SELECT brain").tag == "OK"
        assert other.request("SELECT brain").tag == "OK"
        assert b.request("SELECT brain").tag == "OK"
        assert a.request("GET.MODEL").line == "NO no repository"
        assert a.request("GET.CATALOG").line == "NO Not found."
        assert b.request("GET.CATALOG").body == b"cat"
        assert other.request("GET.CATALOG").body == b"cat"  # another user is not superseded
        assert a.request("SELECT brain").tag == "OK"
        assert b.request("GET.CATALOG").line == "NO Not found."


def test_login_as_another_user_drops_the_selection(server, ca_file, confdir):
    write_file(confdir / "DATA" / "brain.catalog", b"cat")
    with client(server, ca_file) as c:
        login(c, "ann")
        assert c.request("SELECT brain").tag == "OK"
        login(c, "ann")  # the same user again keeps it
        assert c.request("GET.CATALOG").body == b"cat"
        login(c, "bob")
        assert c.request("GET.CATALOG").line == "NO Permission denied."


# ----- bad requests


def test_tags_in_any_case(server, ca_file):
    with client(server, ca_file) as c:
        login(c, "ann")
        for tag in ("SELECT", "select", "Select"):
            assert c.request(tag + " brain").tag == "OK"
        for tag in ("GET.MODEL", "get.model", "Get.Model"):
            assert c.request(tag).tag in ("OK", "NO")


def test_unknown_commands_and_bodies_nobody_asked_for(server, ca_file):
    with client(server, ca_file) as c:
        assert c.request("FROB").line == "ERR Unknown command."
        assert c.request("FROB x:y", body=b"z" * 50000).line == "ERR Unknown command."
        assert c.request("LOGIN ann:annpw", body=b"body", streamed=False).line == "OK 2:Ann Notator"
        assert c.request("GET.CATALOG x", body=b"y" * 20000).line == "ERR no args needed"
        assert c.request("SELECT brain").tag == "OK"


@pytest.mark.parametrize("bad", [b"1LOGIN x\n", b"A..B\n", b"GET.MODEL\n\x00\x00\x00", b"x" * 600 + b"\n"])
def test_a_malformed_request_ends_only_its_connection(server, ca_file, bad):
    with client(server, ca_file) as good, client(server, ca_file) as c:
        login(good, "ann")
        login(c, "ann")
        c.send_raw(bad)
        assert c.closed_by_peer()
        assert good.request("SELECT brain").tag == "OK"


# ----- repositories and stopping


def test_a_repository_that_fails_to_load_stays_unloaded(confdir, ca_file):
    write_tables(confdir, ACCOUNTS, [("good", 1, "G"), ("bad", 1, "B")])
    write_file(confdir / "REPO" / "bad.repo", b"this is no archive" * 100)
    with listening_server(confdir) as srv:
        wait_loaded(srv, ca_file, "root", "rootpw", "good")
        with client(srv, ca_file) as c:
            login(c, "ann")
            assert c.request("SELECT bad").line == "NO no repository"  # no new attempt for ann
            login(c, "admin")
            assert c.request("SELECT bad").line == "NO no repository"  # an admin's starts one
            deadline = time.time() + TIMEOUT
            while "".join(srv.lines).count("failed to load repo `bad': ") < 2:
                assert time.time() < deadline
                time.sleep(0.05)
            assert c.request("SELECT good").tag == "OK"
        status, err = srv.stop()
    assert status == 0
    assert err.count("failed to load repo `bad': ") == 2
    assert (confdir / "REPO" / "bad.repo").read_bytes() == b"this is no archive" * 100


def test_a_gentle_stop_serves_open_sessions_to_their_end(server, ca_file):
    with client(server, ca_file) as c:
        login(c, "ann")
        server.signal(signal.SIGINT)
        assert server.running_after(0.3)
        assert c.request("SELECT brain").tag == "OK"
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT).close()
    status, err = server.wait()
    assert status == 0, err
    assert "forced stop" not in err
