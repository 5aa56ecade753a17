"""A small HTTP/1.x client for black-box tests of the server's web side:
raw requests over verified TLS (ALPN "http/1.1") or plain TCP, answers
parsed from the bytes as they came, so that field order, exact bodies,
pipelining and closes can be checked.

    with https(port, ca_file) as c:
        c.send(b"GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")
        r = c.response()          # r.status, r.fields [(name, value)], r.body
        assert c.closed()         # the server ended the connection

Every socket operation has a time limit, so a test never hangs.
"""

import socket

from tulk_client import TIMEOUT, tls_connect


class Response:
    def __init__(self, status_line, fields, body):
        self.status_line = status_line
        self.status = int(status_line.split()[1])
        self.fields = fields
        self.body = body

    def field(self, name):
        """The value of the first field of that name (any case), or None."""
        for n, v in self.fields:
            if n.lower() == name.lower():
                return v
        return None

    def names(self):
        return [n for n, _ in self.fields]


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, raw):
        self.sock.sendall(raw)

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.data += chunk

    def response(self, head=False):
        """The next answer; head: it has no body whatever its fields say."""
        while b"\r\n\r\n" not in self.data:
            self._more()
        header, self.data = self.data.split(b"\r\n\r\n", 1)
        lines = header.decode("latin-1").split("\r\n")
        fields = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        r = Response(lines[0], fields, b"")
        length = 0 if head or r.status == 304 else int(r.field("Content-Length") or 0)
        while len(self.data) < length:
            self._more()
        r.body, self.data = self.data[:length], self.data[length:]
        return r

    def closed(self, timeout=TIMEOUT):
        """True when the server closes the connection (without sending
        anything more) within timeout seconds."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return not self.data
                self.data += chunk
        except (ConnectionResetError, OSError) as e:
            if isinstance(e, socket.timeout):
                return False
            return not self.data


def https(port, ca_file, alpn=("http/1.1",), source=None):
    return Conn(tls_connect(port, ca_file, alpn=alpn, source=source))


def plain(port):
    return Conn(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))


def request(method, target, version="1.1", fields=(), body=b""):
    """The bytes of one request; a Host field comes first, Content-Length
    when there is a body."""
    lines = ["%s %s HTTP/%s" % (method, target, version), "Host: localhost"]
    lines += ["%s: %s" % f for f in fields]
    if body:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def exchange(port, ca_file, method, target, **kw):
    """One request on a fresh HTTPS connection, and its answer."""
    with https(port, ca_file) as c:
        c.send(request(method, target, **kw))
        return c.response(head=method == "HEAD")
