"""Stopping tulk-vovoro with signals: a gentle stop waits for the open
connections, a forced one does not; the tables are saved either way."""

import signal
import socket
import threading
import time

import pytest

from conftest import TIMEOUT, Server, listening_server, write_tables
from tulk_client import Client, tls_connect

ACCOUNTS_HEADER = "# List of accounts:: name:tier:password-hash:gecos"


def assert_saved(confdir):
    assert (confdir / "accounts").read_text().startswith(ACCOUNTS_HEADER + "\n\nroot:0:")
    assert (confdir / "projects").is_file()


def server_with_connection(confdir, ca_file):
    """A server with a listener, and a logged-in protocol connection to it
    (a gentle stop closes connections that have not logged in at once)."""
    write_tables(confdir, [("root", 0, "rootpw", "R")])
    server = listening_server(confdir)
    conn = Client(server.port, ca_file)
    assert conn.request("LOGIN root:rootpw").tag == "OK"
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


def test_interrupt_waits_for_the_connection_to_end(confdir, ca_file):
    server, conn, port = server_with_connection(confdir, ca_file)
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


def test_second_interrupt_within_two_seconds_is_forced(confdir, ca_file):
    server, conn, _ = server_with_connection(confdir, ca_file)
    with server, conn:
        server.signal(signal.SIGINT)
        assert server.running_after(0.2)
        server.signal(signal.SIGINT)
        status, err = server.wait()
    assert status == 1
    assert err.endswith("forced stop\n") or "\nforced stop\n" in err
    assert_saved(confdir)


def test_interrupts_further_apart_are_gentle(confdir, ca_file):
    server, conn, _ = server_with_connection(confdir, ca_file)
    with server:
        server.signal(signal.SIGINT)
        assert server.running_after(2.3)
        server.signal(signal.SIGINT)
        assert server.running_after(0.3), "two seconds had passed: still waiting for the connection"
        conn.close()
        status, err = server.wait()
    assert status == 0, err
    assert_saved(confdir)


def test_terminate_with_an_open_connection(confdir, ca_file):
    server, conn, _ = server_with_connection(confdir, ca_file)
    with server, conn:
        time.sleep(0.1)
        server.signal(signal.SIGTERM)
        status, err = server.wait()
    assert status == 1
    assert "forced stop" in err
    assert_saved(confdir)


def test_interrupt_closes_anonymous_and_silent_sessions(confdir, ca_file):
    server, conn, port = server_with_connection(confdir, ca_file)
    with server, conn:
        anonymous = tls_connect(port, ca_file)
        beats = threading.Event()

        def heartbeat():
            # A line feed every 5 s, as a client's heartbeat.
            try:
                while not beats.wait(0.01):
                    anonymous.sendall(b"\n")
                    beats.wait(5)
            except OSError:
                pass

        beater = threading.Thread(target=heartbeat)
        beater.start()
        try:
            time.sleep(0.2)
            t = time.time()
            server.signal(signal.SIGINT)
            # The anonymous peer is closed at once; the logged-in one may
            # still ask for something for a while.
            anonymous.settimeout(TIMEOUT)
            assert anonymous.recv(100) == b""
            time.sleep(1)
            assert conn.request("LOGIN root:rootpw").tag == "OK"
            status, err = server.wait()
            elapsed = time.time() - t
            assert conn.closed_by_peer()
        finally:
            beats.set()
            beater.join(TIMEOUT)
            anonymous.close()
    assert status == 0, err
    assert 10 <= elapsed < 15, elapsed
    assert_saved(confdir)
