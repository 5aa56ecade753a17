"""tulk-vovoro started on a folder whose files are damaged: a cut or
byte-flipped repository archive, a lock file left behind, a folder where
a file should be, files it may not read or write, cut or flipped account,
project and access-list files. Each gives a clear message that names the
file; a repository that cannot be replayed fails alone while the others
serve; and no file that could not be read is written over.

TULK_DAMAGE_SEED picks other bytes to flip."""

import os
import random
import shutil
import socket
import subprocess

import pytest

import conftest
from conftest import TIMEOUT, listening_server, run, snapshot, write_tables
from durable import Committer, add_edge, basic, chain, read_history, session
from http_client import exchange
from server_http_data_test import PW
from server_session_test import wait_loaded
from tulk_client import Client

ACCOUNTS = [("root", 0, "rootpw", "R"), ("ann", 2, "annpw", "Ann"), ("bob", 2, "bobpw", "Bob")]
PROJECTS = [("brain", 1, "B"), ("other", 1, "O")]
SEED = int(os.environ.get("TULK_DAMAGE_SEED", "11"))
REPO = "REPO/brain.repo"
DROP_DAC = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]


@pytest.fixture(scope="module")
def stored(tmp_path_factory, tls_files, ca_file):
    """A folder whose repository brain holds 300 commits (an archive of 15
    pages) and whose repository other holds 5, with brain's catalog, ann's
    state and the image project img with one file, made once; and the
    records of brain."""
    d = tmp_path_factory.mktemp("stored")
    for name in ("certificate", "private.key"):
        shutil.copy(tls_files / name, d / name)
    write_tables(d, ACCOUNTS, PROJECTS)
    (d / "ACL" / "brain").write_text("ann:2\n@3:4\n")
    with listening_server(d) as s:
        wait_loaded(s, ca_file, "root", "rootpw", "brain")
        Committer(s.port, ca_file, "ann", seed=1, most=300).run()
        with session(s.port, ca_file, "bob", "other")[0] as c:
            rng = random.Random(3)
            for i in range(5):
                assert c.request("COMMIT 1025:0:0", body=add_edge(chain(rng, 900000 + i))).tag == "OK"
        records = read_history(s.port, ca_file)
        r = exchange(s.port, ca_file, "PUT", "/api/catalog/img/" + PW, body=b"catalog\n")
        assert r.status == 200, r.body
        r = exchange(s.port, ca_file, "PUT", "/api/data/img/a.webm", body=b"cube", fields=(basic("img", PW),))
        assert r.body == b"ok"
        status, err = s.stop()
        assert status == 0, err
    (d / "DATA" / "brain.catalog").write_text("catalog of brain\n")
    (d / "STATE" / "ann@brain.tmp").write_bytes(b"state of ann")
    return d, records


@pytest.fixture
def folder(stored, tmp_path):
    d = tmp_path / "conf"
    shutil.copytree(stored[0], d)
    return d


def serve_and_stop(folder, ca_file, check=None):
    """Starts the server, checks that it serves the repository other (and
    takes a commit there), runs check(server), stops it: stderr."""
    with listening_server(folder) as s:
        wait_loaded(s, ca_file, "root", "rootpw", "other")
        cl, count = session(s.port, ca_file, "bob", "other")
        with cl:
            line = cl.request("COMMIT 1025:%d:0" % count, body=add_edge(chain(random.Random(5), 990000))).line
            assert line.startswith("OK "), line
        if check:
            check(s)
        status, err = s.stop()
        assert status == 0, err
    return err


def root_client(s, ca_file):
    c = Client(s.port, ca_file)
    assert c.request("LOGIN root:rootpw").tag == "OK"
    return c


# ----- the repository archive


def select_and_read(folder, ca_file):
    """Serves folder once: the SELECT of "brain" and, when it opens, its
    stored records; with the server's standard error."""
    seen = {}

    def check(s):
        with root_client(s, ca_file) as c:
            seen["select"] = c.request("SELECT brain").line
        if seen["select"].startswith("OK"):
            seen["records"] = read_history(s.port, ca_file, "ann", "brain")
    return seen, serve_and_stop(folder, ca_file, check)


