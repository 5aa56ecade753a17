"""The real tulk-proofread on a display of its own (testutil/own-display), driven
from outside with xdotool as a user would: windows are found by their
titles, keys end them, and the exit status is the program's."""
import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-proofread")
OWN_DISPLAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil", "own-display")

pytestmark = pytest.mark.skipif(not (shutil.which("Xvfb") and shutil.which("xdotool")),
                                reason="needs Xvfb and xdotool")

# Waits for a window by exact title (bounded), focuses it, presses keys.
# The program's status is the script's.
DRIVER = r'''
"$@" >"$LOG" 2>&1 &
pid=$!
for step in $STEPS; do
  title=${step%%=*}; keys=${step#*=}
  id=$(timeout 20 xdotool search --sync --name "^${title//_/ }\$" | head -1)
  [ -n "$id" ] || { echo "no window: $title" >>"$LOG"; kill $pid; wait $pid; exit 98; }
  xdotool windowfocus --sync "$id" 2>/dev/null
  xdotool key $keys
done
( sleep 20; kill $pid ) >/dev/null 2>&1 &
dog=$!
wait $pid
status=$?
kill $dog 2>/dev/null
exit $status
'''


def run_on_display(tmp_path, steps, *args, env=None):
    log = tmp_path / "stderr.txt"
    full_env = dict(os.environ, LC_ALL="C", LOG=str(log), STEPS=" ".join(steps), QT_QPA_PLATFORM="xcb",
                    XDG_CONFIG_HOME=str(tmp_path / "config"), XDG_RUNTIME_DIR=str(tmp_path))
    full_env.pop("TULK_DEBUG", None)
    full_env.update(env or {})
    os.chmod(tmp_path, 0o700)
    p = subprocess.run([OWN_DISPLAY, "-s", "-screen 0 1280x1024x24 -nolisten tcp", "bash", "-c", DRIVER, "drv",
                        PROG, *args], env=full_env, cwd=tmp_path, timeout=120, capture_output=True, text=True)
    return p.returncode, log.read_text()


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
