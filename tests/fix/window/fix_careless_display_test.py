"""The real tulk-fix as careless hands and bad luck meet it, on a display
of its own against a real tulk-vovoro over TLS: a damaged cache folder, the
server stopping under a session and coming back, and windows closed while
work is under way. Each must end in a clear box or carry on, never in a
crash or a frozen window."""
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
import desktop  # noqa: E402

PROG = desktop.program("tulk-fix")
pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")

ANN_PW = "ann-Careless-7"
CATALOG = "[B]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n"
# The chain 1-2-3-4 along x with an end state on 4 (the default target).
CHAIN = ["edge 10,10,10 20,10,10 30,10,10 40,10,10", "prop 4 state=end"]
# Past a hundred commits the editor loads the server's snapshot, through
# its snapshot cache.
MANY = CHAIN + [f"edge {x},50,10 {x},60,10" for x in range(10, 1000, 10)]
SUFFIX = " \u2014 Tulk"
ABORTS = ("Assertion", "terminate called", "Segmentation", "Aborted")


@pytest.fixture
def server(tmp_path):
    with desktop.vovoro_server(tmp_path, [("ann", 2, ANN_PW, "Ann")], [("brain", 1, "Brain")],
                               catalogs={"brain": CATALOG}) as srv:
        yield srv


def editor(tmp_path, srv, env=None):
    cfg = desktop.client_config(tmp_path / "ann.cfg", srv.port, "ann", ANN_PW)
    return desktop.DesktopRun(tmp_path, PROG, "-c", cfg, "brain", watchdog=120,
                              env={"SSL_CERT_FILE": srv.ca_file, "TULK_DEBUG": "1", **(env or {})})


def title(srv):
    return f"ann@127.0.0.1:{srv.port}/brain{SUFFIX}"


def no_abort(run):
    err = run.stderr()
    assert not [line for line in err.splitlines() if any(a in line for a in ABORTS)], err[-3000:]


def no_box(run):
    assert not run.windows("Error" + SUFFIX) and not run.windows("Critical Error" + SUFFIX), run.titles()


def del_patches(repo):
    return [who for _, kind, who in repo.commits() if kind == "del_patch_"]


# How the cache folder ($XDG_CACHE_HOME/Tulk) can be found damaged.
def tulk_is_a_file(tmp_path):
    (tmp_path / "cache" / "Tulk").write_text("not a folder")
    return {}


def cache_home_is_a_file(tmp_path):
    (tmp_path / "cache-file").write_text("not a folder")
    return {"XDG_CACHE_HOME": str(tmp_path / "cache-file")}


def garbage_everywhere(tmp_path):
    tulk = tmp_path / "cache" / "Tulk"
    for i in range(256):
        slot = tulk / f"{i:02x}"
        slot.mkdir(parents=True)
        name = slot / (f"{i:02x}" * 32)
        if i % 2:
            name.write_bytes(os.urandom(4096))
        else:
            name.mkdir()  # a folder where a cache file would be
    return {}


CACHE_DAMAGE = [tulk_is_a_file, cache_home_is_a_file, garbage_everywhere]


@pytest.mark.parametrize("damage", CACHE_DAMAGE, ids=[d.__name__ for d in CACHE_DAMAGE])
def test_a_damaged_cache_folder_still_loads_the_snapshot_and_edits(tmp_path, server, damage):
    repo = server.project("brain")
    repo.commit(MANY)
    server.restart()  # the reloaded repository has its snapshot
    (tmp_path / "cache").mkdir(exist_ok=True)
    env = damage(tmp_path)
    with editor(tmp_path, server, env) as run:
        run.wait_window(title(server))
        run.wait_stderr("load model_state timming: ")
        time.sleep(1)
        run.screenshot(tmp_path / "loaded.png")
        no_box(run)
        run.keys("x e")
        deadline = time.monotonic() + 20
        while del_patches(repo) != ["ann"]:
            assert time.monotonic() < deadline and run.alive(), (repo.commits()[-3:], run.stderr()[-3000:])
            time.sleep(0.2)
        run.keys("ctrl+q")
        assert run.wait_exit() == 0
    no_abort(run)


def loaded_editor(tmp_path, srv):
    run = editor(tmp_path, srv)
    run.wait_window(title(srv))
    run.wait_stderr("load commits timming: ")
    time.sleep(1)
    return run


# What the user does once the server has stopped under the session: each
# ends in the box "load commit error", whose dismissal ends the program.
GONE_KEYS = [("refresh", "F5"), ("clear end state", "x e")]


@pytest.mark.parametrize("keys", [k for _, k in GONE_KEYS], ids=[n for n, _ in GONE_KEYS])
def test_the_server_stopping_under_a_session_gives_a_box_not_a_freeze(tmp_path, server, keys):
    server.project("brain").commit(CHAIN)
    with loaded_editor(tmp_path, server) as run:
        status, _ = server.stop()
        assert status == 0
        run.keys(*keys.split())
        box = run.wait_window("Critical Error" + SUFFIX)
        run.screenshot(tmp_path / "gone.png")
        assert "set info" in run.stderr()  # the box carries "load commit error"
        # The window still paints and answers: the box goes with Return.
        run.focus(box)
        run.keys("Return")
        assert run.wait_exit() == 1
    no_abort(run)


# Closing while work is under way: the load of a snapshot, a commit in
# flight, a refresh. Nothing is waited for, nothing crashes.
CLOSE_CASES = [("during the snapshot's load", None, "ctrl+q"), ("with a commit in flight", "x e", "ctrl+q"),
               ("during a refresh", "F5", "ctrl+w")]


@pytest.mark.parametrize("before, close", [c[1:] for c in CLOSE_CASES], ids=[c[0] for c in CLOSE_CASES])
def test_closing_while_work_is_under_way_ends_cleanly(tmp_path, server, before, close):
    repo = server.project("brain")
    repo.commit(MANY)
    server.restart()
    with editor(tmp_path, server) as run:
        run.wait_window(title(server))
        if before:
            run.wait_stderr("load model_state timming: ")
            time.sleep(0.5)
            run.keys(*before.split(), delay_ms=0)
        run.keys(close, delay_ms=0)
        assert run.wait_exit() == 0
    no_abort(run)
    assert "Window::~PRIV" in run.stderr()
