"""The converter's HTTPS upload client (network_helper, driven by net_probe)
against a scripted HTTPS peer: request form, connection limit and reuse, a
peer closing idle connections, chunked and large answers, non-200 answers,
refused certificates and nothing listening."""
import base64
import os
import socket
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testutil"))
sys.path.insert(0, HERE)
from make_test_ca import make_test_ca  # noqa: E402
from https_peer import Answer, HttpsPeer  # noqa: E402

PROBE = os.path.abspath(os.path.join(os.environ.get("TULK_BUILD_DIR", "build"), "tests", "net_probe"))


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


def probe(ca, port, *steps, host="localhost"):
    env = dict(os.environ, SSL_CERT_FILE=ca["ca"], LC_ALL="C")
    p = subprocess.run([PROBE, host, str(port), *map(str, steps)], env=env, capture_output=True, text=True,
                       timeout=60)
    return p.returncode, p.stdout, p.stderr


def serve(ca, reply=lambda r: Answer(body=b"ok")):
    return HttpsPeer(ca["server_chain"], ca["server_key"], reply)


def test_catalog_put_form(ca):
    peer = serve(ca, lambda r: Answer(body=b"0123456789abcdef0123456789abcdef"))
    catalog = "[CH00_MIP]\nlocation=ch00-mip.webm\n"
    rc, out, err = probe(ca, peer.port, "put", "/api/catalog/r1/s3cret", catalog)
    peer.stop()
    assert (rc, out, err) == (0, "200 32 0123456789abcdef0123456789abcdef\n", "")
    [req] = peer.requests
    assert (req.method, req.target, req.body) == ("PUT", "/api/catalog/r1/s3cret", catalog.encode())
    assert req.headers == [("Host", "localhost"), ("User-Agent", "tulk"), ("Content-Type", "application/json"),
                           ("Content-Length", str(len(catalog)))]
    assert peer.sni == ["localhost"]


def test_data_put_and_pending_get_carry_basic_auth(ca):
    peer = serve(ca)
    rc, out, err = probe(ca, peer.port, "auth", "r1", "pw:x", "put", "/api/data/r1/ch00-mip.webm", "",
                         "wait", "get", "/api/pending/r1/0")
    peer.stop()
    assert (rc, err) == (0, "")
    put, get = peer.requests
    expect = "Basic " + base64.b64encode(b"r1:pw:x").decode()
    assert put.header("Authorization") == get.header("Authorization") == expect
    assert put.header("Content-Length") == "0"
    assert get.method == "GET" and get.header("Content-Length") is None


def test_at_most_three_connections_then_reuse(ca):
    peer = serve(ca)
    steps = [x for i in range(5) for x in ("put", f"/api/data/r1/c{i}", f"body{i}")]
    rc, out, err = probe(ca, peer.port, *steps, "wait", "put", "/a/x", "1", "put", "/a/y", "2")
    peer.stop()
    assert (rc, out, err) == (0, "200 2 ok\n" * 7, "")
    assert peer.connections == 3 and peer.most_open <= 3
    assert sorted(r.target for r in peer.requests) == sorted([f"/api/data/r1/c{i}" for i in range(5)] + ["/a/x", "/a/y"])


def test_connection_close_hands_the_queue_a_new_connection(ca):
    peer = serve(ca, lambda r: Answer(body=b"ok", close=True))
    steps = [x for i in range(5) for x in ("put", f"/t{i}", "b")]
    rc, out, err = probe(ca, peer.port, *steps)
    peer.stop()
    assert (rc, out, err) == (0, "200 2 ok\n" * 5, "")
    assert peer.connections == 5 and peer.most_open <= 3


def test_peer_closing_idle_connections_the_run_goes_on(ca):
    peer = serve(ca, lambda r: Answer(body=b"ok", drop=True))
    rc, out, err = probe(ca, peer.port, "put", "/one", "a", "wait", "sleep", 200, "put", "/two", "b", "wait",
                         "sleep", 200, "get", "/three")
    peer.stop()
    assert (rc, out, err) == (0, "200 2 ok\n" * 3, "")
    assert [r.target for r in peer.requests] == ["/one", "/two", "/three"]
    assert peer.connections == 3


@pytest.mark.parametrize("chunked", [False, True])
def test_large_and_chunked_pending_lists(ca, chunked):
    listing = b"".join(b"%d:ch00webm/z%08d/y00000000.x00000000.webm\n" % (i, i) for i in range(220000))
    assert len(listing) > 9 * 1024 * 1024
    peer = serve(ca, lambda r: Answer(body=listing, chunked=chunked))
    rc, out, err = probe(ca, peer.port, "get", "/api/pending/r1/0")
    peer.stop()
    assert (rc, err) == (0, "")
    assert out.startswith(f"200 {len(listing)} 0:ch00webm/z00000000")


LISTING = b"".join(b"%d:ch00webm/z%08d/y00000000.x00000000.webm\n" % (i, i) for i in range(1, 40))


@pytest.mark.parametrize("chunked,cuts", [
    (False, lambda head, total: [head]),                      # the header alone, then the body
    (False, lambda head, total: [head + 1]),                  # the header and one byte of the body
    (False, lambda head, total: [head, head + 1]),            # the header, one byte, the rest
    (False, lambda head, total: range(head, total, 7)),       # the body in many records
    (False, lambda head, total: range(1, head + 64)),         # one byte a record, header and all
    (True, lambda head, total: [head]),
    (True, lambda head, total: range(head, total, 3)),        # chunk sizes and data cut anywhere
], ids=["header-alone", "header+1", "header,1,rest", "body-in-7-byte-records", "byte-by-byte",
        "chunked-header-alone", "chunked-in-3-byte-records"])
