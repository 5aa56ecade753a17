"""Shared pieces of the black-box tests of tulk-vovoro: the program, a TLS
certificate made at run time, configuration directories and a running
server that is known to be ready."""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("TULK_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
PROGRAM = os.path.join(BUILD_DIR, "bin", "tulk-vovoro")
TIMEOUT = 20

sys.path.insert(0, os.path.join(HERE, "..", "testutil"))
from make_test_ca import make_test_ca  # noqa: E402


def base_env(**changes):
    """The environment of the program: no debug lines, no initial password,
    unless changes say otherwise (a value of None removes a variable)."""
    env = dict(os.environ)
    for name in ("TULK_DEBUG", "TULK_INIT_PASSWORD"):
        env.pop(name, None)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run(*args, env=None):
    """Runs the program to its end: (status, stdout, stderr)."""
    p = subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=TIMEOUT, env=env or base_env())
    return p.returncode, p.stdout, p.stderr


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """A throw-away CA (ca.pem) and a server certificate chain and key that
    it signed for localhost and 127.0.0.1, made with the openssl command."""
    d = tmp_path_factory.mktemp("tls")
    files = make_test_ca(d)
    shutil.copy(files["server_chain"], d / "certificate")
    shutil.copy(files["server_key"], d / "private.key")
    return d


@pytest.fixture(scope="session")
def ca_file(tls_files):
    """The CA file that clients trust."""
    return str(tls_files / "ca.pem")


@pytest.fixture
def confdir(tmp_path, tls_files):
    """A configuration directory holding only the certificate and key."""
    d = tmp_path / "conf"
    d.mkdir()
    for name in ("certificate", "private.key"):
        shutil.copy(tls_files / name, d / name)
    return d


def snapshot(d):
    """Every file below d with its content, for checks that nothing changed."""
    files = {}
    for root, _, names in os.walk(d):
        for n in names:
            path = os.path.join(root, n)
            with open(path, "rb") as f:
                files[os.path.relpath(path, d)] = f.read()
    return files


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """tulk-vovoro running in a configuration directory, started with debug
    lines so that the test knows when the signal handling is in place."""

    def __init__(self, confdir, *args, env=None, port=None):
        self.port = port
        self.debug = "TULK_DEBUG" in (env if env is not None else {"TULK_DEBUG": "1"})
        # Debug lines may echo bytes a peer sent: any bytes are read, so
        # that the reader goes on draining the pipe.
        self.proc = subprocess.Popen([PROGRAM, "-d", str(confdir), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, errors="backslashreplace",
                                     env=env or base_env(TULK_DEBUG="1"))
        self.lines = []
        self.started = False
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(TIMEOUT) or not self.started:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server did not start: " + "".join(self.lines))

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)
            if line.rstrip().endswith("]: before run"):
                self.started = True
                self._ready.set()
        self._ready.set()

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_opened(self, names):
        """With debug lines on, waits until each repository of names is
        loaded or failed to load: the server listens while it replays them,
        and refuses a SELECT of one not open yet."""
        if not self.debug:
            return
        deadline = time.monotonic() + TIMEOUT
        for name in names:
            told = ("loaded repo `%s': " % name, "failed to load repo `%s': " % name)
            while not any(told[0] in line or told[1] in line for line in list(self.lines)):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("repository `%s' not opened: %s" % (name, "".join(self.lines)))
                time.sleep(0.01)

    def listening(self):
        """Whether the server listens. With debug lines on it says so; "before
        run" comes before a failed bind is told, and a slow exit (sanitizers)
        would leave another server on the port to answer the test."""
        if not self.debug:
            return self.running_after(0.05)
        deadline = time.monotonic() + TIMEOUT
        while not any("]: listening on " in line for line in list(self.lines)):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.005)
        return True

    def running_after(self, seconds):
        time.sleep(seconds)
        return self.proc.poll() is None

    def wait(self):
        """The exit status and the whole of stderr."""
        try:
            status = self.proc.wait(TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        self._reader.join(TIMEOUT)
        self.proc.stdout.close()
        return status, "".join(self.lines)

    def stop(self):
        """A graceful stop: the exit status and the whole of stderr."""
        if self.proc.poll() is None:
            self.signal(signal.SIGINT)
        return self.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def listening_server(confdir, env=None):
    """A server bound to 127.0.0.1 on a free port (server.port)."""
    for _ in range(5):  # the port may be taken between the look-up and the bind
        port = free_port()
        server = Server(confdir, "-b", "127.0.0.1:%d" % port, env=env, port=port)
        if not server.listening():
            status, err = server.wait()
            if "async_listen()" in err:
                continue
            raise AssertionError("server stopped (%d): %s" % (status, err))
        server.wait_opened(project_names(confdir))
        return server
    pytest.fail("no free port")


def project_names(confdir):
    """The names in the projects table, if there is one."""
    try:
        text = (confdir / "projects").read_text(encoding="utf-8")
    except OSError:
        return []
    return [line.split(":", 1)[0] for line in text.splitlines() if line.strip() and not line.startswith("#")]


def password_hash(password, salt=None):
    """The stored form of a password: 4 salt bytes and 12 bytes of
    PBKDF2-HMAC-SHA512 (2048 rounds), in hexadecimal."""
    salt = salt or os.urandom(4)
    return (salt + hashlib.pbkdf2_hmac("sha512", password.encode(), salt, 2048, 12)).hex()


def write_tables(confdir, accounts=(), projects=(), acls=None):
    """Writes the accounts (name, tier, password, gecos), the projects
    (name, stage, description) and the access lists ({project: text})."""
    for folder in ("ACL", "DATA", "REPO", "STATE"):
        (confdir / folder).mkdir(exist_ok=True)
    lines = ["# List of accounts:: name:tier:password-hash:gecos", ""]
    for name, tier, password, gecos in accounts:
        lines.append("%s:%d:%s:%s" % (name, tier, password_hash(password), gecos))
    (confdir / "accounts").write_text("\n".join(lines) + "\n", encoding="utf-8")
    lines = ["# List of projects:: name:stage:secret:description", ""]
    for name, stage, desc in projects:
        lines.append("%s:%d:%s:%s" % (name, stage, "00" * 16, desc))
    (confdir / "projects").write_text("\n".join(lines) + "\n", encoding="utf-8")
    for name, text in (acls or {}).items():
        (confdir / "ACL" / name).write_text(text, encoding="utf-8")
