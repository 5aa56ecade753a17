"""Helpers of the terminal tests of the client programs: a program, then
`stty -a`, on a pty made by `script -qc`, and what the pty shows."""
import os
import re
import select
import shlex
import socket
import subprocess
import time

TIMEOUT = 20


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Terminal:
    """The program, then `stty -a`, on one pty; everything the pty shows."""

    def __init__(self, prog, args, debug=False):
        # The shell survives Ctrl-C (a trap, which the program does not
        # inherit) to show the terminal's state afterwards.
        cmd = "trap true INT; " + shlex.join([prog, *args]) + "; echo status=$?; stty -a"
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
