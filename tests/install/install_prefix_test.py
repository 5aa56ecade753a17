"""The whole install tree as an admin meets it: the current build installed
into a temporary prefix, and once more staged with DESTDIR for /opt/tulk and
used from the staging folder (a moved tree). In each: the README's programs
run from the tree and find the tree's libraries, the libraries carry
versioned names, nothing of the build, the tests or the benchmarks is
there, each public header compiles alone with the pkg-config flags, and a
program outside the tree builds against it and runs."""
import concurrent.futures
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import threading
import urllib.request

import pytest

BUILD = os.path.realpath(os.environ.get("TULK_BUILD_DIR", "build"))
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.realpath(os.environ.get("TULK_SOURCE_DIR", os.path.join(HERE, "..", "..")))
OWN_DISPLAY = os.path.join(SOURCE, "tests", "testutil", "own-display")
sys.path.insert(0, os.path.join(SOURCE, "tests", "testutil"))
from make_test_ca import make_test_ca  # noqa: E402

VERSION = re.search(r"project\(Tulk VERSION ([0-9.]+)", open(os.path.join(SOURCE, "CMakeLists.txt")).read())[1]
SOVERSION = ".".join(VERSION.split(".")[:2])
# The build's library folder below the prefix ("lib", or a multiarch one).
LIBDIR = re.search(r"^CMAKE_INSTALL_LIBDIR:PATH=(.*)$", open(os.path.join(BUILD, "CMakeCache.txt")).read(), re.M)[1]
# Built for the demo and run from the build tree only.
BUILD_ONLY = {"tulk-demo-volume"}
# Libraries programs build against (link name and headers), and those only
# the system's own programs load.
PUBLIC_LIBS = {"libTulkCore", "libTulkCore-boost-asio", "libTulkGui"}
PRIVATE_LIBS = {"libTulkFixDialogs", "libintl-redirect"}
# Libraries of the compiler and the C library, needed by everything.
TOOLCHAIN = re.compile(r"^(libc|libm|libstdc\+\+|libgcc_s|ld-linux.*)\.so")
# A header of a library with a pkg-config file shows in the headers only
# when the core's .pc file requires that module.
HEADER_MODULES = {"/openssl/": "openssl", "/zlib.h": "zlib", "/curl/": "libcurl", "/lmdb.h": "lmdb",
                  "/tiffio.h": "libtiff-4", "/vpx/": "vpx", "/libde265/": "libde265", "/mkvparser/": "libwebm"}
TIMEOUT = 60


def readme_programs():
    text = open(os.path.join(SOURCE, "README.md")).read()
    return set(re.findall(r"`(?:<build>/bin/)?(tulk-[a-z]+(?:-[a-z]+)*)[` ]", text))


PROGRAMS = sorted(readme_programs() - BUILD_ONLY)


def run(*args, ok=True, **kw):
    kw.setdefault("timeout", TIMEOUT)
    p = subprocess.run(list(map(str, args)), capture_output=True, text=True, **kw)
    if ok:
        assert p.returncode == 0, (args, p.stdout, p.stderr)
    return p