def test_pending_answer_in_pieces(ca, chunked, cuts):
    peer = serve(ca, lambda r: Answer(body=LISTING, chunked=chunked, cuts=cuts))
    rc, out, err = probe(ca, peer.port, "get", "/api/pending/r1/0", "wait", "get", "/api/pending/r1/39")
    peer.stop()
    assert (rc, err) == (0, "")
    first = f"200 {len(LISTING)} {LISTING[:200].decode().replace(chr(10), ' ')}\n"
    assert out == first * 2
    assert peer.connections == 1  # the connection stays usable after it


@pytest.mark.parametrize("body,shown", [
    (b"asdf", "fatal: asdf"),
    (b"line\nerr2", "fatal: line err2"),
    (b"e\x01\r\t" + b"y" * 300, "fatal: e   " + "y" * 196),
])
def test_non_200_answers(ca, body, shown):
    peer = serve(ca, lambda r: Answer(status=500, body=body))
    rc, out, err = probe(ca, peer.port, "put", "/api/data/r1/x", "b")
    peer.stop()
    assert (rc, out, err) == (1, shown + "\n", "")


def test_certificate_for_another_name_is_refused_before_any_request(tmp_path):
    other = make_test_ca(tmp_path, names=("other.example",), ips=())
    peer = serve(other)
    rc, out, err = probe(other, peer.port, "put", "/api/catalog/r1/s3cret", "cat")
    peer.stop()
    assert rc == 255 and out == ""
    assert err.startswith("handshake: ") and err.endswith("\n") and "s3cret" not in err
    assert peer.requests == []


def test_ip_literal_checked_against_ip_names_without_sni(ca, tmp_path):
    peer = serve(ca)
    rc, out, err = probe(ca, peer.port, "get", "/p", host="127.0.0.1")
    peer.stop()
    assert (rc, out, err) == (0, "200 2 ok\n", "")
    assert peer.sni == [None]
    names_only = make_test_ca(tmp_path, names=("localhost",), ips=())
    peer = serve(names_only)
    rc, out, err = probe(names_only, peer.port, "get", "/p", host="127.0.0.1")
    peer.stop()
    assert rc == 255 and err.startswith("handshake: ") and peer.requests == []


def test_nothing_listening():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    rc, out, err = probe({"ca": "/nonexistent"}, port, "get", "/p")
    assert rc == 255 and out == "" and err.startswith("connect: ")


# The whole program against the scripted peer: what the run sends and how
# it ends on refusals.

import cubetest as ct  # noqa: E402

CUBE = "ch00webm/z00000000/y00000000.x00000000.webm"


def convert(ca, tmp_path, port, reply_log):
    ct.make_tiff(tmp_path / "s.tif", width=32, height=24, pages=2)
    cfg = tmp_path / "cfg"
    cfg.write_text("[client]\npassword=s3cret\n")
    os.chmod(cfg, 0o600)
    env = dict(os.environ, SSL_CERT_FILE=ca["ca"], LC_ALL="C")
    env.pop("TULK_DEBUG", None)
    p = subprocess.run([ct.PROG, "-r", "1:1:1", "-f", "s.tif", "-w", "wd", "-Y", "-c", str(cfg),
                        f"u@localhost:{port}/r1"], capture_output=True, text=True, cwd=tmp_path, env=env,
                       timeout=60, stdin=subprocess.DEVNULL)
    return p.returncode, p.stderr


def scripted(catalog, pending):
    def reply(r):
        if r.target.startswith("/api/catalog/"):
            return catalog
        if r.target.startswith("/api/pending/"):
            return pending
        if r.target.endswith(("-mip.webm", "-avg.webm")):
            return Answer(body=b"ok")
        return Answer(status=500, body=b"end of script")
    return reply


@pytest.mark.parametrize("catalog,pending,last", [
    (Answer(status=500, body=b"disk\nfull"), None, "fatal: disk full"),
    (Answer(status=401), None, "fatal: 401 "),  # an empty body: the status line
    (Answer(body=b"0123456789abcdef"), Answer(status=503, body=b"busy"), "fatal: asdf"),
    (Answer(body=b"0123456789abcdef"), Answer(body=b"7:" + CUBE.encode() + b"\nno number\n"), "fatal: line err2"),
    (Answer(body=b"0123456789abcdef"), Answer(body=b"7:" + CUBE.encode() + b"\n"), "fatal: end of script"),
    # A front end that sends the header before the body: the poll is read.
    (Answer(body=b"0123456789abcdef"), Answer(body=b"7:" + CUBE.encode() + b"\n", cuts=lambda h, t: [h, h + 1]),
     "fatal: end of script"),
])
def test_run_ends_on_a_refusal(ca, tmp_path, catalog, pending, last):
    peer = serve(ca, scripted(catalog, pending))
    rc, err = convert(ca, tmp_path, peer.port, None)
    peer.stop()
    assert rc == 1, err
    # The run saves the downsample cache, then reports.
    assert err.splitlines()[-1].startswith(last), err
    state = (tmp_path / "wd" / "state").read_text()
    assert ("token 0123456789abcdef\n" in state) == (catalog.status == 200)
    assert "s3cret" not in err
    cat = peer.requests[0]
    assert (cat.method, cat.target) == ("PUT", "/api/catalog/r1/s3cret")
    assert cat.body.decode().startswith("[CH00_MIP]\nlocation=ch00-mip.webm\n")
    assert len(cat.body.decode().splitlines()) == 19
    auth = "Basic " + base64.b64encode(b"r1:s3cret").decode()
    for r in peer.requests[1:]:
        assert r.header("Authorization") == auth and "s3cret" not in r.target
    if last == "fatal: end of script":
        assert any(r.method == "PUT" and r.target == "/api/data/r1/" + CUBE for r in peer.requests)
