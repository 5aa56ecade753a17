"""tulk-vivev's password prompt on a real terminal: the typed password is
not echoed, not shown in debug lines, and the echo comes back, also when
the input ends at the prompt. Nothing listens on the port, so each run
stops right after the prompt."""
import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402
from ttytest import Terminal, closed_port, echo_on  # noqa: E402

PROG = clitest.program("tulk-vivev")
PASSWORD = "Sesame-7731"

pytestmark = pytest.mark.skipif(shutil.which("script") is None, reason="needs script (bsdutils)")


def terminal(debug=False):
    return Terminal(PROG, ["--benchmark", "ann@127.0.0.1:%d/brain" % closed_port()], debug)


@pytest.mark.parametrize("debug", [False, True])
def test_typed_password_is_not_echoed_and_echo_comes_back(debug):
    t = terminal(debug)
    t.read_until(b"'s password: ")
    t.type(PASSWORD.encode() + b"\n")
    shown = t.finish()
    assert PASSWORD not in shown
    assert "fatal: unable to connect to [127.0.0.1:" in shown
    after = shown.split("status=", 1)[1]
    assert after.split()[0] == "255"
    assert echo_on(after)


def test_end_of_input_at_the_prompt_is_fatal_and_restores_echo():
    t = terminal()
    t.read_until(b"'s password: ")
    t.type(b"\x04")
    shown = t.finish()
    assert "fatal: unable to read password: end of input" in shown
    after = shown.split("status=", 1)[1]
    assert after.split()[0] == "255"
    assert echo_on(after)