# Where the archive is cut, and what the start makes of it: refused alone
# with a message, or (an empty file, as a crash right after the archive
# was created leaves it) a repository never written to; a cut that takes
# only free pages off the end loses nothing.
@pytest.mark.parametrize("cut,outcome", [
    (0, "empty"),
    (100, "refused"),                # inside the first meta page
    (4096, "refused"),               # one of the two meta pages
    (8192 + 17, "refused"),          # the meta pages and a bit
    ("half", "refused"),
    (-4096, "same or refused"),      # the last page
])
def test_cut_archive(folder, ca_file, stored, cut, outcome):
    data = (folder / REPO).read_bytes()
    size = len(data) // 2 if cut == "half" else len(data) + cut if cut < 0 else cut
    (folder / REPO).write_bytes(data[:size])
    seen, err = select_and_read(folder, ca_file)
    if outcome == "empty":
        assert seen["records"] == []
        return
    assert (folder / REPO).read_bytes() == data[:size], "the archive was written"
    if outcome == "same or refused" and seen["select"].startswith("OK"):
        assert seen["records"] == stored[1]
        return
    assert seen["select"] == "NO no repository"
    lines = [l for l in err.splitlines() if l.startswith("failed to load repo `brain': ./REPO/brain.repo: ")]
    assert lines, err[-3000:]
    print(size, lines[0])


def test_flipped_archive_bytes(folder, ca_file, stored):
    """Each of a seeded set of bytes flipped on its own: the repository
    loads with its history, or fails alone with a message; the server
    never stops; the file stays as it was."""
    rng = random.Random(SEED)
    data = (folder / REPO).read_bytes()
    pristine = folder.parent / "pristine"
    shutil.copytree(folder, pristine)
    outcomes = {}
    for k in range(24):
        pos = rng.randrange(len(data))
        bit = 1 << rng.randrange(8)
        shutil.rmtree(folder)
        shutil.copytree(pristine, folder)
        damaged = bytearray(data)
        damaged[pos] ^= bit
        (folder / REPO).write_bytes(bytes(damaged))
        seen, err = select_and_read(folder, ca_file)
        assert (folder / REPO).read_bytes() == bytes(damaged), "byte %d: the archive was written" % pos
        if seen["select"].startswith("OK"):
            outcomes[pos] = "loaded, %s" % ("same history" if seen["records"] == stored[1] else "other history")
        else:
            assert "failed to load repo `brain': ./REPO/brain.repo: " in err, err[-2000:]
            outcomes[pos] = [l for l in err.splitlines() if l.startswith("failed to load repo")][0][26:90]
    print("\n".join("%6d: %s" % kv for kv in sorted(outcomes.items())))


def test_lock_files_left_behind(folder, ca_file, stored):
    """The lock file of a killed server, or one of garbage: the next start
    replays the repository without a step by hand."""
    for lock in (None, os.urandom(8192), b""):
        if lock is not None:
            (folder / (REPO + "-lock")).write_bytes(lock)
        with listening_server(folder) as s:
            wait_loaded(s, ca_file, "root", "rootpw", "brain")
            assert read_history(s.port, ca_file) == stored[1]
            s.proc.kill()
            s.proc.wait()
        assert (folder / (REPO + "-lock")).exists()


# ----- the account, project and access-list files


def damaged_variants(text, rng, count):
    """Seeded damages of a file's text: cut at a byte, a byte flipped."""
    out = []
    for _ in range(count):
        data = bytearray(text.encode())
        if rng.random() < 0.5:
            pos = rng.randrange(1, len(data))
            out.append(("cut at %d" % pos, bytes(data[:pos])))
        else:
            pos = rng.randrange(len(data))
            data[pos] ^= 1 << rng.randrange(8)
            out.append(("byte %d flipped" % pos, bytes(data)))
    return out


