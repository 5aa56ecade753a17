"""A TLS client with full control over what reaches the wire, for tests of
peers that misbehave below the message level: bytes sent in pieces of any
size (each piece its own TLS record), raw TCP bytes (parts of a record),
a half close (TCP FIN without close_notify) and a read to the end with a
deadline, so that a server that never closes is told from one that does.

    with RawTls(port, ca_file) as t:
        t.send(b"GET.CATALOG\\n\\xcc\\x00\\x00", pieces=[3, 9])
        t.half_close()
        data, closed = t.read_to_end(seconds=10)

The peer is verified against ca_file (host name 127.0.0.1).
"""

import socket
import ssl
import time

from tulk_client import ALPN, TIMEOUT, tls_context


class RawTls:
    def __init__(self, port, ca_file, alpn=(ALPN,), source=None, timeout=TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = tls_context(ca_file, alpn).wrap_bio(self._in, self._out, server_hostname="127.0.0.1")
        self.eof = False
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                if time.monotonic() > deadline or not self._pull():
                    raise ConnectionError("handshake did not finish")
        self._flush()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _flush(self):
        data = self._out.read()
        if data:
            self.sock.sendall(data)

    def _pull(self):
        """Moves what the socket has into the TLS object; False at its end."""
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            self._in.write_eof()
            return False
        self._in.write(data)
        return True

    def records(self, data):
        """The TLS records that carry data, without sending them."""
        self.tls.write(data)
        return self._out.read()

    def send(self, data, pieces=None):
        """Sends data, each piece (a list of sizes, the rest last) as a TLS
        record of its own."""
        at = 0
        for size in pieces or []:
            if at >= len(data):
                break
            self.send_raw(self.records(data[at:at + size]))
            at += size
        if at < len(data):
            self.send_raw(self.records(data[at:]))

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the peer closed first: its answer is still to be read

    def half_close(self):
        """Ends the sending side without a close_notify: the peer sees its
        input end in the middle of whatever it was reading."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def read_to_end(self, seconds):
        """Everything the peer sends until it closes: (data, closed), closed
        False when the peer was still open after `seconds`."""
        out = []
        deadline = time.monotonic() + seconds
        while True:
            try:
                while True:
                    chunk = self.tls.read(65536)
                    if not chunk:
                        return b"".join(out), True
                    out.append(chunk)
            except ssl.SSLWantReadError:
                pass
            except (ssl.SSLEOFError, ssl.SSLZeroReturnError):
                return b"".join(out), True
            except ssl.SSLError:
                return b"".join(out), True  # a TLS alert ends it as well
            if self.eof:
                return b"".join(out), True
            left = deadline - time.monotonic()
            if left <= 0:
                return b"".join(out), False
            self.sock.settimeout(min(left, TIMEOUT))
            try:
                self._pull()
            except socket.timeout:
                return b"".join(out), False


def client_hello(ca_file, alpn=(ALPN,)):
    """The first flight of a TLS client (its ClientHello records), made
    without a peer."""
    tls = tls_context(ca_file, alpn).wrap_bio(ssl.MemoryBIO(), out := ssl.MemoryBIO(), server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def raw_exchange(port, data, seconds, source=None):
    """Sends data on a plain TCP connection, half-closes it and reads to
    the end: (data, closed), closed False when the peer was still open
    after `seconds`."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                    source_address=(source, 0) if source else None)
    with sock:
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the peer closed first
        out = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return b"".join(out), False
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                return b"".join(out), False
            except ConnectionResetError:
                return b"".join(out), True
            if not chunk:
                return b"".join(out), True
            out.append(chunk)
