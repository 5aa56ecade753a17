"""The real tulk-proofread on a display of its own (testutil/own-display), driven
from outside with xdotool as a user would: windows are found by their
titles, keys end them, and the exit status is the program's."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402
import desktop  # noqa: E402

PROG = clitest.program("tulk-proofread")

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")


def run_on_display(tmp_path, steps, *args, env=None):
    return desktop.run_steps(tmp_path, PROG, steps, *args, env=env)


def test_an_old_gl_context_is_a_critical_error_and_status_1(tmp_path):
    status, err = run_on_display(tmp_path, ["Critical_Error=Escape"],
                                 env={"MESA_GL_VERSION_OVERRIDE": "3.2", "TULK_DEBUG": "1"})
    assert status == 1, err
    assert "no window" not in err
    # The box's detail is the failure's text, with the version found.
    assert "]: canvas ready: OpenGL 3.3 Core not available. (3.2" in err


def test_an_unknown_host_is_a_critical_error_and_status_1(tmp_path):
    status, err = run_on_display(tmp_path, ["Critical_Error=Escape"], "root@no-such-host.invalid:4433/demo")
    assert status == 1, err


def test_no_argument_shows_proofread_and_login_and_ctrl_q_ends_with_0(tmp_path):
    status, err = run_on_display(tmp_path, ["Login=Escape", "Proofread=ctrl+q"])
    assert status == 0, err
    assert "no window" not in err
