"""Without a usable display a program of the library prints one "error: "
line and ends with status 1; it never aborts."""
import os
import subprocess

import pytest

BUILD = os.path.abspath(os.environ.get("TULK_BUILD_DIR", "build"))
PROBE = os.path.join(BUILD, "tests", "guilib_display_probe")


@pytest.mark.parametrize("display", [None, ":9999", "not a display"])
def test_no_display_is_one_error_line_and_status_1(display):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env["QT_QPA_PLATFORM"] = "xcb"
    if display is not None:
        env["DISPLAY"] = display
    p = subprocess.run([PROBE], capture_output=True, env=env, timeout=60)
    assert p.returncode == 1, (p.returncode, p.stderr)
    lines = p.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("error: "), lines
    assert p.stdout == b""


def test_an_unknown_platform_is_one_error_line_too():
    env = dict(os.environ, QT_QPA_PLATFORM="no-such-platform")
    p = subprocess.run([PROBE], capture_output=True, env=env, timeout=60)
    assert p.returncode == 1, (p.returncode, p.stderr)
    lines = p.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: "), lines
