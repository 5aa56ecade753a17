"""tulk-vovoro killed (SIGKILL) at seeded random moments while several
clients commit, accounts register, a project's stage changes and image
files are uploaded, then started again on the same folder with no step in
between: every commit answered OK is stored, byte for byte, under the
number of its reply; nothing else but whole deltas that were sent is
stored; the account and project files are an old or a new version, never
a cut one; an uploaded file is an old or a new version; and nothing left
behind stops the next save or upload.

TULK_CRASH_SEED picks another series of moments; TULK_CRASH_ROUNDS sets
how many kills (6).
"""

import json
import os
import random
import time

import pytest

from conftest import listening_server, write_tables
from durable import Committer, WebActor, accounts_in, check_history, read_history, registrar, uploader
from http_client import exchange
from server_http_data_test import PW
from server_session_test import wait_loaded

USERS = ["ann", "bob", "cid", "dan"]
ACCOUNTS = [("root", 0, "rootpw", "R"), ("adm", 1, "admpw", "Admin")] + [(u, 2, u + "pw", u.title()) for u in USERS]
SEED = int(os.environ.get("TULK_CRASH_SEED", "2026"))
ROUNDS = int(os.environ.get("TULK_CRASH_ROUNDS", "6"))
FILES = ["ch0/a.webm", "ch0/b.webm", "ch1/z0/c.webm"]
CATALOG = b"catalog\n"


def start(confdir, ca_file):
    s = listening_server(confdir)
    wait_loaded(s, ca_file, "root", "rootpw", "brain")
    return s


def admin_token(port, ca_file):
    r = exchange(port, ca_file, "POST", "/api/login", body=b"adm:admpw")
    assert r.status == 200, r.body
    return json.loads(r.body)["token"]


def stage_flipper(port, ca_file, token):
    """Moves brain between open and guarded: every answer rewrites the
    projects file, and annotators may commit in both."""
    cookie = ("Cookie", "token=" + token)
    return WebActor(port, ca_file, lambda i: ("POST", "/api/chstage", b"brain:%d\n" % (1 + i % 2), (cookie,), i))


def stages_in(confdir):
    return {line.split(":")[0]: int(line.split(":")[1])
            for line in (confdir / "projects").read_text().splitlines() if line and not line.startswith("#")}


def check_registrations(confdir, reg):
    """The saved accounts file holds every account of the start and every
    registration that was answered (it is saved before its answer); the
    one cut by the kill may be there or not."""
    accounts = accounts_in(confdir)
    assert {a[0] for a in ACCOUNTS} <= set(accounts), sorted(accounts)
    answered = [tag for tag, status, body in reg.answers if status == 200 and body == b""]
    assert len(answered) == len(reg.answers), reg.answers[-3:]
    assert [tag for tag in answered if tag not in accounts] == [], "answered registrations are lost"


def check_stage(confdir, flipper, before):
    """brain's stage in the projects file is the last one answered "ok" (the
    one before the round when none was), or the one whose answer the kill
    cut."""
    done = [1 + i % 2 for i, status, body in flipper.answers if status == 200 and body == b"ok"]
    allowed = set(done[-1:] or [before]) | {1 + i % 2 for i in flipper.cut}
    if allowed:
        assert stages_in(confdir)["brain"] in allowed, (stages_in(confdir), done[-3:], flipper.cut)


def check_uploads(confdir, up, known, token):
    """Each file is one whole version: the one it had before the round
    (known) or one sent in it, not older than the newest answered "ok" (or,
    for the catalog, with the project's token)."""
    for name in FILES + ["catalog"]:
        sent = [(tag[1], status == 200 and body in (b"ok", token)) for tag, status, body in up.answers
                if tag[0] == name]
        sent += [(tag[1], False) for tag in up.cut if tag[0] == name]
        newest_ok = max((i for i, (_, ok) in enumerate(sent) if ok), default=-1)
        allowed = [v for v, _ in sent[max(newest_ok, 0):]]
        if newest_ok < 0:
            allowed.append(known.get(name))
        path = confdir / "DATA" / ("img.catalog" if name == "catalog" else "img/" + name)
        data = path.read_bytes() if path.exists() else None
        assert data in allowed, "%s is cut or older (%s bytes)" % (name, None if data is None else len(data))
        known[name] = data
    incoming = confdir / "DATA" / ".incoming"
    assert (os.listdir(incoming) if incoming.exists() else []) == []
    assert [n for n in os.listdir(confdir / "DATA") if n.startswith("upload-")] == []


@pytest.fixture
def folder(confdir, ca_file):
    """A configuration folder with the accounts, the project brain and
    the image project img (made through its catalog upload and saved)."""
    write_tables(confdir, ACCOUNTS, [("brain", 1, "B")])
    s = start(confdir, ca_file)
    with s:
        r = exchange(s.port, ca_file, "PUT", "/api/catalog/img/" + PW, body=CATALOG)
        assert r.status == 200, r.body
        status, err = s.stop()
        assert status == 0, err
    return confdir, r.body


def test_kills_at_random_moments_lose_nothing_answered(folder, ca_file):
    folder, token = folder
    rng = random.Random(SEED)
    known = []
    files = {"catalog": CATALOG}  # name -> the bytes of the image file, as last seen
    stages = stages_in(folder)
    for rnd in range(ROUNDS):
        stage_before = stages_in(folder)["brain"]
        s = start(folder, ca_file)
        with s:
            # What the last kill left: the history and the tables.
            records = read_history(s.port, ca_file)
            assert records[:len(known)] == known
            known = records
            admin = admin_token(s.port, ca_file)
            committers = [Committer(s.port, ca_file, u, seed=SEED + 10 * rnd + k) for k, u in enumerate(USERS)]
            web = [registrar(s.port, ca_file, "r%dx" % rnd), stage_flipper(s.port, ca_file, admin),
                   uploader(s.port, ca_file, "img", PW, FILES, seed=SEED + rnd, pause=0.05)]
            for actor in committers + web:
                actor.start()
            # Moments from just after the start (the snapshot of the
            # loaded repository is being made) to well into the work.
            moment = rng.choice((rng.uniform(0.0, 0.05), rng.uniform(0.05, 1.5)))
            time.sleep(moment)
            s.proc.kill()
            s.proc.wait()
            for actor in committers + web:
                actor.finish()
        if moment > 0.5:  # long enough for every session to get going
            assert all(c.oks for c in committers), [(c.failure, c.replies) for c in committers]
        s = start(folder, ca_file)
        with s:
            records = read_history(s.port, ca_file)
            check_history(records, committers, before=known)
            known = records
            check_registrations(folder, web[0])
            check_stage(folder, web[1], stage_before)
            check_uploads(folder, web[2], files, token)
            assert set(stages_in(folder)) == set(stages)
            # Nothing left behind stops the next save or upload.
            assert exchange(s.port, ca_file, "POST", "/api/register", body=b"after%d:pw9\nA" % rnd).status == 200
            up = uploader(s.port, ca_file, "img", PW, FILES[:1], seed=rnd, most=1)
            up.run()
            assert up.answers[0][1:] == (200, b"ok"), up.answers
            files[FILES[0]] = up.answers[0][0][1]
            status, err = s.stop()
            assert status == 0, err
        assert "after%d" % rnd in accounts_in(folder)
        print("round %d: killed after %.3f s; %d commits stored, %d answered OK; %d registrations, %d stage "
              "changes, %d uploads answered" % (rnd, moment, len(known), sum(len(c.oks) for c in committers),
                                                 len(web[0].answers), len(web[1].answers), len(web[2].answers)))
    # The committers of the last rounds got through.
    assert len(known) > 0
