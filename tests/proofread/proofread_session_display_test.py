"""tulk-proofread logging in to a real tulk-vovoro over TLS (throwaway CA),
on a display of its own, driven by its keys: the login dialog, the boxes
of a failed login and the window's own dialogs; then the seed and the node
walk on the demo project, read from the program's debug lines."""
import re
import time

import pytest

from conftest import USERS, proofread
import desktop

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")

BOXES = ("Error", "Login Error", "Critical Error", "Authentication Required")
SEEDED = "]: Download takes: "


def debug_env(served, **more):
    return dict({"SSL_CERT_FILE": served.ca_file, "TULK_DEBUG": "1"}, **more)


def no_box(run):
    return [t for t in BOXES if run.windows(t)]


def logged_in(run, served, user="root"):
    run.wait_window(f"{user}@127.0.0.1:{served.port}/demo")
    run.wait_stderr(SEEDED, timeout=40)
    assert no_box(run) == [], run.stderr()


def quit_with(run, status=0):
    run.keys("ctrl+q")
    assert run.wait_exit() == status, run.stderr()


# ----- logging in

def test_the_filled_login_dialog_logs_in_without_a_box(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, env=debug_env(served)) as run:
        run.wait_window("Proofread")
        run.wait_window("Login")
        run.type(f"127.0.0.1:{served.port}/demo")
        run.keys("Tab")
        run.type("root")
        run.keys("Tab")
        run.type(desktop.ROOT_PASSWORD)
        run.keys("Return")
        logged_in(run, served)
        assert desktop.ROOT_PASSWORD not in run.stderr()
        quit_with(run, 0)


def test_without_a_password_it_asks_before_connecting(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, "-c", served.config(password=None), served.repo, env=debug_env(served)) as run:
        run.wait_window("Authentication Required")
        assert "]: connect" not in run.stderr()
        run.type(desktop.ROOT_PASSWORD)
        run.keys("Return")
        logged_in(run, served)
        quit_with(run, 0)


def test_a_wrong_password_gives_login_error_and_the_right_one_there_logs_in(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, "-c", served.config(password="not-it"), served.repo, env=debug_env(served)) as run:
        run.wait_window("Login Error")
        run.type(desktop.ROOT_PASSWORD)
        run.keys("Return")
        logged_in(run, served)
        assert "not-it" not in run.stderr()
        quit_with(run, 0)


@pytest.mark.parametrize("user, repo", [
    ("locked", None),                                   # tier 10
    ("root", "root@no-such-host.invalid:{port}/demo"),  # a name nobody resolves
])
def test_a_critical_error_ends_the_program_with_1(tmp_path, serve, user, repo):
    served = serve()
    password = {u: p for u, _, p, _ in USERS}.get(user, desktop.ROOT_PASSWORD)
    target = (repo or f"{user}@127.0.0.1:{{port}}/demo").format(port=served.port)
    with proofread(tmp_path, "-c", served.config(user, password), target, env=debug_env(served)) as run:
        run.wait_window("Critical Error")
        run.keys("Escape")
        assert run.wait_exit() == 1, run.stderr()


def test_a_closed_port_asks_to_retry_and_retry_logs_in_once_the_server_is_up(tmp_path, serve):
    served = serve()
    port, confdir = served.port, served.srv.confdir
    served.srv.stop()
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        run.wait_window("Error")
        with desktop.vovoro.Server(confdir, "-b", f"127.0.0.1:{port}", port=port) as again:
            run.keys("Return")  # Retry, the default button
            logged_in(run, served)
            quit_with(run, 0)
            again.stop()


def test_a_closed_port_and_close_ends_with_1(tmp_path, serve):
    served = serve()
    served.srv.stop()
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        run.wait_window("Error")
        run.keys("Escape")  # Close
        assert run.wait_exit() == 1, run.stderr()


def test_an_untrusted_certificate_is_an_error(tmp_path, serve, demo_project):
    served = serve()
    other_ca = str(demo_project.folder / "tls" / "ca.pem")  # did not sign this server's certificate
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served, SSL_CERT_FILE=other_ca)) as run:
        run.wait_window("Error")
        assert not run.windows(f"root@127.0.0.1:{served.port}/demo") or SEEDED not in run.stderr()
        run.keys("Escape")
        assert run.wait_exit() == 1, run.stderr()


def test_display_settings_about_and_ctrl_q(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        logged_in(run, served)
        run.keys("alt+v", "c")
        run.wait_window("Display Settings")
        run.keys("Escape")
        run.wait_gone("Display Settings")
        run.wait_window(f"root@127.0.0.1:{served.port}/demo")
        run.keys("alt+h", "a")
        run.wait_window("About")
        run.keys("Escape")
        run.wait_gone("About")
        run.wait_window(f"root@127.0.0.1:{served.port}/demo")
        quit_with(run, 0)
