"""Fixtures of the proofreader's black-box runs: the shared demo fill (a
small demo project made once by the real scripts/demo, served by a fresh
tulk-vovoro per test) and the program on a display of its own."""
import os
import sys


HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testutil"))
import desktop  # noqa: E402
from demo_fill import USERS, DemoProject, Served, demo_project, serve  # noqa: E402,F401

PROG = desktop.program("tulk-proofread")
# What Qt adds to a window's own title (" — " and the display name).
SUFFIX = " \u2014 Tulk"


def proofread(tmp_path, *args, env=None, watchdog=90):
    """tulk-proofread on a display of its own, trusting the test CA."""
    return desktop.DesktopRun(tmp_path, PROG, *args, env=env, watchdog=watchdog)
