"""Stopping tulk-vovoro with signals: a gentle stop waits for the open
connections, a forced one does not; the tables are saved either way."""

import signal
import socket
import time

import pytest

from conftest import TIMEOUT, Server, listening_server

ACCOUNTS_HEADER = "# List of accounts:: name:tier:password-hash:gecos"


def assert_saved(confdir):
    assert (confdir / "accounts").read_text().startswith(ACCOUNTS_HEADER + "\n\nroot:0:")
    assert (confdir / "projects").is_file()


def server_with_connection(confdir):
    """A server with a listener, and a TCP connection to it."""
    server = listening_server(confdir)
    conn = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
    return server, conn, server.port


def test_interrupt_without_connections(confdir):
    with Server(confdir) as server:
        server.signal(signal.SIGINT)
        status, err = server.wait()
    assert status == 0, err
    assert "forced stop" not in err
    assert_saved(confdir)


def test_terminate_is_forced(confdir):
    with Server(confdir) as server:
        server.signal(signal.SIGTERM)
        status, err = server.wait()
    assert status == 1
    assert "\nforced stop\n" in err
    assert_saved(confdir)


def test_interrupt_waits_for_the_connection_to_end(confdir):
    server, conn, port = server_with_connection(confdir)
    with server:
        server.signal(signal.SIGINT)
        assert server.running_after(0.3), "a connection is still open"
        # The listener is closed: no new connection.
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT).close()
        conn.close()
        status, err = server.wait()
    assert status == 0, err
    assert "forced stop" not in err
    assert_saved(confdir)


def test_second_interrupt_within_two_seconds_is_forced(confdir):
    server, conn, _ = server_with_connection(confdir)
    with server, conn:
        server.signal(signal.SIGINT)
        assert server.running_after(0.2)
        server.signal(signal.SIGINT)
        status, err = server.wait()
    assert status == 1
    assert err.endswith("forced stop\n") or "\nforced stop\n" in err
    assert_saved(confdir)


def test_interrupts_further_apart_are_gentle(confdir):
    server, conn, _ = server_with_connection(confdir)
    with server:
        server.signal(signal.SIGINT)
        assert server.running_after(2.3)
        server.signal(signal.SIGINT)
        assert server.running_after(0.3), "two seconds had passed: still waiting for the connection"
        conn.close()
        status, err = server.wait()
    assert status == 0, err
    assert_saved(confdir)


def test_terminate_with_an_open_connection(confdir):
    server, conn, _ = server_with_connection(confdir)
    with server, conn:
        time.sleep(0.1)
        server.signal(signal.SIGTERM)
        status, err = server.wait()
    assert status == 1
    assert "forced stop" in err
    assert_saved(confdir)
