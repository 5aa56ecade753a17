"""The web API of accounts and projects against the real server: login
with its cookie and JSON answer, registration, the root redirect by tier,
tier and stage changes by administrators, and the saved files."""

import glob
import json
import subprocess
import sys

import pytest

from conftest import TIMEOUT, listening_server, write_tables
from http_client import exchange

ACCOUNTS = [
    ("root", 0, "rootpw", "Super Administrator"),
    ("ann", 1, "annpw", "Ann Admin"),
    ("bob", 3, "bobpw", 'Bob "the" Proofreader'),
    ("cid", 10, "cidpw", "Cid"),
    ("dee", 1, "deepw", "Dee Admin"),
    ("eve", 99, "evepw", "Eve"),
    ("fay", 2, "faypw", "Fay"),
]
PROJECTS = [("p1", 1, "one"), ("p2", 1, "two")]


@pytest.fixture
def server(confdir):
    write_tables(confdir, accounts=ACCOUNTS, projects=PROJECTS)
    with listening_server(confdir) as s:
        yield s


def post(server, ca_file, name, body, token=None, fields=()):
    fields = list(fields)
    if token:
        fields.append(("Cookie", "lang=en; token=%s; theme=dark" % token))
    return exchange(server.port, ca_file, "POST", "/api/" + name, body=body.encode(), fields=fields)


def login(server, ca_file, user, password):
    r = post(server, ca_file, "login", "%s:%s" % (user, password))
    assert r.status == 200, r.body
    return json.loads(r.body)["token"]


def tiers(confdir):
    """name -> tier, as the accounts file holds them."""
    out = {}
    for line in (confdir / "accounts").read_text().splitlines():
        if line and not line.startswith("#"):
            name, tier, _ = line.split(":", 2)
            out[name] = int(tier)
    return out


# Login.

def test_login_answer(server, ca_file):
    r = post(server, ca_file, "login", "bob:bobpw")
    assert r.status == 200
    assert r.names() == ["Server", "Content-Type", "Set-Cookie", "Content-Length"]
    assert r.field("Content-Type") == "application/json"
    answer = json.loads(r.body)
    token = answer["token"]
    assert len(token) == 48
    assert answer == {"token": token, "gecos": 'Bob "the" Proofreader', "tier": "3"}
    assert r.field("Set-Cookie") == "token=%s; Path=/; HttpOnly; Secure; SameSite=Strict" % token
    p = subprocess.run([sys.executable, "-m", "json.tool"], input=r.body, capture_output=True, timeout=TIMEOUT)
    assert p.returncode == 0, p.stderr


@pytest.mark.parametrize("body, status", [
    ("bob:wrong", 401),
    ("bob:", 401),
    ("nobody:bobpw", 401),
    ("bob:bobpw:", 401),       # everything after the first ":" is the password
    ("bobbobpw", 500),
    ("", 500),
])
def test_login_refusals(server, ca_file, body, status):
    r = post(server, ca_file, "login", body)
    assert r.status == status
    if status == 401:
        assert r.names() == ["Server", "WWW-Authenticate", "Content-Length"]
        assert r.field("WWW-Authenticate") == 'Bearer realm="example"' and r.body == b""
        assert "Set-Cookie" not in r.names()


def test_login_ignores_what_follows_its_name(server, ca_file):
    r = exchange(server.port, ca_file, "POST", "/api/login/anything", body=b"bob:bobpw")
    assert r.status == 200 and json.loads(r.body)["tier"] == "3"


def test_browser_login_with_curl(server, ca_file, tmp_path):
    """curl as a browser: the login's cookie brings it to its page."""
    jar = str(tmp_path / "cookies")
    base = "https://localhost:%d" % server.port

    def curl(*args):
        p = subprocess.run(["curl", "-sS", "--cacert", ca_file, "-c", jar, "-b", jar, *args], capture_output=True,
                           text=True, timeout=TIMEOUT)
        assert p.returncode == 0, p.stderr
        return p.stdout

    assert json.loads(curl("--data-binary", "ann:annpw", base + "/api/login"))["gecos"] == "Ann Admin"
    assert curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", base + "/") == "302 %s/admin.html" % base
    assert curl("--data-binary", "cid:3\n", base + "/api/chtier") == "ok"


def test_login_needs_post(server, ca_file):
    assert exchange(server.port, ca_file, "GET", "/api/login/x").status == 500


@pytest.mark.parametrize("user, password, location", [
    (None, None, "/login.html"),
    ("cid", "cidpw", "/locked.html"),
    ("eve", "evepw", "/locked.html"),
    ("ann", "annpw", "/admin.html"),
    ("root", "rootpw", "/admin.html"),
    ("bob", "bobpw", "/index.html"),
    ("fay", "faypw", "/index.html"),
])
def test_root_redirect_by_tier(server, ca_file, user, password, location):
    fields = []
    if user:
        fields.append(("Authorization", "Bearer " + login(server, ca_file, user, password)))
    r = exchange(server.port, ca_file, "GET", "/", fields=fields)
    assert r.status == 302 and r.field("Location") == location
    assert r.names() == ["Server", "Location", "Content-Length"]


# Registration.

