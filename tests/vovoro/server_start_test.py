"""Start-up of tulk-vovoro in its configuration directory: a fresh
directory, existing files, broken files, TLS files."""

import os
import signal
import socket
import subprocess

import pytest

from conftest import TIMEOUT, Server, base_env, run, snapshot

ZEROS = "0" * 32
HASH = "01020304e33b38affcd9a1de09947c1a"  # password "secret"
SECRET = "210a05aa00112233445566778899aabb"
ACCOUNTS_HEADER = "# List of accounts:: name:tier:password-hash:gecos"
PROJECTS_HEADER = "# List of projects:: name:stage:secret:description"


def write(d, name, text):
    path = d / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def start_and_interrupt(confdir, env=None):
    with Server(confdir, env=env) as server:
        server.signal(signal.SIGINT)
        return server.wait()


def test_fresh_directory(confdir):
    status, err = start_and_interrupt(confdir)
    assert status == 0, err
    assert sorted(os.listdir(confdir)) == ["ACL", "DATA", "REPO", "STATE", "accounts", "certificate", "private.key",
                                           "projects"]
    assert (confdir / "accounts").read_text() == ACCOUNTS_HEADER + "\n\nroot:0:" + ZEROS + ":Super Administrator\n"
    assert (confdir / "projects").read_text() == PROJECTS_HEADER + "\n\n"
    warnings = [l for l in err.splitlines() if l.startswith("warning: TULK_INIT_PASSWORD")]
    assert len(warnings) == 1 and "root" in warnings[0]


def test_no_warning_with_an_initial_password(confdir):
    status, err = start_and_interrupt(confdir, env=base_env(TULK_DEBUG="1", TULK_INIT_PASSWORD="start-pw"))
    assert status == 0
    assert "TULK_INIT_PASSWORD" not in err
    assert "start-pw" not in err


def test_existing_files_are_read_and_left_alone(confdir):
    write(confdir, "accounts", "# team\nroot:0:" + HASH + ":Boss: the one\n\nann:2:" + HASH + ":Ann\n")
    write(confdir, "projects", PROJECTS_HEADER + "\n\nbrain:1:" + SECRET + ":Brain\n")
    write(confdir, "ACL/brain", "ann:3\n@3:4\n*:99\n")
    before = snapshot(confdir)
    status, err = start_and_interrupt(confdir)
    assert status == 0, err
    assert snapshot(confdir) == before, "unchanged tables are not written, and no backup is made"
    assert "TULK_INIT_PASSWORD" not in err


GOOD_ACCOUNT = "ann:1:" + HASH + ":Ann\n"


@pytest.mark.parametrize("line,message", [
    ("root:0:" + ZEROS, "Too few fields: root:0:" + ZEROS),
    ("root:0:" + ZEROS[1:] + ":x", "Failed to parse salt-and-hash: root:0:" + ZEROS[1:] + ":x"),
    ("root:0:" + ZEROS + "0:x", "Failed to parse salt-and-hash: root:0:" + ZEROS + "0:x"),
    ("root:0:" + ZEROS[1:] + "z:x", "Failed to parse passwd: root:0:" + ZEROS[1:] + "z:x"),
    ("root:x:" + ZEROS + ":x", "Failed to parse tier: root:x:" + ZEROS + ":x"),
    ("root:-1:" + ZEROS + ":x", "Failed to parse tier: root:-1:" + ZEROS + ":x"),
    ("root:4294967296:" + ZEROS + ":x", "Failed to parse tier: root:4294967296:" + ZEROS + ":x"),
    ("ann:2:" + ZEROS + ":Again", "Duplicated name: ann"),
])
def test_broken_accounts_file(confdir, line, message):
    write(confdir, "accounts", ACCOUNTS_HEADER + "\n" + GOOD_ACCOUNT + line + "\n")
    before = snapshot(confdir)
    assert run("-d", str(confdir)) == (1, "", "fatal: ./accounts: " + message + "\n")
    assert snapshot(confdir) == before


