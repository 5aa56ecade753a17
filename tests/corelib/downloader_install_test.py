"""The downloader as an outside program sees it: the core library installed
into a temporary prefix, a small program built against it with pkg-config,
run against a scripted HTTPS peer (http.server over TLS with a throwaway
CA in SSL_CERT_FILE) that plays the server's image-data API."""
import base64
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

import pytest

BUILD = os.path.abspath(os.environ.get("TULK_BUILD_DIR", "build"))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testutil"))
from make_test_ca import make_test_ca, _leaf  # noqa: E402
from sanitizer_flags import sanitizer_flags  # noqa: E402

FILES = {"/api/data/p/ch0/z%d/f%02d.webm" % (i // 10, i): os.urandom(1000 + 997 * i) for i in range(20)}
GOOD_AUTH = "Basic " + base64.b64encode(b"ann:s3cret").decode()


class Peer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, cert, key):
        super().__init__(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.socket = ctx.wrap_socket(self.socket, server_side=True)
        self.seen = []
        self.release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path, creds=""):
        return "https://%s127.0.0.1:%d%s" % (creds, self.server_address[1], path)

    def targets(self):
        return [s["target"] for s in self.seen]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        srv = self.server
        srv.seen.append({"target": self.path, "hints": self.headers.get_all("TulkWillGet") or [],
                         "auth": self.headers.get("Authorization")})
        if self.path in FILES:
            return self.answer(200, FILES[self.path])
        if self.path == "/":
            return self.answer(302, b"moved", [("Location", "/login.html")])
        if self.path == "/api/data/p":
            return self.answer(500, b"bad arguments")
        if self.path.startswith("/api/pending/"):
            if self.headers.get("Authorization") != GOOD_AUTH:
                return self.answer(401, b"login", [("WWW-Authenticate", 'Basic realm="tulk"')])
            return self.answer(200, b"1:ch0/z9/missing.webm\n")
        if self.path.startswith("/api/data/p/parked"):
            srv.release.wait(20)
            return self.answer(404)
        return self.answer(404, b"not found")


def run(*args, env=None, **kw):
    p = subprocess.run(list(args), capture_output=True, env=env, timeout=120, **kw)
    assert p.returncode == 0, (args, p.stdout, p.stderr)
    return p


def build_against_install_tree(tmp_path_factory, source):
    """The program of a source file beside this one, built from the core
    library installed into a temporary prefix, with its .pc file."""
    root = tmp_path_factory.mktemp("install")
    prefix = root / "prefix"
    run(os.environ.get("TULK_CMAKE", "cmake"), "--install", BUILD, "--component", "corelib", "--prefix", str(prefix))
    assert (prefix / "include/tulk/corelib/downloader.hh").is_file()
    pcs = list(prefix.glob("lib*/**/pkgconfig/tulkcore.pc")) + list(prefix.glob("lib*/pkgconfig/tulkcore.pc"))
    env = dict(os.environ, PKG_CONFIG_PATH=str(pcs[0].parent))
    flags = run("pkg-config", "--cflags", "--libs", "tulkcore", env=env).stdout.decode().split()
    libdir = next(f[2:] for f in flags if f.startswith("-L"))
    exe = root / os.path.splitext(source)[0]
    run("c++", "-std=c++20", "-Wall", "-Wextra", "-Werror", *sanitizer_flags(BUILD), os.path.join(HERE, source), *flags,
        "-Wl,-rpath," + libdir, "-o", str(exe))
    return str(exe)


@pytest.fixture(scope="module")
def tool(tmp_path_factory):
    return build_against_install_tree(tmp_path_factory, "downloader_tool.cc")


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    d = tmp_path_factory.mktemp("ca")
    files = make_test_ca(d)
    _leaf(d, "other", ["other.example"], [])
    files["other_chain"], files["other_key"] = str(d / "other-chain.pem"), str(d / "other.key")
    return files


@pytest.fixture
def peer(ca):
    p = Peer(ca["server_chain"], ca["server_key"])
    yield p
    p.release.set()
    p.shutdown()


def fetch(tool, ca, tmp_path, urls):
    env = dict(os.environ, SSL_CERT_FILE=ca["ca"])
    env.pop("SSL_CERT_DIR", None)
    env.pop("TULK_DEBUG", None)
    t0 = time.monotonic()
    out = run(tool, "list", str(tmp_path), *urls, env=env).stdout.decode().splitlines()
    return out, time.monotonic() - t0


def items(lines):
    return {int(l.split()[1]): l.split()[2] for l in lines if l.startswith("item ")}


def test_list_of_twenty_with_prefetch_lines(tool, ca, peer, tmp_path):
    paths = sorted(FILES)
    lines, _ = fetch(tool, ca, tmp_path, [peer.url(p) for p in paths])
    got = items(lines)
    assert got == {i: "ok" for i in range(20)}
    assert sum(1 for l in lines if l.startswith("item ")) == 20
    for i, p in enumerate(paths):
        assert (tmp_path / str(i)).read_bytes() == FILES[p]
    assert lines[-1] == "progress 1001"
    assert sorted(peer.targets()) == paths
    first = next(s for s in peer.seen if s["target"] == paths[0])
    assert first["hints"] == ["f%02d.webm" % i for i in range(1, 10)] + ["../z1/f%02d.webm" % i for i in range(10, 20)]
    assert all(not s["hints"] for s in peer.seen if s["target"] != paths[0])


def test_same_url_with_and_without_credentials_is_one_transfer(tool, ca, peer, tmp_path):
    p = sorted(FILES)[3]
    lines, _ = fetch(tool, ca, tmp_path, [peer.url(p), peer.url(p), peer.url(p, "ann:x@")])
    assert items(lines) == {0: "ok", 1: "ok", 2: "ok"}
    assert peer.targets() == [p]


def test_failures(tool, ca, peer, tmp_path):
    urls = [peer.url("/api/data/p/missing.webm"), peer.url("/"), peer.url("/api/data/p"),
            peer.url("/api/data/p/plain.webm").replace("https://", "http://"), peer.url(sorted(FILES)[0])]
    lines, took = fetch(tool, ca, tmp_path, urls)
    assert items(lines) == {0: "failed", 1: "failed", 2: "failed", 3: "failed", 4: "ok"}
    assert lines[-1] == "progress 1001"
    assert "/api/data/p/plain.webm" not in peer.targets()
    assert took < 10


def test_certificate_of_another_host_fails(tool, ca, tmp_path):
    other = Peer(ca["other_chain"], ca["other_key"])
    try:
        lines, _ = fetch(tool, ca, tmp_path, [other.url("/api/data/p/a.webm"), other.url(sorted(FILES)[0])])
        assert items(lines) == {0: "failed", 1: "failed"}
        assert other.seen == []
    finally:
        other.shutdown()


@pytest.mark.parametrize("creds,ok", [("ann:s3cret@", True), ("", False), ("ann:wrong@", False)])
def test_pending_list_with_basic_authentication(tool, ca, peer, tmp_path, creds, ok):
    lines, took = fetch(tool, ca, tmp_path, [peer.url("/api/pending/p", creds), peer.url(sorted(FILES)[0])])
    assert items(lines)[1] == "ok"
    if ok:
        assert items(lines)[0] == "ok"
        assert (tmp_path / "0").read_bytes() == b"1:ch0/z9/missing.webm\n"
    else:
        assert items(lines)[0] == "failed"
        assert took < 2


def test_destroy_while_parked_returns_quickly(tool, ca, peer):
    env = dict(os.environ, SSL_CERT_FILE=ca["ca"])
    env.pop("TULK_DEBUG", None)
    t0 = time.monotonic()
    out = run(tool, "destroy", peer.url("/api/data/p/parked.webm"), env=env).stdout.decode()
    assert out.startswith("destroyed in ")
    assert int(out.split()[2]) < 2000
    assert time.monotonic() - t0 < 5
    assert peer.targets() == ["/api/data/p/parked.webm"]
