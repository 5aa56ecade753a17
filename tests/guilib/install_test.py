"""The installed GUI library: lib/libTulkGui.so needs the core library and
its Boost.Asio library, and its headers build a program against it."""
import os
import shutil
import subprocess
import sys

import pytest

BUILD = os.path.abspath(os.environ.get("TULK_BUILD_DIR", "build"))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testutil"))
from sanitizer_flags import sanitizer_flags  # noqa: E402


def run(*args, **kw):
    p = subprocess.run(list(args), capture_output=True, timeout=300, **kw)
    assert p.returncode == 0, (args, p.stdout, p.stderr)
    return p


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("install")
    cmake = os.environ.get("TULK_CMAKE", "cmake")
    for component in ("corelib", "guilib"):
        run(cmake, "--install", BUILD, "--component", component, "--prefix", str(root))
    return root


def test_installed_library_needs_the_core_libraries(prefix):
    libs = list(prefix.glob("lib*/libTulkGui.so"))
    assert libs, list(prefix.rglob("*"))
    dynamic = run("readelf", "-d", str(libs[0])).stdout.decode()
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    # By their versioned names (SONAMEs), never the bare link names.
    assert any(n.startswith("libTulkCore.so.") for n in needed), needed
    assert any(n.startswith("libTulkCore-boost-asio.so.") for n in needed), needed
    runpath = [line for line in dynamic.splitlines() if "RUNPATH" in line or "RPATH" in line]
    assert runpath and "$ORIGIN" in runpath[0], runpath


def test_public_headers_include_no_generated_form(prefix):
    headers = sorted(p.name for p in (prefix / "include/tulk/guilib").glob("*.hh"))
    assert headers == ["about-dialog.hh", "application.hh", "exit-status.hh", "login-dialog.hh", "password-dialog.hh",
                       "range-widget.hh"], headers
    for name in headers:
        text = (prefix / "include/tulk/guilib" / name).read_text()
        assert '#include "ui_' not in text and '#include "guilib/detail' not in text, name


def test_a_program_builds_against_the_installed_tree(prefix, tmp_path):
    pcs = list(prefix.glob("lib*/pkgconfig/tulkgui.pc"))
    assert pcs, list(prefix.rglob("*.pc"))
    env = dict(os.environ, PKG_CONFIG_PATH=str(pcs[0].parent))
    flags = run("pkg-config", "--cflags", "--libs", "tulkgui", env=env).stdout.decode().split()
    libdir = next(f[2:] for f in flags if f.startswith("-L") and str(prefix) in f)
    exe = tmp_path / "gui-tool"
    run("c++", "-std=c++20", "-Wall", "-Wextra", "-Werror", *sanitizer_flags(BUILD),
        os.path.join(HERE, "installed-gui-tool.cc"), *flags, "-Wl,-rpath," + libdir, "-o", str(exe))
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is missing")
    p = run(os.path.join(HERE, "..", "testutil", "own-display"), str(exe), env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
    assert p.stdout == b"range 0.25 0.50 exit 0\n"