@pytest.mark.parametrize("name", ["accounts", "projects", "ACL/brain"])
def test_damaged_tables_are_named_and_left_alone(folder, name):
    """The server starts, or stops at once with a message naming the
    file; either way, no file is written."""
    text = (folder / name).read_text()
    rng = random.Random(SEED + len(name))
    tally = {"started": 0, "refused": 0}
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    for what, data in damaged_variants(text, rng, 16):
        (folder / name).write_bytes(data)
        before = snapshot(folder)
        # A start that gets as far as listening stops there: the port is taken.
        p = subprocess.run([conftest.PROGRAM, "-d", str(folder), "-b", "127.0.0.1:%d" % taken.getsockname()[1]],
                           capture_output=True, text=True, errors="backslashreplace", timeout=TIMEOUT,
                           env=conftest.base_env())
        status, err = p.returncode, p.stderr
        assert status in (0, 1), (what, status, err)
        if err.startswith("fatal: "):
            assert err.startswith("fatal: ./%s: " % name) and err.count("\n") == 1, (what, err)
            tally["refused"] += 1
        else:
            assert "async_listen()" in err, (what, err)
            tally["started"] += 1
        after = snapshot(folder)
        # Tables read and not changed are not written again (the store's
        # lock files are its own; a project whose name was damaged gets a
        # new, empty repository beside the others).
        changed = {k for k in before if before[k] != after.get(k) and not k.endswith("-lock")}
        assert changed == set(), what
    taken.close()
    print(name, tally)


# ----- folders where files should be, files the server may not read or write


def reads(s, ca_file):
    """What a client and a browser get of brain's catalog and ann's state,
    of an image file and of a commit to other."""
    out = {}
    with root_client(s, ca_file) as c:
        out["select"] = c.request("SELECT brain").line
    cl, count = session(s.port, ca_file, "ann", "other")
    with cl:
        out["commit"] = cl.request("COMMIT 1025:%d:0" % count, body=add_edge(chain(random.Random(9), 980000))).tag
    if out["select"].startswith("OK"):
        cl, _ = session(s.port, ca_file, "ann", "brain")
        with cl:
            out["catalog"] = cl.request("GET.CATALOG").line
            out["state"] = cl.request("GET.STATE").line
    out["image"] = exchange(s.port, ca_file, "GET", "/api/data/img/a.webm").status
    r = exchange(s.port, ca_file, "PUT", "/api/data/img/b.webm", body=b"new cube", fields=(basic("img", PW),))
    out["upload"] = (r.status, r.body)
    return out


SERVING = {"select": "OK 0:1:300::B", "commit": "OK", "catalog": "OK", "state": "OK", "image": 200,
           "upload": (200, b"ok")}
NO_BRAIN = {"select": "NO no repository", "commit": "OK", "image": 200, "upload": (200, b"ok")}


def as_folder(folder, name):
    path = folder / name
    if path.exists():
        path.unlink()
    path.mkdir()
    (path / "x").write_text("a file inside")


def as_file(folder, name):
    shutil.rmtree(folder / name, ignore_errors=True)
    (folder / name).write_text("a file")


def chmod(folder, name, mode):
    os.chmod(folder / name, mode)


# What stands in place of a file, what the server answers, and the message
# it writes (None: none expected).
@pytest.mark.parametrize("what,damage,answers,message", [
    ("repository archive is a folder", lambda f: as_folder(f, REPO), NO_BRAIN,
     "failed to load repo `brain': ./REPO/brain.repo: repo dir error"),
    ("archive lock is a folder", lambda f: as_folder(f, REPO + "-lock"), NO_BRAIN,
     "failed to load repo `brain': ./REPO/brain.repo: error env_open: 21 (Is a directory)"),
    ("catalog is a folder", lambda f: as_folder(f, "DATA/brain.catalog"), dict(SERVING, catalog="ERR"), None),
    ("state is a folder", lambda f: as_folder(f, "STATE/ann@brain.tmp"), dict(SERVING, state="ERR"), None),
    ("image is a folder", lambda f: as_folder(f, "DATA/img/a.webm"), dict(SERVING, image=404), None),
    ("upload folder is a file", lambda f: as_file(f, "DATA/.incoming"),
     dict(SERVING, upload=(500, b"filesystem error: cannot create directories: Not a directory [./DATA/.incoming]")),
     None),
    ("repository archive unreadable", lambda f: chmod(f, REPO, 0), NO_BRAIN,
     "failed to load repo `brain': ./REPO/brain.repo: error env_open: 13 (Permission denied)"),
    ("catalog unreadable", lambda f: chmod(f, "DATA/brain.catalog", 0), dict(SERVING, catalog="ERR"), None),
    ("state unreadable", lambda f: chmod(f, "STATE/ann@brain.tmp", 0), dict(SERVING, state="ERR"), None),
    ("image unreadable", lambda f: chmod(f, "DATA/img/a.webm", 0), dict(SERVING, image=500), None),
    ("image folder not writable", lambda f: chmod(f, "DATA/img", 0o555), dict(SERVING, upload=(500, b"failed to write data")),
     None),
])
def test_files_in_the_way(folder, ca_file, no_dac, what, damage, answers, message):
    damage(folder)
    before = snapshot_readable(folder)
    seen = {}
    err = serve_and_stop(folder, ca_file, lambda s: seen.update(reads(s, ca_file)))
    for key, want in answers.items():
        got = seen.get(key)
        assert (got if key != "catalog" and key != "state" else got.split(" ")[0]) == want, (what, key, got, err[-2000:])
    if message:
        assert message in err, err[-3000:]
    after = snapshot_readable(folder)
    assert {k for k in before if after.get(k) != before[k]} <= {"DATA/img/b.webm", "REPO/other.repo"}, what


