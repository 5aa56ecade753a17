"""tulk-export's password prompt on a real terminal (a pty made by
`script -qc`): the typed password is not echoed, and the terminal has its
echo back afterwards, whether the password was typed, the input ended or
the user pressed Ctrl-C. Nothing listens on the port, so each run stops
right after the prompt."""
import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402
from ttytest import Terminal as _Terminal, closed_port, echo_on  # noqa: E402

PROG = clitest.program("tulk-export")
PASSWORD = "Sesame-7731"

pytestmark = pytest.mark.skipif(shutil.which("script") is None, reason="needs script (bsdutils)")


def Terminal(tmp_path, debug=False):
    return _Terminal(PROG, ["--raw", "ann@127.0.0.1:%d/brain" % closed_port(), str(tmp_path / "out.repo")], debug)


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
