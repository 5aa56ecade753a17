r"""Black-box runs of the desktop programs (tulk-fix, tulk-proofread, ...):
the real program on an X display of its own (testutil/own-display), driven
from outside with xdotool as a user would, beside a real tulk-vovoro over
TLS from a throwaway CA.

Other components' tests import this module; its interface below is kept
stable (add to it, do not change what is there):

    sys.path.insert(0, os.path.join(TULK_SOURCE_DIR or HERE/.., "tests", "testutil"))
    import desktop

    # Steps "window title=keys" (a "_" in the title stands for a blank),
    # each waited for by title (Qt's suffix may follow); the status and
    # stderr of the run.
    status, err = desktop.run_steps(tmp_path, prog, ["Login=Escape", "Proofread=ctrl+q"], *args, env={})

    with desktop.DesktopRun(tmp_path, prog, *args, env={...}, watchdog=60) as run:
        # Titles as the window system has them: Qt adds " — Tulk" (the
        # display name) to a window's own title, and titles an untitled one "Tulk".
        wid = run.wait_window("Authentication Required — Tulk")  # bounded; AssertionError when it never comes
        run.type("secret"); run.keys("Return")              # to the window last waited for
        run.focus(wid)                                      # or to this one
        run.click(10, 20, window=wid)                       # window-relative (root-relative without window)
        run.screenshot(tmp_path / "login.png")              # import -window root
        run.image(tmp_path / "now.png").px(10, 20)           # (r, g, b) of the screen
        run.image(window=wid) == run.image(window=wid)       # one window's pixels, comparable
        run.windows("Error — Tulk"), run.titles()         # ids of windows so titled, all titles, now
        status = run.wait_exit(20)
        run.stderr()                                        # all of the program's stderr so far

    with desktop.vovoro_server(tmp_path, accounts=[("ann", 2, "ann-pw", "Ann")],
                               projects=[("brain", 1, "B")], catalogs={"brain": CATALOG}) as srv:
        # (filled=CONFDIR: start on a copy of a filled server's DATA, REPO
        # and STATE, e.g. the one scripts/demo made)
        srv.port, srv.ca_file                               # 127.0.0.1; pass SSL_CERT_FILE=srv.ca_file
        repo = srv.project("brain")                         # as root (ROOT_PASSWORD, added by vovoro_server)
        repo.commit(["edge 0,0,0 10,0,0 20,0,0", "prop 3 state=end"])  # -> first new node id of each
        repo.commits()                                      # [(id, "add_edge_", "root"), ...]
        repo.records()                                      # bytes as GET.COMMITS sends them
        repo.records(3, 5)                                  # commits 3 and 4 only
        repo.props(tmp_path)                                # [(node, "state=end"), ...] of the export
        repo.export_swc(tmp_path / "out.swc")               # tulk-export, the file's text
        srv.restart()                                       # same folder, new port; GET.MODEL then serves a snapshot
        cfg = desktop.client_config(tmp_path / "client.cfg", srv.port, "ann", "ann-pw")  # for -c

    with desktop.scripted_peer(tmp_path, "LOGIN OK 2:Ann\nGET.STATE !drop\n", files={}) as peer:
        peer.port, peer.ca_file
        peer.wait_requests(3)                               # [(connection, line, body), ...]

Every run sets XDG_CONFIG_HOME and XDG_CACHE_HOME to folders in tmp_path,
QT_QPA_PLATFORM=xcb, LC_ALL=C, and drops TULK_DEBUG unless env sets it.
Every wait is bounded; the watchdog ends a program that outlives it (its
status is then that of the signal), so no test hangs.
"""
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OWN_DISPLAY = os.path.join(HERE, "own-display")
BUILD_DIR = os.path.abspath(os.environ.get("TULK_BUILD_DIR", os.path.join(HERE, "..", "..", "build")))
ROOT_PASSWORD = "r00t-Desktop-pw"
TIMEOUT = 20

sys.path.insert(0, HERE)
import pyload  # noqa: E402
import clitest  # noqa: E402


def available():
    """True when Xvfb, xdotool and import are installed."""
    return all(shutil.which(t) for t in ("Xvfb", "xdotool", "import"))


def program(name):
    return clitest.program(name)


def test_program(name):
    """A helper program built for the tests (build/tests)."""
    return os.path.join(BUILD_DIR, "tests", name)


# ----- a program on a display of its own

# Writes the display's name where the test reads it, then becomes the program.
_SHOW_DISPLAY = 'printf %s "$DISPLAY" >"$0.tmp" && mv "$0.tmp" "$0" && exec "$@"'