@pytest.mark.parametrize("body, answer", [
    ("newbie:pw3\n", ""),
    ("newbie:pw3\nNew Bie", ""),
    ("bob:pw3\nx", "Username already exists"),
    ("newbie:pw\nx", "Password too short. (>=3)"),
    ("1newbie:pw3\nx", "Username invalid: start with non-letter"),
    ("new..bie:pw3\nx", "Username invalid: consecutive dots"),
    ("new-bie:pw3\nx", "Username contains invalid characters."),
    ("newbie:pw3\nNew\nBie", "Gecos contains invalid characters."),
    ("newbie:pw3\nNew\x01Bie", "Gecos contains invalid characters."),
    ("newbie:pw3\nNew\x7fBie", "Gecos contains invalid characters."),
    ("newbie:pw3\n" + "g" * 257, "Gecos too long."),
])
def test_registration(server, ca_file, confdir, body, answer):
    r = post(server, ca_file, "register", body)
    assert r.status == 200 and r.body.decode() == answer
    assert r.field("Content-Type") == "application/json"
    created = post(server, ca_file, "login", "newbie:pw3")
    assert created.status == (200 if answer == "" else 401)
    if answer == "":
        assert json.loads(created.body)["tier"] == "10"


@pytest.mark.parametrize("body", ["", "newbie", "newbie:", "newbie:pw3"])
def test_malformed_registration(server, ca_file, body):
    assert post(server, ca_file, "register", body).status == 500


# Tier and stage changes.

def test_admin_changes_tiers(server, ca_file, confdir):
    ann = login(server, ca_file, "ann", "annpw")
    r = post(server, ca_file, "chtier", "\n\ncid:3\n\nbob:1\n", ann)
    assert r.status == 200 and r.body == b"ok"
    assert json.loads(post(server, ca_file, "login", "cid:cidpw").body)["tier"] == "3"
    assert json.loads(post(server, ca_file, "login", "bob:bobpw").body)["tier"] == "1"


@pytest.mark.parametrize("body", [
    "cid:0\n",           # a rank above the admin's own
    "cid:3\nfay:0\n",    # the same in a later entry: nothing changes
    "dee:3\n",           # another admin does not rank below
    "ann:2\n",           # nor does the caller itself
])
def test_admin_refusals_change_nothing(server, ca_file, body):
    ann = login(server, ca_file, "ann", "annpw")
    r = post(server, ca_file, "chtier", body, ann)
    assert r.status == 401
    assert json.loads(post(server, ca_file, "login", "cid:cidpw").body)["tier"] == "10"
    assert json.loads(post(server, ca_file, "login", "dee:deepw").body)["tier"] == "1"


@pytest.mark.parametrize("body", ["cid:3", "cid:x\n", ":\n", "cid3\n", "cid:3 \n", ""])
def test_malformed_tier_changes(server, ca_file, body):
    ann = login(server, ca_file, "ann", "annpw")
    assert post(server, ca_file, "chtier", body, ann).status == 500
    assert json.loads(post(server, ca_file, "login", "cid:cidpw").body)["tier"] == "10"


@pytest.mark.parametrize("user, password", [(None, None), ("bob", "bobpw"), ("fay", "faypw"), ("cid", "cidpw")])
def test_tier_changes_need_root_or_admin(server, ca_file, user, password):
    token = login(server, ca_file, user, password) if user else None
    assert post(server, ca_file, "chtier", "cid:3\n", token).status == 401
    assert post(server, ca_file, "chstage", "p1:3\n", token).status == 401


def test_unknown_user_stops_the_changes(server, ca_file):
    root = login(server, ca_file, "root", "rootpw")
    r = post(server, ca_file, "chtier", "cid:3\nnope:2\nfay:3\n", root)
    assert r.status == 200 and r.body == b"User not found: nope"
    assert json.loads(post(server, ca_file, "login", "cid:cidpw").body)["tier"] == "3"
    assert json.loads(post(server, ca_file, "login", "fay:faypw").body)["tier"] == "2"


def test_demoted_admin_loses_rights_at_once(server, ca_file, confdir):
    ann = login(server, ca_file, "ann", "annpw")
    root = login(server, ca_file, "root", "rootpw")
    assert post(server, ca_file, "chtier", "cid:2\n", ann).body == b"ok"
    assert post(server, ca_file, "chtier", "ann:3\n", root).body == b"ok"
    assert post(server, ca_file, "chtier", "cid:3\n", ann).status == 401
    r = exchange(server.port, ca_file, "GET", "/", fields=[("Cookie", "token=" + ann)])
    assert r.field("Location") == "/index.html"
    status, err = server.stop()
    assert status == 0, err
    saved = tiers(confdir)
    assert saved["ann"] == 3 and saved["cid"] == 2 and saved["bob"] == 3
    assert glob.glob(str(confdir / "accounts@????-??-??@??????*")), "no dated backup of the accounts file"
    assert ann not in err and root not in err and "annpw" not in err


def test_stage_changes(server, ca_file, confdir):
    ann = login(server, ca_file, "ann", "annpw")
    r = post(server, ca_file, "chstage", "p1:3\nnope:1\np2:2\n", ann)
    assert r.status == 200 and r.body == b"Project not found: nope"
    assert post(server, ca_file, "chstage", "p2:5\n", ann).status == 500
    assert post(server, ca_file, "chstage", "p2:-1\n", ann).status == 500
    assert post(server, ca_file, "chstage", "\n", ann).body == b"ok"
    server.stop()
    stages = {line.split(":")[0]: int(line.split(":")[1])
              for line in (confdir / "projects").read_text().splitlines() if line and not line.startswith("#")}
    assert stages == {"p1": 3, "p2": 1}


def test_unknown_and_expired_tokens(server, ca_file):
    for fields in ([("Cookie", "token=" + "a" * 48)], [("Authorization", "bearer x")], [("Cookie", "tok=1")]):
        assert exchange(server.port, ca_file, "GET", "/", fields=fields).field("Location") == "/login.html"
