"""A project made by a catalog upload is a repository at once: without a
restart of the server, the next protocol client selects it and reads its
catalog and model, tulk-vivev commits to it and tulk-export replays it."""

import os
import subprocess

import pytest

from conftest import TIMEOUT, base_env, listening_server, write_tables
from http_client import exchange
from tulk_client import Client

ACCOUNTS = [("root", 0, "root-secret-pw", "R"), ("ann", 2, "ann-secret-pw", "Ann")]
UPLOAD_PW = "upload-secret-pw"
CATALOG = b"[ds]\nlocation=v.nrrd\nsize=10 10 10\n[hd]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n"
BIN = os.path.join(os.environ.get("TULK_BUILD_DIR", "build"), "bin")


@pytest.fixture
def server(confdir):
    write_tables(confdir, ACCOUNTS)
    with listening_server(confdir) as s:
        yield s
        status, err = s.stop()
        assert status == 0, err


def client_run(program, args, ca_file, cwd):
    """(status, stdout + stderr) of one run of a client program that logs
    in as root from its configuration file."""
    cfg = cwd / "client.cfg"
    cfg.write_text("[client]\nuser=root\npassword=%s\n" % ACCOUNTS[0][2])
    os.chmod(cfg, 0o600)
    env = base_env(SSL_CERT_FILE=ca_file)
    p = subprocess.run([os.path.join(BIN, program), "-c", str(cfg), *args], cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=TIMEOUT * 3, env=env)
    out = p.stdout + p.stderr
    for _, _, password, _ in ACCOUNTS:
        assert password not in out
    return p.returncode, out


def node_lines(path):
    return [line.split() for line in path.read_text().splitlines() if line and not line.startswith("#")]


def test_catalog_upload_makes_a_repository_at_once(server, ca_file, tmp_path):
    r = exchange(server.port, ca_file, "PUT", "/api/catalog/fresh/" + UPLOAD_PW, body=CATALOG)
    assert r.status == 200, r.body

    # An account that cannot start a load finds the repository at once,
    # with its first snapshot.
    with Client(server.port, ca_file) as c:
        assert c.request("LOGIN ann:%s" % ACCOUNTS[1][2]).tag == "OK"
        assert c.request("SELECT fresh").line == "OK 2:0:0::"
        assert c.request("GET.CATALOG").body == CATALOG
        assert c.request("GET.MODEL").tag == "OK"
        assert c.request("GET.STATE").line == "NO Not found."  # no session state kept yet

    swc = tmp_path / "chain.swc"
    swc.write_text("".join("%d 3 %d 0 0 1 %d\n" % (k + 1, 2 * k, k if k else -1) for k in range(5)))
    status, out = client_run("tulk-vivev", ["--import", str(swc), "localhost:%d/fresh" % server.port],
                             ca_file, tmp_path)
    assert status == 0, out
    exported = tmp_path / "export.swc"
    status, out = client_run("tulk-export", ["localhost:%d/fresh" % server.port, str(exported)], ca_file, tmp_path)
    assert status == 0, out
    nodes = node_lines(exported)
    assert sorted(float(n[2]) for n in nodes) == [0, 2, 4, 6, 8]


def test_first_client_after_the_upload_is_served(server, ca_file, tmp_path):
    # The first run used to end with "fatal: no repository" and start the
    # load for the second.
    r = exchange(server.port, ca_file, "PUT", "/api/catalog/blank/" + UPLOAD_PW, body=CATALOG)
    assert r.status == 200, r.body
    status, out = client_run("tulk-export", ["localhost:%d/blank" % server.port, str(tmp_path / "x.swc")],
                             ca_file, tmp_path)
    assert "no repository" not in out
    assert (status, out.strip()) == (1, "fatal: repository is empty")
