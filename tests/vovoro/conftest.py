"""Shared pieces of the black-box tests of tulk-vovoro: the program, a TLS
certificate made at run time, configuration directories and a running
server that is known to be ready."""

import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

BUILD_DIR = os.environ.get("TULK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
PROGRAM = os.path.join(BUILD_DIR, "bin", "tulk-vovoro")
TIMEOUT = 20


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
    """A throw-away certificate and key, made with the openssl command."""
    d = tmp_path_factory.mktemp("tls")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(d / "private.key"), "-out", str(d / "certificate"), "-days", "2", "-subj", "/CN=localhost"],
        check=True, capture_output=True, timeout=TIMEOUT)
    return d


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

    def __init__(self, confdir, *args, env=None):
        self.proc = subprocess.Popen([PROGRAM, "-d", str(confdir), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env or base_env(TULK_DEBUG="1"))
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