def snapshot_readable(d):
    """Every file below d that can be read, with its content."""
    files = {}
    for root, _, names in os.walk(d):
        for n in names:
            path = os.path.join(root, n)
            if n.endswith("-lock"):
                continue
            try:
                with open(path, "rb") as f:
                    files[os.path.relpath(path, d)] = f.read()
            except OSError:
                files[os.path.relpath(path, d)] = None
    return files


@pytest.fixture
def no_dac(tmp_path, monkeypatch):
    """The server runs without the right to pass over file permissions:
    as root it gets setpriv's bounding set without it."""
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("root passes over file permissions, and setpriv is missing to take that right away")
        wrapper = tmp_path / "no-dac"
        wrapper.write_text("#!/bin/sh\nexec %s %s \"$@\"\n" % (" ".join(DROP_DAC), conftest.PROGRAM))
        wrapper.chmod(0o755)
        monkeypatch.setattr(conftest, "PROGRAM", str(wrapper))
    yield


@pytest.mark.parametrize("name,message", [
    ("accounts", "fatal: ./accounts: Failed to open passwd file. (Permission denied)"),
    ("projects", "fatal: ./projects: Failed to open group file (Permission denied)"),
    ("ACL/brain", "fatal: ./ACL/brain: Failed to open file (Permission denied)"),
])
def test_unreadable_tables_stop_the_start_and_stay(folder, no_dac, name, message):
    os.chmod(folder / name, 0)
    before = snapshot_readable(folder)
    status, out, err = run("-d", str(folder))
    assert (status, err) == (1, message + "\n")
    assert snapshot_readable(folder) == before
    os.chmod(folder / name, 0o600)
    assert (folder / name).stat().st_size > 0


def test_a_folder_that_cannot_be_written_keeps_its_tables(folder, ca_file, no_dac):
    """Saves fail with a message and the old files stay; once the folder
    can be written again, the next save writes what changed."""
    before = (folder / "accounts").read_bytes()
    os.chmod(folder, 0o555)
    try:
        with listening_server(folder) as s:
            wait_loaded(s, ca_file, "root", "rootpw", "brain")
            # Made, and answered with why it is not saved.
            r = exchange(s.port, ca_file, "POST", "/api/register", body=b"newbie:pw3\nNew")
            assert (r.status, r.body) == (200, b"Failed to open passwd file. (open(): Permission denied)"), r.body
            assert "fatal: Failed to open passwd file. (open(): Permission denied)\n" in "".join(s.lines)
            assert (folder / "accounts").read_bytes() == before
            assert exchange(s.port, ca_file, "POST", "/api/login", body=b"newbie:pw3").status == 200
            # A project made by its catalog upload: not answered with its token.
            r = exchange(s.port, ca_file, "PUT", "/api/catalog/img2/" + PW, body=b"catalog\n")
            assert (r.status, r.body) == (500, b"project not saved yet: Failed to open file: ./projects "
                                                b"(open(): Permission denied)"), (r.status, r.body)
            os.chmod(folder, 0o755)
            r = exchange(s.port, ca_file, "POST", "/api/register", body=b"later:pw3\nLater")
            assert (r.status, r.body) == (200, b"")
            status, err = s.stop()
    finally:
        os.chmod(folder, 0o755)
    assert status == 0, err
    names = (folder / "accounts").read_text()
    assert "newbie:" in names and "later:" in names and "ann:" in names
    assert "\nimg2:0:" in (folder / "projects").read_text()
    assert [n for n in os.listdir(folder) if n.startswith("accounts@")] != [], "the old version is kept"
