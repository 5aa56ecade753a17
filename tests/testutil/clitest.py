"""Helpers of the black-box tests of the command-line programs: where the
programs are, running one, and SWC node lines."""
import gzip
import os
import subprocess


def program(name):
    """The program in the build directory (TULK_BUILD_DIR, set by ctest)."""
    return os.path.abspath(os.path.join(os.environ.get("TULK_BUILD_DIR", "build"), "bin", name))


def run(prog, *args, cwd=None, env=None):
    """(exit status, stdout, stderr) of one run, in the C locale without
    debug lines unless env says otherwise."""
    full_env = dict(os.environ, LC_ALL="C")
    full_env.pop("TULK_DEBUG", None)
    if env:
        full_env.update(env)
    p = subprocess.run([prog, *args], capture_output=True, text=True, cwd=cwd, env=full_env, timeout=60)
    return p.returncode, p.stdout, p.stderr


def sanitizer_flags(build):
    """The compiler flags of the build tree's sanitizer: a program that links
    its libraries is built with the same one, or their runtime fails."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            kind = next((line.split("=", 1)[1].strip() for line in f if line.startswith("TULK_SANITIZE:")), "")
    except OSError:
        return []
    # -Wno-tsan: the sanitizer cannot model Asio's fences and says so.
    return {"address": ["-fsanitize=address,undefined"], "thread": ["-fsanitize=thread", "-Wno-tsan"]}.get(kind, [])


def try_line(prog):
    return f"try `{prog} --help' for more information.\n"


def swc(nodes, node_type=0, radius=1):
    """Node lines from (id, x, y, z, parent id) tuples."""
    return "".join(f"{i} {node_type} {x} {y} {z} {radius} {p}\n" for i, x, y, z, p in nodes)


def chain(n, dx=1.0, y=0.0):
    """(id, x, y, z, parent id) tuples of an unbranched line of n nodes
    along x, dx apart, ids from 1, the first node the root."""
    return [(k + 1, k * dx, y, 0, k if k else -1) for k in range(n)]


def file_maker(folder):
    """make(name, text, compress=False): writes the file below folder
    (gzip-compressed when asked) and returns its path."""
    def make(name, text, compress=False):
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        data = text.encode()
        path.write_bytes(gzip.compress(data) if compress else data)
        return str(path)

    return make
