"""The client connection's read time-out: tulk-export and tulk-vivev
against a scripted TLS peer on 127.0.0.1 that answers login and select as
the server would, then stops in the middle of its next reply and keeps the
connection open. Both end after the (shortened) time-out with the usual
fatal status and leave no file under the output's name."""
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402
from make_test_ca import make_test_ca  # noqa: E402

TIMEOUT = 2  # seconds, through TULK_READ_TIMEOUT
HEADER_ONLY = b"\xcc\x00\x00"


def reply(line):
    return line.encode() + b"\n" + HEADER_ONLY


# How the reply is cut off: after its line, inside the marker block, or
# inside the first chunk of a streamed body.
STALLS = {
    "line": b"OK",
    "marker": b"OK\n\x99\x00\x00\x00",
    "chunk": b"OK\n\x99\x00\x00\x00\x00" + bytes(8) + b"\x80\x00\x00\x40\x00" + b"x" * 100,
}


class StallingPeer:
    """Answers LOGIN and SELECT, writes the first bytes of the reply to the
    next request, then sends nothing more; records the request lines."""

    def __init__(self, ca, stall):
        self.stall = stall
        self.lines = []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(ca["server_chain"], ca["server_key"])
        self.ctx.set_alpn_protocols(["tulk/1.1"])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            raw, _ = self.listener.accept()
        except OSError:
            return
        # Bounded: the peer gives up by itself when the client never ends.
        raw.settimeout(30)
        with self.ctx.wrap_socket(raw, server_side=True) as tls:
            self.buf = b""
            try:
                while True:
                    line = self.request(tls)
                    self.lines.append(line)
                    tag = line.split(" ", 1)[0]
                    if tag == "LOGIN":
                        tls.sendall(reply("OK 2:Ann"))
                    elif tag == "SELECT":
                        tls.sendall(reply("OK 2:1:5::brain"))
                    else:
                        tls.sendall(self.stall)
                        while tls.recv(4096):  # heartbeats, until the client closes
                            pass
                        return
            except (OSError, ConnectionError, EOFError):
                return

    def take(self, tls, n):
        while len(self.buf) < n:
            more = tls.recv(65536)
            if not more:
                raise EOFError
            self.buf += more
        head, self.buf = self.buf[:n], self.buf[n:]
        return head

    def request(self, tls):
        """The next request line; its marker block and body are read and
        dropped. Heartbeat lines are skipped."""
        while True:
            while b"\n" not in self.buf:
                more = tls.recv(65536)
                if not more:
                    raise EOFError
                self.buf += more
            line, self.buf = self.buf.split(b"\n", 1)
            if line:
                break
        marker = self.take(tls, 1)[0] & 0x70
        if marker == 0x40:
            self.take(tls, 2)
        elif marker == 0x20:
            block = self.take(tls, 6)
            self.take(tls, int.from_bytes(block[4:6], "big"))
        else:
            self.take(tls, 12)
            while True:
                chunk = self.take(tls, 5)
                self.take(tls, int.from_bytes(chunk[3:5], "big"))
                if chunk[0] & 0x10:
                    break
        return line.decode()

    def close(self):
        self.listener.close()
        self.thread.join(timeout=40)


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


def run_against(ca, stall, args, cwd, home):
    peer = StallingPeer(ca, STALLS[stall])
    env = dict(os.environ, LC_ALL="C", SSL_CERT_FILE=ca["ca"], TULK_READ_TIMEOUT=str(TIMEOUT), HOME=str(home),
               XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"))
    env.pop("TULK_DEBUG", None)
    try:
        start = time.monotonic()
        p = subprocess.run([a.replace("PORT", str(peer.port)) for a in args], input="pw\n", capture_output=True,
                           text=True, env=env, timeout=60, cwd=cwd)
        elapsed = time.monotonic() - start
    finally:
        peer.close()
    return p.returncode, p.stderr, elapsed, peer.lines


@pytest.mark.parametrize("stall", sorted(STALLS))
@pytest.mark.parametrize("program, args, status, requests", [
    ("tulk-export", ["ann@127.0.0.1:PORT/brain", "out.swc"], 1, ["LOGIN ann:pw", "SELECT brain", "GET.MODEL"]),
    ("tulk-vivev", ["--sample", "out.bin", "ann@127.0.0.1:PORT/brain"], 255,
     ["LOGIN ann:pw", "SELECT brain", "GET.CATALOG"]),
])
def test_stalled_reply_ends_the_run(ca, tmp_path, stall, program, args, status, requests):
    out, home = tmp_path / "out", tmp_path / "home"
    out.mkdir()
    home.mkdir()
    rc, err, elapsed, lines = run_against(ca, stall, [clitest.program(program)] + args, out, home)
    assert (rc, err.splitlines()[-1]) == (status, "fatal: Connection timed out"), err
    assert lines == requests
    # Not before the time-out, and not long after it.
    assert TIMEOUT - 0.5 <= elapsed < TIMEOUT + 20, elapsed
    assert os.listdir(out) == [], "nothing is left under or beside the output's name"
