"""The install-tree downloader program against the real tulk-vovoro: a
project made with a catalog upload, cube files uploaded with curl, then
lists fetched over HTTPS with the throwaway CA in SSL_CERT_FILE. The
server's debug lines ("uri: GET^<target>$") count the transfers."""
import contextlib
import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testutil"))
import pyload  # noqa: E402
from downloader_install_test import items, run, tool  # noqa: E402,F401


def _vovoro_helpers():
    # The server tests' conftest, under a name of its own so that pytest's
    # conftest of this folder (if any) is not shadowed.
    return pyload.load_module("vovoro_conftest", os.path.join(HERE, "..", "vovoro", "conftest.py"))


V = _vovoro_helpers()
PW = "cube-pw"
FILES = {"ch0/z%d/f%02d.webm" % (i // 10, i): os.urandom(1000 + 997 * i) for i in range(20)}
MISSING = ["ch0/z9/m0.webm", "ch0/z9/m1.webm"]


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    return d, V.make_test_ca(d)


@contextlib.contextmanager
def image_server(tmp_path_factory, files):
    """The real server with empty tables and the certificate of files;
    server.ca names the CA file."""
    conf = tmp_path_factory.mktemp("conf")
    with open(files["server_chain"], "rb") as f:
        (conf / "certificate").write_bytes(f.read())
    with open(files["server_key"], "rb") as f:
        (conf / "private.key").write_bytes(f.read())
    V.write_tables(conf)
    with V.listening_server(conf) as s:
        s.ca = files["ca"]
        yield s


@pytest.fixture(scope="module")
def server(tmp_path_factory, tls):
    with image_server(tmp_path_factory, tls[1]) as s:
        curl(s, "PUT", "/api/catalog/p/" + PW, b"catalog text\n")
        for path, data in FILES.items():
            assert curl(s, "PUT", "/api/data/p/" + path, data, user="p:" + PW) == b"ok"
        yield s


def curl(server, method, target, data=None, user=None):
    args = ["curl", "-sS", "--fail", "--cacert", server.ca, "-X", method]
    if data is not None:
        args += ["--data-binary", "@-"]
    if user:
        args += ["-u", user]
    args.append(url(server, target))
    p = subprocess.run(args, input=data, capture_output=True, timeout=V.TIMEOUT)
    assert p.returncode == 0, p.stderr
    return p.stdout


def url(server, target, creds=""):
    return "https://%slocalhost:%d%s" % (creds, server.port, target)


def pending(server):
    return curl(server, "GET", "/api/pending/p/0", user="p:" + PW).decode()


def gets(server, target):
    """How many GETs of target the server has seen so far."""
    return sum(1 for l in list(server.lines) if l.rstrip().endswith("uri: GET^%s$" % target))


def tool_env(server):
    env = dict(os.environ, SSL_CERT_FILE=server.ca)
    env.pop("SSL_CERT_DIR", None)
    env.pop("TULK_DEBUG", None)
    return env


def fetch(tool, server, tmp_path, urls):  # noqa: F811
    t0 = time.monotonic()
    out = run(tool, "list", str(tmp_path), *urls, env=tool_env(server)).stdout.decode().splitlines()
    return out, time.monotonic() - t0


def wait_for(pred, seconds=5):
    deadline = time.monotonic() + seconds
    while not pred() and time.monotonic() < deadline:
        time.sleep(0.05)
    return pred()


def test_list_of_twenty_and_the_wishes_of_its_hints(tool, server, tmp_path):  # noqa: F811
    # The missing files park on the server; the first request's hints have
    # made them wishes, and their upload answers the parked requests.
    paths = sorted(FILES) + MISSING
    proc = subprocess.Popen([tool, "list", str(tmp_path), *[url(server, "/api/data/p/" + p) for p in paths]],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tool_env(server))
    try:
        want = "".join("%d:%s\n" % (i + 1, p) for i, p in enumerate(MISSING))
        assert wait_for(lambda: pending(server) == want), pending(server)
        assert wait_for(lambda: all(gets(server, "/api/data/p/" + p) == 1 for p in sorted(FILES)))
        late = {p: os.urandom(321) for p in MISSING}
        for p, data in late.items():
            curl(server, "PUT", "/api/data/p/" + p, data, user="p:" + PW)
        out, err = proc.communicate(timeout=V.TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    lines = out.decode().splitlines()
    assert items(lines) == {i: "ok" for i in range(len(paths))}
    assert sum(1 for l in lines if l.startswith("item ")) == len(paths)
    for i, p in enumerate(paths):
        assert (tmp_path / str(i)).read_bytes() == {**FILES, **late}[p]
    assert lines[-1] == "progress 1001"
    for p in sorted(FILES):
        assert gets(server, "/api/data/p/" + p) == 1


def test_same_url_with_and_without_credentials_is_one_transfer(tool, server, tmp_path):  # noqa: F811
    target = "/api/data/p/" + sorted(FILES)[5]
    before = gets(server, target)
    lines, _ = fetch(tool, server, tmp_path, [url(server, target), url(server, target),
                                              url(server, target, "p:%s@" % PW)])
    assert items(lines) == {0: "ok", 1: "ok", 2: "ok"}
    assert (tmp_path / "0").read_bytes() == FILES[sorted(FILES)[5]]
    assert wait_for(lambda: gets(server, target) == before + 1, 1)
    assert gets(server, target) == before + 1


def test_failures(tool, server, tmp_path):  # noqa: F811
    # 404 of a file of an unknown project, 302 of the root, 500 of a data
    # target without a path; the good item after them still arrives.
    good = sorted(FILES)[0]
    urls = [url(server, "/api/data/nope/missing.webm"), url(server, "/"), url(server, "/api/data/p"),
            url(server, "/api/data/p/" + good)]
    lines, took = fetch(tool, server, tmp_path, urls)
    assert items(lines) == {0: "failed", 1: "failed", 2: "failed", 3: "ok"}
    assert (tmp_path / "3").read_bytes() == FILES[good]
    assert lines[-1] == "progress 1001"
    assert took < 10


@pytest.mark.parametrize("creds,ok", [("p:%s@" % PW, True), ("", False), ("p:wrong@", False)])
def test_pending_list_with_basic_authentication(tool, server, tmp_path, creds, ok):  # noqa: F811
    lines, took = fetch(tool, server, tmp_path, [url(server, "/api/pending/p", creds),
                                                 url(server, "/api/data/p/" + sorted(FILES)[0])])
    assert items(lines)[1] == "ok"
    if ok:
        assert items(lines)[0] == "ok"
        assert (tmp_path / "0").read_bytes().decode() == pending(server)
    else:
        assert items(lines)[0] == "failed"
        # The refusal itself is at once; the figure also holds the program's
        # start, its TLS handshakes and the second file, on a busy machine.
        assert took < 4


def test_destroy_while_parked_returns_quickly(tool, server):  # noqa: F811
    target = "/api/data/p/parked/never.webm"
    t0 = time.monotonic()
    out = run(tool, "destroy", url(server, target), env=tool_env(server)).stdout.decode()
    assert out.startswith("destroyed in ")
    assert int(out.split()[2]) < 2000
    assert time.monotonic() - t0 < 5
    assert gets(server, target) == 1
