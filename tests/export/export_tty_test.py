"""tulk-export's password prompt on a real terminal (a pty made by
`script -qc`): the typed password is not echoed, and the terminal has its
echo back afterwards, whether the password was typed, the input ended or
the user pressed Ctrl-C. Nothing listens on the port, so each run stops
right after the prompt."""
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-export")
TIMEOUT = 20
PASSWORD = "Sesame-7731"

pytestmark = pytest.mark.skipif(shutil.which("script") is None, reason="needs script (bsdutils)")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Terminal:
    """The program, then `stty -a`, on one pty; everything the pty shows."""

    def __init__(self, tmp_path, debug=False):
        args = ["--raw", "ann@127.0.0.1:%d/brain" % closed_port(), str(tmp_path / "out.repo")]
        # The shell survives Ctrl-C (a trap, which the program does not
        # inherit) to show the terminal's state afterwards.
        cmd = "trap true INT; " + shlex.join([PROG, *args]) + "; echo status=$?; stty -a"
        env = dict(os.environ, SHELL="/bin/sh", LC_ALL="C")
        env.pop("TULK_DEBUG", None)
        if debug:
            env["TULK_DEBUG"] = "1"
        self.proc = subprocess.Popen(["script", "-qc", cmd, "/dev/null"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.shown = b""

    def read_until(self, text):
        deadline = time.monotonic() + TIMEOUT
        while text not in self.shown:
            left = deadline - time.monotonic()
            assert left > 0, "gave up waiting for %r in %r" % (text, self.shown)
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                assert chunk, "the terminal closed before %r: %r" % (text, self.shown)
                self.shown += chunk

    def type(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def finish(self):
        self.read_until(b"status=")
        self.read_until(b"eol")  # stty -a is under way
        self.proc.stdin.close()
        self.proc.stdin = None
        rest, _ = self.proc.communicate(timeout=TIMEOUT)
        self.shown += rest
        return self.shown.decode(errors="replace")


def echo_on(stty_text):
    flags = re.findall(r"(?<![\w-])(-?echo)(?![\w])", stty_text)
    return flags == ["echo"]


@pytest.mark.parametrize("debug", [False, True])
def test_typed_password_is_not_echoed_and_echo_comes_back(tmp_path, debug):
    t = Terminal(tmp_path, debug)
    t.read_until(b"'s password: ")
    t.type(PASSWORD.encode() + b"\n")
    shown = t.finish()
    assert PASSWORD not in shown
    assert "fatal: unable to connect to [127.0.0.1:" in shown
    assert echo_on(shown.split("status=", 1)[1])


@pytest.mark.parametrize("key, status, text", [
    (b"\x04", "1", "fatal: unable to read password: end of input"),  # Ctrl-D
    (b"\x03", "130", ""),                                              # Ctrl-C: SIGINT
])
def test_echo_comes_back_when_the_prompt_is_left(tmp_path, key, status, text):
    t = Terminal(tmp_path)
    t.read_until(b"'s password: ")
    t.type(key)
    shown = t.finish()
    assert text in shown
    after = shown.split("status=", 1)[1]
    assert after.split()[0] == status
    assert echo_on(after)
    assert not (tmp_path / "out.repo").exists()
