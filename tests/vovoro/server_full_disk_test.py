"""tulk-vovoro on a small file system that fills up (a tmpfs of 8 MiB,
mounted by the test, which needs root): a commit that could not be stored
is never answered OK; the server keeps running and answers reads; an
upload past the end fails and leaves the old file; account changes that
cannot be saved leave the old accounts file; once space is freed, commits
go on and the changes are saved, and a restart replays every commit
answered OK."""

import os
import subprocess
import time

import pytest

from conftest import TIMEOUT, listening_server, write_tables
from durable import Committer, accounts_in, basic, check_history, read_history, session
from http_client import exchange
from server_http_data_test import PW
from server_session_test import wait_loaded

USERS = ["ann", "bob", "cid"]
ACCOUNTS = [("root", 0, "rootpw", "R")] + [(u, 2, u + "pw", u.title()) for u in USERS]
ROOM_LEFT = 96 * 1024  # what the filler leaves of the file system

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small file system needs root")


@pytest.fixture
def small_disk(tmp_path, tls_files):
    """A configuration folder on a tmpfs of 8 MiB, unmounted at the end."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "tmpfs", str(mnt)], capture_output=True,
                       text=True)
    if p.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + p.stderr.strip())
    try:
        d = mnt / "conf"
        d.mkdir()
        for name in ("certificate", "private.key"):
            (d / name).write_bytes((tls_files / name).read_bytes())
        yield d
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=True)


def fill(folder, leave):
    """A filler file that leaves about `leave` bytes free."""
    st = os.statvfs(folder)
    free = st.f_bavail * st.f_frsize
    filler = folder.parent / "filler"
    with open(filler, "ab") as f:
        f.write(b"\0" * max(0, free - leave))
    return filler


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def put(port, ca_file, name, data):
    return exchange(port, ca_file, "PUT", "/api/data/img/" + name, body=data, fields=(basic("img", PW),))


def wait_for_line(server, text):
    """Waits until the server has written a line holding text."""
    deadline = time.monotonic() + TIMEOUT
    while not any(text in line for line in list(server.lines)):
        assert time.monotonic() < deadline, "no line %r: %s" % (text, "".join(server.lines)[-3000:])
        time.sleep(0.01)


def start(confdir, ca_file):
    s = listening_server(confdir)
    wait_loaded(s, ca_file, "root", "rootpw", "brain")
    return s


def test_a_full_disk_loses_nothing_answered(small_disk, ca_file):
    confdir = small_disk
    write_tables(confdir, ACCOUNTS, [("brain", 1, "B")])
    s = start(confdir, ca_file)
    with s:
        r = exchange(s.port, ca_file, "PUT", "/api/catalog/img/" + PW, body=b"catalog\n")
        assert r.status == 200, r.body
        assert put(s.port, ca_file, "a.webm", b"old version").body == b"ok"
        first = Committer(s.port, ca_file, "ann", seed=1, most=50)
        first.run()
        assert len(first.oks) == 50
        status, err = s.stop()
        assert status == 0, err
    accounts_before = accounts_in(confdir)
    projects_before = (confdir / "projects").read_bytes()

    s = start(confdir, ca_file)
    with s:
        filler = fill(confdir, ROOM_LEFT)
        # Several clients commit until the disk refuses them (their commits
        # are stored in groups, as many as came in during a sync).
        fills = [Committer(s.port, ca_file, u, seed=2 + k, most=20000, stop_at="ERR") for k, u in enumerate(USERS)]
        for c in fills:
            c.start()
        for c in fills:
            c.finish(60, halt=False)
            assert c.replies.get("ERR") == 1, (c.replies, c.failure, c.last)
            assert c.failure is None and c.cut is None
        # The server goes on: reads work, the refused commits left no trace.
        records = read_history(s.port, ca_file)
        check_history(records, [first] + fills)
        with session(s.port, ca_file, "cid")[0] as c:
            assert c.request("GET.MODEL").tag == "OK"
        # An upload past the end fails and keeps the old file.
        r = put(s.port, ca_file, "a.webm", b"x" * (2 * ROOM_LEFT + 500000))
        assert r.status == 500 and r.body == b"failed to write data", (r.status, r.body)
        assert (confdir / "DATA" / "img" / "a.webm").read_bytes() == b"old version"
        assert os.listdir(confdir / "DATA" / ".incoming") == []
        # An account change that cannot be saved: the old file stays whole.
        fill(confdir, 0)
        # The change is made, and the answer says it is not saved yet.
        r = exchange(s.port, ca_file, "POST", "/api/register", body=b"newbie:pw3\nNew")
        assert (r.status, r.body) == (200, b"Failed to write line. (write(): No space left on device)"), r.body
        wait_for_line(s, "fatal: Failed to write line. (write(): No space left")
        more = Committer(s.port, ca_file, "cid", seed=9, most=5)
        more.run()
        # A commit may still fit into pages the archive freed: then it is
        # stored and answered OK (the restart below checks it).
        assert set(more.replies) <= {"ERR", "OK"} and more.replies.get("ERR"), (more.replies, more.last)
        assert accounts_in(confdir) == accounts_before
        assert (confdir / "projects").read_bytes() == projects_before
        assert not (confdir / "accounts@new").exists()

        # Space again: commits go on, the change is saved at the next pass.
        filler.unlink()
        after = Committer(s.port, ca_file, "ann", seed=20, most=30)
        after.run()
        assert after.replies == {"OK": 30}, after.replies
        r = exchange(s.port, ca_file, "POST", "/api/register", body=b"later:pw3\nLater")
        assert (r.status, r.body) == (200, b""), r.body
        # Saved before it was answered, with the change that waited.
        accounts = accounts_in(confdir)
        assert {"newbie", "later"} <= set(accounts), sorted(accounts)
        status, err = s.stop()
        assert status == 0, err
    assert "failed to store commit" in err, err
    accounts = accounts_in(confdir)
    assert {"newbie", "later"} <= set(accounts) and set(accounts_before) <= set(accounts)

    # A restart replays everything answered OK.
    s = start(confdir, ca_file)
    with s:
        records = read_history(s.port, ca_file)
        check_history(records, [first] + fills + [more, after])
        assert len(records) == 50 + sum(len(c.oks) for c in fills + [more]) + 30
        status, err = s.stop()
        assert status == 0, err
