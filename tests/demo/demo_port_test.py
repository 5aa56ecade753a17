"""scripts/run and scripts/demo on a port that is taken or no port: the
first thing either prints is that line, and nothing is made, installed or
built. Stand-ins for the package and build tools come first on PATH and
fail loudly, so that a missed check shows instead of installing."""
import os
import socket
import stat
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("TULK_SOURCE_DIR", os.path.join(HERE, "..", ".."))
SCRIPTS = os.path.join(SOURCE_DIR, "scripts")
STANDINS = ("apt-get", "sudo", "dpkg-query", "cmake", "openssl")


@pytest.fixture
def taken_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


@pytest.fixture
def env(tmp_path):
    bin_dir = tmp_path / "standins"
    bin_dir.mkdir()
    for tool in STANDINS:
        path = bin_dir / tool
        path.write_text(f"#!/bin/sh\necho 'stand-in {tool} ran' >&2\nexit 1\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}", "HOME": str(tmp_path), "LC_ALL": "C",
            "TULK_DEMO_DIR": str(tmp_path / "demo"), "TULK_BUILD": str(tmp_path / "build")}


def run(script, env, port):
    return subprocess.run(["bash", os.path.join(SCRIPTS, script)], env=dict(env, TULK_PORT=str(port)),
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)


@pytest.mark.parametrize("script", ["run", "demo"])
def test_a_taken_port_is_the_first_and_only_thing_said(script, env, taken_port, tmp_path):
    p = run(script, env, taken_port)
    assert (p.returncode, p.stdout) == (1, "")
    assert p.stderr == (f"port {taken_port} on 127.0.0.1 is already in use: set TULK_PORT to a free port "
                        f"(e.g. TULK_PORT={taken_port + 1} scripts/{script})\n")
    assert not (tmp_path / "demo").exists() and not (tmp_path / "build").exists()


@pytest.mark.parametrize("script", ["run", "demo"])
@pytest.mark.parametrize("port", ["http", "0", "65536", "080", "5000 6000", "-1"])
def test_a_port_that_is_no_number_is_refused_first(script, port, env, tmp_path):
    p = run(script, env, port)
    assert (p.returncode, p.stdout) == (1, "")
    assert p.stderr == f'TULK_PORT must be a port number from 1 to 65535, not "{port}"\n'
    assert not (tmp_path / "demo").exists()
