"""tulk-vivev against the scripted protocol peer (tulk-test-scripted-peer)
over loopback TLS with a throwaway CA: the requests a run sends for a
given script, and how it ends."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402
from make_test_ca import make_test_ca  # noqa: E402

PROG = clitest.program("tulk-vivev")
PEER = os.path.abspath(os.path.join(os.environ.get("TULK_BUILD_DIR", "build"), "tests", "tulk-test-scripted-peer"))
CATALOG = "[ds]\nlocation=v.nrrd\nsize=10 10 10\n[hd]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n"


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


def session(ca, tmp_path, script, stdin="pw\n"):
    """Runs the benchmark against a peer with script; (status, stderr, the
    request lines the peer saw)."""
    (tmp_path / "catalog").write_text(CATALOG)
    (tmp_path / "empty").write_text("")
    (tmp_path / "script").write_text(script)
    peer = subprocess.Popen([PEER, ca["server_chain"], ca["server_key"], str(tmp_path / "script"),
                             str(tmp_path / "record")], stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline())
        env = dict(os.environ, LC_ALL="C", SSL_CERT_FILE=ca["ca"])
        env.pop("TULK_DEBUG", None)
        p = subprocess.run([PROG, "--benchmark", f"ann@127.0.0.1:{port}/brain"], input=stdin, capture_output=True,
                           text=True, env=env, timeout=60, cwd=tmp_path)
    finally:
        peer.terminate()
        peer.wait(timeout=30)
    return p.returncode, p.stderr, (tmp_path / "record").read_text().splitlines()


HEAD = "LOGIN OK 2:Ann\nGET.CATALOG OK < catalog\nGET.MODEL NO Not found.\n"


def test_empty_repository_ends_at_once_without_a_commit(ca, tmp_path):
    status, err, lines = session(ca, tmp_path, HEAD + "SELECT OK 2:1:0::empty\n")
    assert status == 0
    assert err == "ann@127.0.0.1:%s's password: \n" % err.split(":")[1].split("'")[0]
    assert lines == ["LOGIN ann:pw", "SELECT brain", "GET.CATALOG"]


@pytest.mark.parametrize("name, script, stdin, msg, logins", [
    ("read-only tier", HEAD + "SELECT OK 4:1:0::x\n", "pw\n", "login error: account may not commit", 1),
    ("locked", "LOGIN OK 10:x\n", "pw\n", "login error: user locked", 1),
    ("third refusal", "LOGIN NO Bad password.\n", "pw\nb\nc\nd\n", "login failure: Bad password.", 3),
    ("no catalog channel", HEAD.replace("OK < catalog", "OK < empty") + "SELECT OK 2:1:0::x\n", "pw\n",
     "no imaging data", 1),
    ("selection refused", "LOGIN OK 2:Ann\nSELECT NO Permission denied.\n", "pw\n", "Permission denied.", 1),
])
def test_fatal_ends(ca, tmp_path, name, script, stdin, msg, logins):
    status, err, lines = session(ca, tmp_path, script, stdin)
    assert status == 255, name
    assert err.splitlines()[-1] == "fatal: " + msg
    assert sum(line.startswith("LOGIN ") for line in lines) == logins
    assert not any(line.startswith("COMMIT") for line in lines)