@pytest.mark.parametrize("line,acl,message", [
    ("p:1:" + SECRET[1:] + ":d", None, "Failed to parse secret a: p:1:" + SECRET[1:] + ":d"),
    ("p:1:" + SECRET[1:] + "q:d", None, "Failed to parse secret b: p:1:" + SECRET[1:] + "q:d"),
    ("p:x:" + SECRET + ":d", None, "Failed to parse stage: p:x:" + SECRET + ":d"),
    ("p:1", None, "Too few fields: p:1"),
    ("brain:1:" + SECRET + ":d", None, "Duplicated name: brain"),
    ("p:1:" + SECRET + ":d", "alice=2\n", "invalid sep"),
    ("p:1:" + SECRET + ":d", "alice:2x\n", "extra chars"),
    ("p:1:" + SECRET + ":d", "1alice:2\n", "username invalid: start with non-letter"),
    ("p:1:" + SECRET + ":d", "a..b:2\n", "username invalid: consecutive dots"),
    ("p:1:" + SECRET + ":d", "ann.:2\n", "username invalid: end with dot"),
    ("p:1:" + SECRET + ":d", "@x:2\n", "Invalid argument"),
    ("p:1:" + SECRET + ":d", "@99999999999:2\n", "Numerical result out of range"),
])
def test_broken_projects_or_access_list(confdir, line, acl, message):
    write(confdir, "accounts", GOOD_ACCOUNT)
    write(confdir, "projects", PROJECTS_HEADER + "\nbrain:2:" + SECRET + ":B\n" + line + "\n")
    if acl is not None:
        write(confdir, "ACL/p", acl)
    before = snapshot(confdir)
    where = "./projects: " if acl is None else "./ACL/p: "
    assert run("-d", str(confdir)) == (1, "", "fatal: " + where + message + "\n")
    assert snapshot(confdir) == before


@pytest.mark.parametrize("name,message", [("accounts", "passwd file error"), ("projects", "group file error")])
def test_table_that_is_no_file(confdir, name, message):
    (confdir / name).mkdir()
    assert run("-d", str(confdir)) == (1, "", "fatal: ./%s: %s\n" % (name, message))


def test_missing_certificate(confdir):
    (confdir / "certificate").unlink()
    status, out, err = run("-d", str(confdir), env=base_env(TULK_INIT_PASSWORD="pw1"))
    assert (status, out) == (1, "")
    assert err.startswith("error: use_certificate_file(`./certificate'): ") and err.count("\n") == 1, err
    assert not (confdir / "accounts").exists()
    assert not (confdir / "projects").exists()


def test_missing_or_foreign_key(confdir, tmp_path):
    (confdir / "private.key").unlink()
    status, _, err = run("-d", str(confdir), env=base_env(TULK_INIT_PASSWORD="pw1"))
    assert status == 1
    assert err.startswith("error: use_private_key_file(`./private.key'): ") and err.count("\n") == 1, err
    # A key that does not belong to the certificate.
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-out", str(confdir / "private.key")], check=True, capture_output=True, timeout=TIMEOUT)
    status, _, err = run("-d", str(confdir), env=base_env(TULK_INIT_PASSWORD="pw1"))
    assert status == 1
    assert err.startswith("error: use_private_key_file(`./private.key'): "), err
    assert not (confdir / "accounts").exists()


def test_relative_directory(confdir):
    # The paths are relative to the configuration directory, not to where
    # the program was started.
    with Server(os.path.relpath(confdir)) as server:
        server.signal(signal.SIGINT)
        assert server.wait()[0] == 0
    assert (confdir / "accounts").is_file()


def test_address_in_use_is_reported_after_the_final_save(confdir):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status, out, err = run("-d", str(confdir), "-b", "127.0.0.1:%d" % port)
    assert status == 1
    assert err.endswith("error: async_listen(): Address already in use\n"), err
    assert (confdir / "accounts").is_file() and (confdir / "projects").is_file()
