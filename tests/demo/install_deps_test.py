"""scripts/install-deps --print: the package sets of running (no flag), the
tests and the benchmarks, listed without installing anything (stand-ins of
the package tools that fail come first on PATH)."""
import os
import stat
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("TULK_SOURCE_DIR", os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "install-deps")

# What building and the demo with its tour need.
RUN = {"cmake", "ninja-build", "build-essential", "libboost-dev", "libssl-dev", "liblmdb-dev", "libvpx-dev",
       "libwebm-dev", "libtiff-dev", "libde265-dev", "libcurl4-openssl-dev", "libgsl-dev", "libgtest-dev",
       "libgmock-dev", "openssl", "python3", "curl", "vpx-tools",
       # the desktop programs are built with everything else
       "qtbase5-dev", "qtbase5-dev-tools", "libgtk-3-dev", "libepoxy-dev", "liblua5.4-dev"}
# Nothing builds or runs with these: Qt's GL widget is in Qt Widgets, gettext
# in the C library, GoogleTest's libraries in libgtest-dev, no Boost.Thread,
# and no test asks glxinfo.
UNNEEDED = {"libqt5opengl5-dev", "gettext", "googletest", "libboost-thread-dev", "mesa-utils"}
# Web servers and load generators: a package of nginx starts a server on port 80.
BENCH_ONLY = {"nginx", "nginx-light", "nginx-full", "nginx-core", "wrk", "libbenchmark-dev"}
# The desktop programs' tests on a machine without a display.
GUI = {"xvfb", "xauth", "xdotool", "imagemagick", "fonts-dejavu-core", "libgl1-mesa-dri", "libglx-mesa0",
       "libegl-mesa0"}
# Tools the tests run, by the package that has them.
TEST_TOOLS = {"pytest": "python3-pytest", "vpxenc, vpxdec": "vpx-tools", "x265": "x265", "teem-unu": "teem-apps",
              "tiffinfo, tiffcp": "libtiff-tools", "mkvinfo, mkvpropedit": "mkvtoolnix", "mdb_dump": "lmdb-utils",
              "curl": "curl", "openssl": "openssl", "script": "bsdutils", "locale-gen": "locales"}


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    bin_dir = tmp_path_factory.mktemp("standins")
    for tool in ("apt-get", "sudo", "dpkg-query", "locale-gen"):
        path = bin_dir / tool
        path.write_text(f"#!/bin/sh\necho 'stand-in {tool} ran' >&2\nexit 1\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}", "HOME": str(bin_dir), "LC_ALL": "C"}


def packages(env, *flags):
    p = subprocess.run(["bash", SCRIPT, *flags, "--print"], env=env, capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=30)
    assert (p.returncode, p.stderr) == (0, "")
    listed = p.stdout.splitlines()
    assert len(listed) == len(set(listed)), "each package once"
    return set(listed)


@pytest.mark.parametrize("flags, present, absent", [
    ((), RUN, BENCH_ONLY | GUI | UNNEEDED | {"python3-pytest", "mkvtoolnix", "x265"}),
    (("--test",), RUN | GUI | set(TEST_TOOLS.values()), BENCH_ONLY | UNNEEDED),
    (("--bench",), RUN | {"nginx-light", "wrk", "libbenchmark-dev", "teem-apps", "libtiff-tools"}, GUI | UNNEEDED),
    (("--test", "--bench"), RUN | GUI | set(TEST_TOOLS.values()) | {"nginx-light", "wrk"}, UNNEEDED),
], ids=["running", "tests", "benchmarks", "tests and benchmarks"])
def test_each_set_holds_what_its_task_needs_and_no_more(env, flags, present, absent):
    listed = packages(env, *flags)
    assert present <= listed, sorted(present - listed)
    assert not listed & absent, sorted(listed & absent)


def test_the_flags_may_come_in_any_order(env):
    assert packages(env, "--bench", "--test") == packages(env, "--test", "--bench")


@pytest.mark.parametrize("arg", ["--tests", "-t", "bench", "--print=yes"])
def test_an_unknown_argument_is_refused_before_anything_is_done(env, arg):
    p = subprocess.run(["bash", SCRIPT, arg], env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                       timeout=30)
    assert (p.returncode, p.stdout) == (2, "")
    assert p.stderr == "usage: scripts/install-deps [--test] [--bench] [--print]\n"


def standins(folder, installed):
    """A machine where the caller is not root: sudo runs its command with a
    cleared environment (as its env_reset does) and logs it; apt-get logs its
    arguments and front end; dpkg-query knows the packages of installed."""
    folder.mkdir()
    log = folder / "log"
    scripts = {
        "id": "echo 1000",
        "sudo": f'echo "sudo $*" >>{log}\n'
                f'case "$1" in env|apt-get) exec env -i PATH="$PATH" "$@" ;; *) cat >/dev/null ;; esac',
        "apt-get": f'echo "apt-get DEBIAN_FRONTEND=${{DEBIAN_FRONTEND:-}} $*" >>{log}',
        "dpkg-query": f'case " {" ".join(installed)} " in *" ${{@: -1}} "*) echo "install ok installed" ;; '
                      f'*) exit 1 ;; esac',
    }
    for name, body in scripts.items():
        path = folder / name
        path.write_text(f"#!/bin/bash\n{body}\n")
        path.chmod(0o755)
    return {"PATH": f"{folder}:{os.environ['PATH']}", "HOME": str(folder), "LC_ALL": "C"}, log


@pytest.mark.parametrize("present", ["none", "all"])
def test_installs_through_sudo_without_questions_and_only_what_is_missing(tmp_path, present):
    listing = subprocess.run(["bash", SCRIPT, "--print"], capture_output=True, text=True, timeout=30,
                             env={"PATH": os.environ["PATH"], "LC_ALL": "C"})
    wanted = listing.stdout.split()
    have = wanted if present == "all" else wanted[:3]
    env, log = standins(tmp_path / "bin", have)
    p = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                       timeout=30)
    assert p.returncode == 0, p.stderr
    calls = log.read_text().splitlines() if log.exists() else []
    if present == "all":
        assert (calls, p.stdout) == ([], "install-deps: all packages present\n")
        return
    apt = [c for c in calls if c.startswith("apt-get ")]
    assert len(apt) == 2, calls
    for call in apt:
        assert call.startswith("apt-get DEBIAN_FRONTEND=noninteractive "), call
        assert "Dpkg::Options::=--force-confold" in call, call
    assert apt[0].endswith(" update -qq"), apt
    install = apt[1].split()
    assert "-y" in install and install[-len(wanted) + 3:] == wanted[3:], install
    # Every apt call went through sudo.
    assert sum(c.startswith("sudo env DEBIAN_FRONTEND=noninteractive apt-get") for c in calls) == 2, calls