def clean_env(tmp, **extra):
    """No library path, debug lines or desktop settings of the caller."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD", "TULK_DEBUG", "TULK_DOCROOT", "PKG_CONFIG_PATH")}
    env.update(HOME=str(tmp), XDG_CONFIG_HOME=str(tmp / "config"), XDG_CACHE_HOME=str(tmp / "cache"), LC_ALL="C")
    env.update(extra)
    return env


def dynamic(path):
    """(NEEDED list, SONAME or None, RUNPATH/RPATH entries) of an ELF file."""
    out = run("readelf", "-d", path).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[(.*)\]", out)
    paths = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", out)
    return needed, soname[0] if soname else None, [p for entry in paths for p in entry.split(":")]


class Tree:
    def __init__(self, root, kind):
        self.root, self.kind = root, kind
        self.pkg_env = dict(os.environ, PKG_CONFIG_PATH=str(root / LIBDIR / "pkgconfig"))
        self.pkg_env.pop("PKG_CONFIG_LIBDIR", None)

    def pkg_config(self, *args):
        return run("pkg-config", *args, env=self.pkg_env).stdout.split()


@pytest.fixture(scope="module", params=["prefix", "DESTDIR"])
def tree(request, tmp_path_factory):
    """The whole build installed: with --prefix, or staged with DESTDIR for
    /opt/tulk and then used where it was staged."""
    base = tmp_path_factory.mktemp("install-" + request.param)
    cmake = os.environ.get("TULK_CMAKE", "cmake")
    # An admin's umask that would let the group write: the tree's folders
    # are 0755 all the same.
    group_writable = dict(preexec_fn=lambda: os.umask(0o002))
    try:
        if request.param == "prefix":
            root = base / "prefix"
            run(cmake, "--install", BUILD, "--prefix", root, **group_writable)
        else:
            stage = base / "stage"
            run(cmake, "--install", BUILD, "--prefix", "/opt/tulk", env=dict(os.environ, DESTDIR=str(stage)),
                **group_writable)
            # Everything went below the staging folder, nothing beside it.
            assert [p.name for p in stage.iterdir()] == ["opt"]
            assert [p.name for p in (stage / "opt").iterdir()] == ["tulk"]
            root = stage / "opt" / "tulk"
        yield Tree(root, request.param)
    finally:
        # Several hundred megabytes: never left to pytest's kept folders.
        shutil.rmtree(base, ignore_errors=True)


def test_the_readme_names_the_programs_it_installs(tree):
    assert len(PROGRAMS) >= 10, PROGRAMS
    assert sorted(p.name for p in (tree.root / "bin").iterdir()) == PROGRAMS


def test_every_program_runs_from_the_tree_with_its_libraries(tree, tmp_path):
    lib = os.path.realpath(tree.root / LIBDIR)
    env = clean_env(tmp_path)
    for name in PROGRAMS:
        exe = tree.root / "bin" / name
        needed, _, paths = dynamic(exe)
        assert paths == [f"$ORIGIN/../{LIBDIR}"], (name, paths)
        assert not [n for n in needed if re.fullmatch(r"lib(Tulk|intl-redirect).*\.so", n)], (name, needed)
        found = dict(re.findall(r"^\s*(\S+) => (.*?) \(0x", run("ldd", exe, env=env).stdout, re.M))
        ours = {n: p for n, p in found.items() if n.startswith(("libTulk", "libintl-redirect"))}
        assert ours, (name, found)
        assert "not found" not in found.values(), (name, found)
        for soname, path in ours.items():
            assert os.path.dirname(os.path.realpath(path)) == lib, (name, soname, path)

        if name == "tulk-repo-upgrade":  # two arguments exactly, no options
            p = run(exe, ok=False, env=env, cwd=tmp_path)
            assert (p.returncode, p.stderr) == (255, f"{exe} DIR DB_FILE\n"), name
            continue
        # The viewer is a GTK application: its options are read once it has
        # a display.
        wrap = [OWN_DISPLAY] if name == "tulk-show" else []
        if wrap and not shutil.which("Xvfb"):
            continue
        p = run(*wrap, exe, "--version", env=env, cwd=tmp_path)
        first = p.stdout.splitlines()[0]
        assert first in (f"{name[5:]} (Tulk) {VERSION}", f"Tulk {VERSION}"), (name, p.stdout)
        p = run(*wrap, exe, "--help", env=env, cwd=tmp_path)
        assert p.stdout.startswith(f"usage: {exe} "), (name, p.stdout)
        assert f"Tulk {VERSION}\n" in p.stdout, (name, p.stdout)


def test_libraries_carry_versioned_names(tree):
    lib = tree.root / LIBDIR
    files = {p.name: p for p in lib.iterdir() if p.name.startswith("lib")}
    real = sorted(n for n, p in files.items() if not p.is_symlink())
    assert real == sorted(f"{stem}.so.{VERSION}" for stem in PUBLIC_LIBS | PRIVATE_LIBS), real
    for stem in PUBLIC_LIBS | PRIVATE_LIBS:
        _, soname, paths = dynamic(lib / f"{stem}.so.{VERSION}")
        assert soname == f"{stem}.so.{SOVERSION}", (stem, soname)
        assert paths == ["$ORIGIN"], (stem, paths)
        assert os.readlink(lib / soname) == f"{stem}.so.{VERSION}"
        # The link name only where a program may be built against it.
        link = lib / f"{stem}.so"
        if stem in PUBLIC_LIBS:
            assert os.readlink(link) == soname, stem
        else:
            assert not link.exists() and not link.is_symlink(), stem


def test_nothing_of_the_build_is_installed_and_modes_are_sane(tree):
    assert sorted(p.name for p in tree.root.iterdir()) == sorted(["bin", "include", LIBDIR.split("/")[0], "share"])
    bad_names = re.compile(r"(_test|^test|^bench|tulk-test-|\.a$|\.o$|CMakeFiles|\.cmake$|^cmake_install|"
                           r"source-dir|CTest|\.ninja)")
    for path in tree.root.rglob("*"):
        rel = path.relative_to(tree.root)
        assert not bad_names.search(path.name), rel
        if path.is_symlink():  # the libraries' names, within their folder
            assert "/" not in os.readlink(path), rel
            continue
        mode = path.stat().st_mode
        assert not mode & (stat.S_ISUID | stat.S_ISGID | stat.S_IWGRP | stat.S_IWOTH), (rel, oct(mode))
        if path.is_dir() or rel.parts[0] == "bin":
            assert stat.S_IMODE(mode) == 0o755, (rel, oct(mode))
        else:
            assert stat.S_IMODE(mode) == 0o644, (rel, oct(mode))
            if path.suffix in (".hh", ".pc", ".html", ".js", ".xml", ".svg"):
                text = path.read_text(errors="replace")
                assert BUILD not in text and SOURCE not in text, rel


def header_check(tree, header, depfile):
    """Compiles one installed header alone: (error text or None, the files
    it reaches)."""
    lib = header.parent.name
    module = {"corelib": "tulkcore", "guilib": "tulkgui"}[lib]
    flags = tree.pkg_config("--cflags", module)
    p = subprocess.run(["c++", *flags, "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-fsyntax-only", "-MD",
                        "-MF", str(depfile), "-x", "c++", "-"], input=f"#include <{lib}/{header.name}>\n",
                       capture_output=True, text=True, timeout=TIMEOUT, cwd=depfile.parent)
    deps = depfile.read_text().split() if depfile.exists() else []
    return (p.stderr or "failed") if p.returncode else None, deps


def test_each_public_header_compiles_alone_with_the_pkg_config_flags(tree, tmp_path):
    if tree.kind != "prefix":
        pytest.skip("the same headers as in the prefix; a program builds against the moved tree below")
    root = tree.root / "include" / "tulk"
    assert sorted(p.name for p in root.iterdir()) == ["corelib", "guilib"]
    headers = sorted(root.glob("*/*"))
    assert all(h.suffix == ".hh" for h in headers), headers
    assert not (root / "corelib" / "detail").exists()
    # A header of the tree names only installed headers.
    for h in headers:
        for inc in re.findall(r'^#include "([^"]+)"', h.read_text(), re.M):
            assert (root / inc).is_file(), (h.name, inc)
    requires = set(tree.pkg_config("--print-requires", "tulkcore"))
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda h: header_check(tree, h, tmp_path / f"{h.parent.name}-{h.name}.d"), headers))
    failed = {h.name: err for h, (err, _) in zip(headers, results) if err}
    assert not failed, failed
    # What the core's headers reach of other libraries comes with its .pc.
    for h, (_, deps) in zip(headers, results):
        if h.parent.name != "corelib":
            continue
        files = [os.path.normpath(d) for d in deps if d not in ("-:", "\\")]
        assert all(f.startswith(("/usr/", str(root) + "/")) for f in files), (h.name, files)
        for mark, module in HEADER_MODULES.items():
            reached = [d for d in deps if mark in d]
            assert not reached or module in requires, (h.name, module, reached[:2])


def test_pkg_config_file_points_at_the_tree(tree):
    root = os.path.realpath(tree.root)
    for var, want in (("prefix", root), ("includedir", root + "/include"), ("libdir", f"{root}/{LIBDIR}")):
        got = tree.pkg_config("--variable=" + var, "tulkcore")
        assert [os.path.realpath(g) for g in got] == [want], (var, got)
    assert tree.pkg_config("--modversion", "tulkcore", "tulkgui") == [VERSION, VERSION]
    assert set(tree.pkg_config("--print-requires", "tulkcore")) == {"openssl", "zlib"}
    for module in ("tulkcore", "tulkgui"):
        for flag in tree.pkg_config("--cflags", module):
            if flag.startswith("-I") and "qt5" not in flag:
                assert os.path.realpath(flag[2:]).startswith(root), (module, flag)

    # Libs: the core and what its headers use; Libs.private (and with it
    # --static) every other library the core needs.
    core = tree.root / LIBDIR / f"libTulkCore.so.{VERSION}"
    needed = {n.split(".so")[0][3:] for n in dynamic(core)[0] if not TOOLCHAIN.match(n)}
    libs = {f[2:] for f in tree.pkg_config("--libs", "tulkcore") if f.startswith("-l")}
    static = {f[2:] for f in tree.pkg_config("--static", "--libs", "tulkcore") if f.startswith("-l")}
    assert libs == {"TulkCore", "TulkCore-boost-asio", "ssl", "crypto", "z"}, libs
    assert needed | {"TulkCore"} <= static, sorted(needed - static)


SWC_IN = ("# a branching tree\n"
          "1 1 0 0 0 1.5 -1\n"
          "2 3 1.25 2.5 -3 1 1\n"
          "3 3 4 5.75 6 2 2\n"
          "4 2 -8.5 0.25 12 0.5 2\n"
          "5 7 100 200 300 3 -1\n")
SWC_OUT = ("1 1 0.0000 0.0000 0.0000 1.5 -1\n"
           "2 3 1.2500 2.5000 -3.0000 1 1\n"
           "3 3 4.0000 5.7500 6.0000 2 2\n"
           "4 2 -8.5000 0.2500 12.0000 0.5 2\n"
           "5 7 100.0000 200.0000 300.0000 3 -1\n")


def test_a_program_outside_builds_against_the_tree_and_runs(tree, tmp_path):
    flags = tree.pkg_config("--cflags", "--libs", "tulkcore")
    libdir = os.path.realpath(tree.pkg_config("--variable=libdir", "tulkcore")[0])
    exe = tmp_path / "swc-delta-tool"
    run("c++", "-Wall", "-Wextra", "-Werror", os.path.join(HERE, "swc-delta-tool.cc"), *flags,
        "-Wl,-rpath," + libdir, "-o", exe)
    assert os.path.dirname(os.path.realpath(
        re.search(r"libTulkCore\.so\.\S+ => (\S+)", run("ldd", exe).stdout)[1])) == libdir

    (tmp_path / "in.swc").write_text(SWC_IN)
    p = run(exe, tmp_path / "in.swc", tmp_path / "out.swc", env=clean_env(tmp_path))
    assert p.stdout.startswith("nodes 5 body "), p.stdout
    assert (tmp_path / "out.swc").read_text() == SWC_OUT

    (tmp_path / "bad.swc").write_text("1 1 0 0 0 1 -1\n2 1 0 0 0 1 7\n")
    p = run(exe, tmp_path / "bad.swc", tmp_path / "o.swc", ok=False, env=clean_env(tmp_path))
    assert p.returncode == 1 and p.stderr.startswith("fatal: line 2"), p.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_installed_server_serves_the_installed_documents(tree, tmp_path):
    tls = make_test_ca(tmp_path / "tls")
    conf = tmp_path / "conf"
    conf.mkdir()
    shutil.copy(tls["server_chain"], conf / "certificate")
    shutil.copy(tls["server_key"], conf / "private.key")
    port = free_port()
    proc = subprocess.Popen([str(tree.root / "bin" / "tulk-vovoro"), "-d", str(conf), "-b", f"127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            env=clean_env(tmp_path, TULK_DEBUG="1"), errors="backslashreplace")
    lines, listening = [], threading.Event()

    def read():
        for line in proc.stderr:
            lines.append(line)
            if "]: listening on " in line:
                listening.set()
        listening.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        assert listening.wait(TIMEOUT) and proc.poll() is None, "".join(lines)
        ctx = ssl.create_default_context(cafile=tls["ca"])
        with urllib.request.urlopen(f"https://127.0.0.1:{port}/login.html", context=ctx, timeout=TIMEOUT) as r:
            body = r.read()
        assert body == (tree.root / "share" / "tulk" / "docroot" / "login.html").read_bytes()
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        try:
            status = proc.wait(TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
        reader.join(TIMEOUT)
    assert status == 0, "".join(lines)
    # The data folder is found beside the moved bin folder.
    data = os.path.realpath(tree.root / "share")
    dirs = [line for line in lines if " dir: " in line and "/share:" in line]
    assert any(os.path.realpath(line.rsplit(": ", 1)[1].strip()) == data for line in dirs), "".join(lines)
