"""Shared pieces of the black-box tests of tulk-show: the program installed
into a temporary prefix, a private home with the keyfile settings backend,
and a running viewer driven with xdotool on an X server of its own (testutil/own-display)."""

import os
import subprocess
import time

import pytest

BUILD_DIR = os.path.abspath(os.environ.get("TULK_BUILD_DIR", "build"))
TIMEOUT = 30


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    """The whole build installed into a fresh prefix, as a user installs it."""
    p = tmp_path_factory.mktemp("install") / "prefix"
    cmake = os.environ.get("TULK_CMAKE", "cmake")
    subprocess.run([cmake, "--install", BUILD_DIR, "--prefix", str(p)], check=True, capture_output=True, timeout=300)
    assert (p / "share/glib-2.0/schemas/gschemas.compiled").is_file()
    return p


@pytest.fixture(scope="session")
def program(prefix):
    return str(prefix / "bin" / "tulk-show")


@pytest.fixture
def home(tmp_path):
    """A home of its own, whose settings live in a keyfile."""
    h = tmp_path / "home"
    (h / "config").mkdir(parents=True)
    return h


def viewer_env(home, **changes):
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), GSETTINGS_BACKEND="keyfile",
               NO_AT_BRIDGE="1", LC_ALL="C")
    for name in ("TULK_DEBUG", "XDG_DATA_DIRS", "LIBINTL_RELOCATE", "GIO_MODULE_DIR", "XDG_CONFIG_DIRS"):
        env.pop(name, None)
    env.update(changes)
    return env


def keyfile(home):
    return home / "config" / "glib-2.0" / "settings" / "keyfile"


def store_size(home, w, h):
    keyfile(home).parent.mkdir(parents=True, exist_ok=True)
    keyfile(home).write_text(f"[org/example/tulk/show]\nwindow-size=({w}, {h})\n")


def stored_size(home):
    for line in keyfile(home).read_text().splitlines():
        if line.startswith("window-size="):
            w, h = line.split("=", 1)[1].strip("()").split(",")
            return int(w), int(h)
    return None


def xdotool(*args, check=True):
    p = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=TIMEOUT)
    if check:
        assert p.returncode == 0, (args, p.stderr)
    return p.stdout


class Viewer:
    """One running tulk-show; stderr is collected in a file."""

    def __init__(self, program, args, home, cwd, **env):
        self.err_path = cwd / f"stderr-{time.monotonic_ns()}.txt"
        self._err = open(self.err_path, "w")
        self.proc = subprocess.Popen([program, *args], stdout=subprocess.DEVNULL, stderr=self._err, cwd=cwd,
                                     env=viewer_env(home, **env))

    def windows(self, name):
        out = xdotool("search", "--all", "--onlyvisible", "--pid", str(self.proc.pid), "--name", name, check=False)
        return [w for w in out.split()]

    def wait_window(self, name="^Tulk$", seconds=TIMEOUT):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = self.windows(name)
            if found:
                return found[0]
            assert self.proc.poll() is None, f"ended with {self.proc.returncode}: {self.stderr()}"
            time.sleep(0.1)
        raise AssertionError(f"no window {name}: {self.stderr()}")

    def wait_stderr(self, text, seconds=TIMEOUT):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.stderr():
                return
            time.sleep(0.1)
        raise AssertionError(f"no {text!r} on stderr: {self.stderr()}")

    def geometry(self, window):
        for line in xdotool("getwindowgeometry", window).splitlines():
            if "Geometry:" in line:
                w, h = line.split()[-1].split("x")
                return int(w), int(h)
        raise AssertionError("no geometry")

    def settled_geometry(self, window, seconds=10):
        """The size once two readings 0.3 s apart agree (a loaded machine
        may take a while to give the window its first size)."""
        deadline = time.monotonic() + seconds
        last = self.geometry(window)
        while time.monotonic() < deadline:
            time.sleep(0.3)
            now = self.geometry(window)
            if now == last:
                return now
            last = now
        return last

    def key(self, window, keys):
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", keys)

    def wait(self, seconds=TIMEOUT):
        try:
            return self.proc.wait(timeout=seconds)
        finally:
            self._err.close()

    def stderr(self):
        if not self._err.closed:
            self._err.flush()
        return self.err_path.read_text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._err.close()


@pytest.fixture
def viewer(program, home, tmp_path):
    """start(args, **env) -> a running Viewer; every one is killed at the end."""
    started = []

    def start(*args, **env):
        v = Viewer(program, list(args), home, tmp_path, **env)
        started.append(v)
        return v

    yield start
    for v in started:
        v.stop()
