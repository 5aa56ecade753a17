"""A scripted HTTPS peer on 127.0.0.1 for the converter's upload client.

    peer = HttpsPeer(chain, key, reply)    # reply(request) -> Answer
    ... run the client against peer.port ...
    peer.stop(); peer.requests, peer.connections, peer.most_open

Every request is recorded with its connection number, request line, header
fields in order and body. The peer stops by itself: sockets time out after a
few seconds. An answer may be sent in pieces (Answer.cuts), each flushed in
records of its own, as a streaming front end does."""
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Request:
    conn: int
    method: str
    target: str
    headers: list
    body: bytes

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    chunked: bool = False
    close: bool = False  # "Connection: close"
    drop: bool = False   # answer, then close the connection without a word
    extra: list = field(default_factory=list)
    # cuts(head length, total length) -> offsets into the whole answer: each
    # piece goes out in TLS records of its own, with a pause between them.
    cuts: object = None


class HttpsPeer:
    def __init__(self, chain, key, reply):
        self.reply = reply
        self.requests = []
        self.connections = 0
        self.open = 0
        self.most_open = 0
        self.sni = []
        self._lock = threading.Lock()
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(chain, key)
        self._ctx.sni_callback = lambda sock, name, ctx: self.sni.append(name)
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = False
        self._threads = []
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()

    def stop(self):
        self._stop = True
        self._accepter.join(10)
        for t in self._threads:
            t.join(10)
        self._sock.close()

    def _accept(self):
        while not self._stop:
            try:
                raw, _ = self._sock.accept()
            except socket.timeout:
                continue
            with self._lock:
                self.connections += 1
                n = self.connections
            t = threading.Thread(target=self._serve, args=(raw, n), daemon=True)
            t.start()
            self._threads.append(t)

    @staticmethod
    def _send(conn, data, cuts):
        start = 0
        for end in sorted(set(c for c in cuts if 0 < c < len(data))) + [len(data)]:
            conn.sendall(data[start:end])
            start = end
            if end < len(data):
                time.sleep(0.002)

    def _serve(self, raw, n):
        raw.settimeout(5)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = self._ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        with self._lock:
            self.open += 1
            self.most_open = max(self.most_open, self.open)
        buf = b""
        try:
            while not self._stop:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = [tuple(x.split(": ", 1)) for x in lines[1:]]
                req = Request(n, method, target, headers, b"")
                length = int(req.header("Content-Length") or 0)
                while len(buf) < length:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                req.body, buf = buf[:length], buf[length:]
                with self._lock:
                    self.requests.append(req)
                a = self.reply(req)
                fields = [f"HTTP/1.1 {a.status} X"] + [f"{k}: {v}" for k, v in a.extra]
                if a.close:
                    fields.append("Connection: close")
                if a.chunked:
                    fields.append("Transfer-Encoding: chunked")
                    step = 1000
                    body = b"".join(b"%x\r\n" % len(a.body[i:i + step]) + a.body[i:i + step] + b"\r\n"
                                    for i in range(0, len(a.body), step)) + b"0\r\n\r\n"
                else:
                    fields.append(f"Content-Length: {len(a.body)}")
                    body = a.body
                head = ("\r\n".join(fields) + "\r\n\r\n").encode()
                self._send(conn, head + body, a.cuts(len(head), len(head) + len(body)) if a.cuts else [])
                if a.close or a.drop:
                    return
        except (OSError, ssl.SSLError, ValueError):
            return
        finally:
            with self._lock:
                self.open -= 1
            try:
                conn.close()
            except OSError:
                pass