class DesktopRun:
    """One run of a desktop program on an Xvfb display of its own."""

    def __init__(self, tmp_path, prog, *args, env=None, watchdog=60, screen="1280x1024x24", cwd=None):
        self.tmp = tmp_path
        stamp = time.monotonic_ns()
        self._err_path = tmp_path / f"stderr-{stamp}.txt"
        display_file = tmp_path / f"display-{stamp}"
        for d in ("config", "cache"):
            (tmp_path / d).mkdir(exist_ok=True)
        os.chmod(tmp_path, 0o700)
        full_env = dict(os.environ, LC_ALL="C", QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=str(tmp_path / "config"),
                        XDG_CACHE_HOME=str(tmp_path / "cache"), XDG_RUNTIME_DIR=str(tmp_path))
        full_env.pop("TULK_DEBUG", None)
        full_env.update(env or {})
        self._err = open(self._err_path, "w")
        self.proc = subprocess.Popen(
            [OWN_DISPLAY, "-s", f"-screen 0 {screen} -nolisten tcp", "sh", "-c", _SHOW_DISPLAY, str(display_file),
             prog, *args], env=full_env, cwd=cwd or tmp_path, stdin=subprocess.DEVNULL, stdout=self._err,
            stderr=self._err, start_new_session=True)
        self._dog = threading.Timer(watchdog, self._expire)
        self._dog.daemon = True
        self._dog.start()
        self.expired = False
        self.window = None
        self.display = None
        deadline = time.monotonic() + TIMEOUT
        while self.display is None:
            if display_file.exists():
                self.display = display_file.read_text().strip()
            elif self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise AssertionError("no display: " + self.stderr())
            else:
                time.sleep(0.02)
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("XAUTHORITY", None)

    def _expire(self):
        self.expired = True
        self._signal(signal.SIGTERM)
        time.sleep(3)
        self._signal(signal.SIGKILL)

    def _signal(self, sig):
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, sig)

    def xdotool(self, *args, check=True):
        p = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True,
                           timeout=TIMEOUT)
        if check and p.returncode != 0:
            # A key that ends the program takes the display with it.
            time.sleep(0.2)
            assert self.proc.poll() is not None, (args, p.stderr)
        return p.stdout

    def _named(self):
        """(id, title) of the mapped windows, now. Titles are compared here,
        not by xdotool's pattern, which may see a title cut short at its
        first character beyond ASCII, or not at all."""
        ids = self.xdotool("search", "--onlyvisible", "--name", "", check=False).split()
        return [(w, self.xdotool("getwindowname", w, check=False).rstrip("\n")) for w in ids]

    def windows(self, title, suffixed=False):
        """Ids of the mapped windows titled exactly so, now; suffixed: also
        with the suffix that Qt adds (" — " and the application's
        display name)."""
        return [w for w, t in self._named() if t == title or (suffixed and t.startswith(title + " \u2014 "))]

    def titles(self):
        """The titles of the mapped windows, now."""
        return [t for _, t in self._named()]

    def wait_window(self, title, timeout=TIMEOUT, suffixed=False):
        """Waits for a window titled exactly so (suffixed: as windows()),
        focuses it and returns its id; fails the test when it does not come
        in time."""
        deadline = time.monotonic() + timeout
        while True:
            ids = self.windows(title, suffixed)
            if ids:
                return self.focus(ids[-1])
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended ({self.proc.returncode}) before window {title!r}: "
                                     + self.stderr())
            if time.monotonic() > deadline:
                raise AssertionError(f"no window {title!r} among {self.titles()!r}: " + self.stderr())
            time.sleep(0.1)

    def focus(self, window):
        """Gives window the keyboard focus; later keys go to it."""
        self.window = window
        self.xdotool("windowfocus", "--sync", window, check=False)
        time.sleep(0.15)  # the toolkit takes the focus change in
        return window

    def wait_gone(self, title, timeout=TIMEOUT):
        """Waits until no window is titled so (or the program ended)."""
        deadline = time.monotonic() + timeout
        while self.windows(title) and self.proc.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"window {title!r} stays: " + self.stderr())
            time.sleep(0.1)

    def keys(self, *keys, delay_ms=60):
        """Presses keys (xdotool names: "ctrl+g", "Escape", "x e" as two)."""
        names = [k for group in keys for k in group.split()]
        self.xdotool("key", "--delay", delay_ms, *names)

    def type(self, text):
        self.xdotool("type", "--delay", 20, text)

    def click(self, x, y, window=None, button=1):
        if window is None:
            self.xdotool("mousemove", "--sync", x, y, "click", button)
        else:
            self.xdotool("mousemove", "--window", window, "--sync", x, y, "click", button)

    def screenshot(self, path, window="root"):
        """The screen (or one window, by id) as a PNG file."""
        subprocess.run(["import", "-window", str(window), str(path)], env=self.env, check=True,
                       capture_output=True, timeout=TIMEOUT)
        return path

    def image(self, path=None, window="root"):
        """The screen (or one window) now as an Image, saved to path as PNG
        when given."""
        if path is not None:
            self.screenshot(path, window)
            data = subprocess.run(["convert", str(path), "ppm:-"], check=True, capture_output=True,
                                  timeout=TIMEOUT).stdout
        else:
            data = subprocess.run(["import", "-window", str(window), "ppm:-"], env=self.env, check=True,
                                  capture_output=True, timeout=TIMEOUT).stdout
        return Image(data)

    def stderr(self):
        if not self._err.closed:
            self._err.flush()
        return self._err_path.read_text(errors="replace")

    def wait_stderr(self, text, timeout=TIMEOUT):
        """Waits until stderr holds text; fails the test otherwise."""
        deadline = time.monotonic() + timeout
        while text not in self.stderr():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"no {text!r} in stderr: " + self.stderr())
            time.sleep(0.05)

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=TIMEOUT):
        """The program's exit status (that of own-display, which passes it
        on); fails the test when it does not end in time."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("program did not end: " + self.stderr()) from None

    def close(self):
        self._dog.cancel()
        self._signal(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self._signal(signal.SIGKILL)
            self.proc.wait()
        self._err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Image:
    """An RGB picture from a binary PPM: w, h, px(x, y) -> (r, g, b)."""

    def __init__(self, ppm):
        fields, pos = [], 0
        while len(fields) < 4:  # magic, width, height, maximum
            while ppm[pos:pos + 1].isspace():
                pos += 1
            if ppm[pos:pos + 1] == b"#":
                pos = ppm.index(b"\n", pos)
                continue
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[pos:end])
            pos = end
        assert fields[0] == b"P6" and fields[3] == b"255", fields
        self.w, self.h = int(fields[1]), int(fields[2])
        self._data = ppm[pos + 1:]

    def __eq__(self, other):
        return (self.w, self.h, self._data) == (other.w, other.h, other._data)

    def px(self, x, y):
        i = 3 * (y * self.w + x)
        return tuple(self._data[i:i + 3])


def run_steps(tmp_path, prog, steps, *args, env=None, watchdog=20):
    """Runs prog, and for each step "title=keys" waits for the window so
    titled ("_" for a blank; Qt's display-name suffix may follow), focuses it and presses the keys; then waits
    for the program's end. (status, stderr); a window that never comes
    gives status 98 and "no window: <title>" in stderr."""
    with DesktopRun(tmp_path, prog, *args, env=env, watchdog=watchdog + 100) as run:
        for step in steps:
            title, keys = step.split("=", 1)
            title = title.replace("_", " ")
            try:
                run.wait_window(title, suffixed=True)
            except AssertionError:
                run.close()
                return 98, run.stderr() + f"no window: {title}\n"
            run.keys(keys)
        try:
            status = run.proc.wait(watchdog)
        except subprocess.TimeoutExpired:
            run.close()
            status = run.proc.returncode
        return status, run.stderr()


# ----- a real tulk-vovoro

def _vovoro_helpers():
    return pyload.load_module("vovoro_conftest", os.path.join(HERE, "..", "vovoro", "conftest.py"))


vovoro = _vovoro_helpers()


class Project:
    """A project of a running server, reached as one user through the test
    client (tulk-test-repo)."""

    def __init__(self, server, name, user, password):
        self.server, self.name, self.user, self.password = server, name, user, password

    def _client(self, action, script="", text=True, extra=()):
        p = subprocess.run([test_program("tulk-test-repo"), str(self.server.port), self.user, self.password,
                            self.name, action, *map(str, extra)], input=script if text else script.encode(), capture_output=True,
                           text=text, timeout=60, env=dict(os.environ, SSL_CERT_FILE=self.server.ca_file))
        assert p.returncode == 0, p.stderr
        return p.stdout.splitlines() if text else p.stdout

    def records(self, first=None, upto=None):
        """The commits (numbers first to below upto, all by default) as
        GET.COMMITS sends them, for a scripted peer."""
        extra = () if first is None else (first, upto)
        return self._client("records", text=False, extra=extra)

    def commit(self, lines):
        """One commit per line ("edge X,Y,Z X,Y,Z ...", "prop NODE key=value");
        the first new node id of each."""
        return [int(line.split()[1]) for line in self._client("commit", "".join(f"{x}\n" for x in lines))]

    def commits(self):
        """(id, kind, author) of every commit, oldest first."""
        return [(int(i), kind, who) for i, kind, who in (line.split(" ", 2) for line in self._client("commits"))]

    def props(self, tmp_path):
        """(node, "key=value") of the exported repository (its "#Tulk!" lines)."""
        text = self.export_swc(tmp_path / f"props-{time.monotonic_ns()}.swc")
        return [(int(m[1]), m[2]) for m in re.finditer(r"^#Tulk!(\d+)@(.*)$", text, re.M)]

    def export_swc(self, path):
        """The repository exported by tulk-export, as text."""
        cfg = client_config(path.parent / f"export-{time.monotonic_ns()}.cfg", self.server.port, self.user,
                            self.password)
        status, out, err = clitest.run(program("tulk-export"), "-c", cfg, self.name, str(path),
                                       env={"SSL_CERT_FILE": self.server.ca_file})
        assert status == 0, err
        return path.read_text()


class VovoroServer:
    """tulk-vovoro on 127.0.0.1 (debug lines on), its CA file for clients."""

    def __init__(self, server, ca_file, confdir):
        self._server, self.ca_file, self.confdir = server, ca_file, confdir
        self.port = server.port

    def project(self, name, user="root", password=ROOT_PASSWORD):
        return Project(self, name, user, password)

    def lines(self):
        return "".join(self._server.lines)

    def restart(self):
        """Stops the server gently and starts it again on the same folder
        (a new port): it then loads each repository anew, and makes the
        snapshot that GET.MODEL serves."""
        status, err = self._server.stop()
        assert status == 0, err
        self._server = vovoro.listening_server(self.confdir)
        self.port = self._server.port

    def stop(self):
        return self._server.stop()


@contextlib.contextmanager
def vovoro_server(tmp_path, accounts=(), projects=(), catalogs=None, acls=None, filled=None):
    """A running server with root (ROOT_PASSWORD) and the given accounts
    (name, tier, password, gecos), projects (name, stage, description),
    catalogs ({project: text}) and access lists ({project: text}); with
    filled, a copy of that server folder's images and repositories."""
    tls = tmp_path / "tls"
    tls.mkdir()
    files = vovoro.make_test_ca(tls)
    confdir = tmp_path / "conf"
    confdir.mkdir()
    for folder in ("DATA", "REPO", "STATE") if filled else ():
        shutil.copytree(os.path.join(filled, folder), confdir / folder,
                        ignore=shutil.ignore_patterns("*-lock", ".incoming"))
    shutil.copy(files["server_chain"], confdir / "certificate")
    shutil.copy(files["server_key"], confdir / "private.key")
    vovoro.write_tables(confdir, [("root", 0, ROOT_PASSWORD, "Root"), *accounts], projects, acls)
    for name, text in (catalogs or {}).items():
        (confdir / "DATA" / f"{name}.catalog").write_text(text)
    srv = VovoroServer(vovoro.listening_server(confdir), files["ca"], confdir)
    try:
        yield srv
    finally:
        with srv._server:
            srv._server.stop()


class ScriptedPeer:
    """tulk-test-peer on 127.0.0.1: its port, the CA file that clients
    trust, and the requests it received so far."""

    def __init__(self, proc, port, ca_file, log):
        self.proc, self.port, self.ca_file, self._log = proc, port, ca_file, log

    def requests(self):
        """(connection number, request line, body bytes) of each request."""
        out = []
        for line in self._log.read_text().splitlines():
            conn, text, body = line.split("\t")
            out.append((int(conn), text, bytes.fromhex(body)))
        return out

    def wait_requests(self, n, timeout=TIMEOUT):
        """Waits until n requests came; the requests."""
        deadline = time.monotonic() + timeout
        while len(self.requests()) < n:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(self.requests())} of {n} requests: {self.requests()!r}")
            time.sleep(0.05)
        return self.requests()


@contextlib.contextmanager
def scripted_peer(tmp_path, script, files=None):
    """A scripted protocol peer (testutil/scripted-peer.hh's script text,
    plus "<TAG> !drop" and "<TAG> !silent"); files ({name: bytes}) lie
    beside the script for its "< file" replies."""
    d = tmp_path / f"peer-{time.monotonic_ns()}"
    d.mkdir()
    tls = vovoro.make_test_ca(d)
    for name, data in (files or {}).items():
        (d / name).write_bytes(data)
    (d / "script").write_text(script)
    log = d / "requests.log"
    log.write_text("")
    proc = subprocess.Popen([test_program("tulk-test-peer"), str(d / "script"), tls["server_chain"], tls["server_key"],
                             str(log)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        yield ScriptedPeer(proc, port, tls["ca"], log)
    finally:
        proc.stdin.close()
        try:
            proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def client_config(path, port, user, password=None, host="127.0.0.1"):
    """A client configuration file (mode 0600) for the programs' -c."""
    text = f"[client]\nserver={host}:{port}\nuser={user}\n"
    if password is not None:
        text += f"password={password}\n"
    path.write_text(text)
    path.chmod(0o600)
    return str(path)
