"""A small client of the message protocol for black-box tests of the
server: TLS with the tag "tulk/1.1", header lines, marker blocks, short
and streamed bodies, keeping the frames as they came over the wire.

    c = Client(port, ca_file)
    r = c.request("LOGIN ann:pw")
    assert r.line == "OK 2:Ann" and r.form == "none"
    r = c.request("GET.COMMITS 9", body=history_bytes)
    r.chunks   # [(final, data), ...] of a streamed body

Every socket operation has a time limit (TIMEOUT), so a test never hangs.
"""

import socket
import ssl
import struct

TIMEOUT = 20
ALPN = "tulk/1.1"


def varint(v):
    """The unsigned LEB128 form that deltas use for their numbers."""
    out = b""
    while True:
        byte = v & 0x7F
        v >>= 7
        if v:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def tls_context(ca_file, alpn=(ALPN,)):
    ctx = ssl.create_default_context(cafile=ca_file)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    return ctx


def tls_connect(port, ca_file, alpn=(ALPN,), host="127.0.0.1", timeout=TIMEOUT, source=None):
    """A verified TLS socket to the server (host name checked); source: the
    local address to connect from (any of 127.0.0.0/8 reaches loopback)."""
    raw = socket.create_connection((host, port), timeout=timeout, source_address=(source, 0) if source else None)
    try:
        return tls_context(ca_file, alpn).wrap_socket(raw, server_hostname=host)
    except BaseException:
        raw.close()
        raise


class Reply:
    """One reply: its line (without LF), the body form ("none", "short",
    "stream"), the body type, the announced length, the body and, for a
    streamed body, its chunks as (final, data) pairs."""

    def __init__(self, line, form, body_type=0, length=0, body=b"", chunks=None, marker=b""):
        self.line = line
        self.form = form
        self.body_type = body_type
        self.length = length
        self.body = body
        self.chunks = chunks or []
        self.marker = marker

    @property
    def tag(self):
        return self.line.split(" ", 1)[0]

    def __repr__(self):
        return "Reply(%r, %s, %d bytes)" % (self.line, self.form, len(self.body))


class ProtocolError(Exception):
    pass


class Client:
    def __init__(self, port, ca_file, host="127.0.0.1", timeout=TIMEOUT, source=None):
        self.sock = tls_connect(port, ca_file, host=host, timeout=timeout, source=source)
        assert self.sock.selected_alpn_protocol() == ALPN
        self._buf = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ----- sending

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, line, body=None, body_type=1, streamed=True, chunk=16384):
        """Sends one request: line, marker block and body (streamed in
        chunks of at most `chunk` bytes, or as a short body)."""
        out = line.encode() + b"\n"
        if body is None:
            out += b"\xcc\x00\x00"
        elif not streamed:
            out += b"\xaa\x00\x00" + struct.pack(">HH", body_type, len(body)) + body
        else:
            out += b"\x99\x00\x00" + struct.pack(">HQ", body_type, len(body))
            pieces = [body[i:i + chunk] for i in range(0, len(body), chunk)] or [b""]
            for i, p in enumerate(pieces):
                flag = 0x90 if i == len(pieces) - 1 else 0x80
                out += bytes([flag, 0, 0]) + struct.pack(">H", len(p)) + p
        self.sock.sendall(out)

    # ----- receiving

    def _fill(self, n):
        while len(self._buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed after %d of %d bytes" % (len(self._buf), n))
            self._buf += data

    def _take(self, n):
        self._fill(n)
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def _line(self):
        while True:
            i = self._buf.find(b"\n")
            if i >= 0:
                line, self._buf = self._buf[:i], self._buf[i + 1:]
                return line
            if len(self._buf) > 512:
                raise ProtocolError("line over 512 bytes")
            self._fill(len(self._buf) + 1)

    def read_reply(self):
        line = self._line()
        marker = self._take(3)
        if marker == b"\xcc\x00\x00":
            return Reply(line.decode("utf-8", "replace"), "none", marker=marker)
        if marker == b"\xaa\x00\x00":
            typ, n = struct.unpack(">HH", self._take(4))
            return Reply(line.decode("utf-8", "replace"), "short", typ, n, self._take(n), marker=marker)
        if marker == b"\x99\x00\x00":
            typ, n = struct.unpack(">HQ", self._take(10))
            chunks = []
            while True:
                head = self._take(5)
                if head[0] not in (0x80, 0x90) or head[1:3] != b"\0\0":
                    raise ProtocolError("bad chunk header %r" % head)
                (size,) = struct.unpack(">H", head[3:5])
                chunks.append((head[0] == 0x90, self._take(size)))
                if head[0] == 0x90:
                    break
            return Reply(line.decode("utf-8", "replace"), "stream", typ, n, b"".join(d for _, d in chunks), chunks,
                         marker=marker)
        raise ProtocolError("bad marker %r after %r" % (marker, line))

    def request(self, line, body=None, **kw):
        self.send(line, body, **kw)
        return self.read_reply()

    def closed_by_peer(self):
        """True when the server ends the connection (it then sends nothing
        more)."""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self._buf += data
        except (ConnectionError, ssl.SSLError):
            return True
        except socket.timeout:
            return False

