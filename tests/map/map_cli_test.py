"""Black-box tests of tulk-map: texts, option errors, output names, the
transform command, decimation and how outputs are written."""
import functools
import gzip
import os
import stat
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-map")
VERSION = "1.1.0.11"


run = functools.partial(clitest.run, PROG)
try_line = functools.partial(clitest.try_line, PROG)
swc = functools.partial(clitest.swc, node_type=3, radius=0.5)
chain = clitest.chain


def coords(text):
    return [tuple(float(v) for v in line.split()[2:5]) for line in text.splitlines() if not line.startswith("#")]


@pytest.fixture
def files(tmp_path):
    return clitest.file_maker(tmp_path)


HELP = [
    "usage: {p} [-o <pat>] <swc-file> ...",
    "       transform SWC files",
    "",
    "   or: {p} --help|--version",
    "       display this help or version information, and exit",
    "",
    "Transform SWC files.",
    "",
    "Options:",
    "",
    "   -o, --output <pat>   Output file pattern. Rules:",
    "                          %%: %",
    "                          %n: <filename>",
    "                          %p: <parent path>",
    "                          %s: <stem>",
    "                          %e: <extension>",
    "                        Use uppercase to allow empty.",
    "   -x, --xform <cmd>    Run <cmd> to transform coordinates.",
    "   --decimate <d>:<h>   Reduce number of nodes.",
    "Arguments:",
    "   <swc-file>           Input file.",
    "",
    f"Tulk {VERSION}",
]


def test_help_and_version():
    rc, out, err = run("--help")
    assert (rc, err) == (0, "")
    lines = out.splitlines()
    assert lines[:-1] == [l.format(p=PROG) for l in HELP]
    assert "<http" in lines[-1]
    rc, out, err = run("--version")
    assert (rc, err) == (0, "")
    assert out.startswith(f"map (Tulk) {VERSION}\n")
    # --help stops the parsing where it stands.
    assert run("--decimate=1:1", "--help", "missing.swc")[0] == 0
    assert run("--decimate=0:1", "--help")[2] == "error: need positive <d>\n" + try_line()


@pytest.mark.parametrize("args, message", [
    ([], "argument <swc-file> missing"),
    (["--decimate=1:1"], "argument <swc-file> missing"),
    (["-x"], "option `-x' requires an argument"),
    (["a.swc", "--xform"], "option `--xform' requires an argument"),
    (["-o"], "option `-o' requires an argument"),
    (["--out"], "option `--out' requires an argument"),
    (["--decimate"], "option `--decimate' requires an argument"),
    (["-q", "a.swc"], "unrecognized option `-q'"),
    (["--bogus", "a.swc"], "unrecognized option `--bogus'"),
    (["a.swc"], "nothing to do"),
    (["-o", "%n", "a.swc"], "nothing to do"),
    (["-o", "", "-x", "cat", "a.swc"], "empty <pattern>"),
    (["-o", "%x", "-x", "cat", "a.swc"], "invalid <pattern>: `%x'"),
    (["-o", "a%", "-x", "cat", "a.swc"], "invalid <pattern>: `a%'"),
    (["-o", "%p/%n", "-x", "cat", "a.swc"], "empty for `%p'"),
    (["-o", "%P", "-x", "cat", "a.swc"], "invalid <pattern>: `%P'"),
    (["--decimate", "2", "a.swc"], "failed to parse <d>:<h>"),
    (["--decimate", "2:3x", "a.swc"], "failed to parse <d>:<h>"),
    (["--decimate", "1e999:1", "a.swc"], "failed to parse <d>:<h>"),
    (["--decimate", "0:1", "a.swc"], "need positive <d>"),
    (["--decimate", "nan:1", "a.swc"], "need positive <d>"),
    (["--decimate", "1:-1", "a.swc"], "need positive <h>"),
    (["--decimate", "1:", "a.swc"], "need positive <h>"),
    (["-x", "cat", "-o", "out.swc", "a.swc", "b.swc"], "`a.swc' and `b.swc' give the same output `out.swc'"),
    (["-x", "cat", "-o", "%p/x.swc", "d/a.swc", "e/a.swc", "d/./b.swc"],
     "`d/a.swc' and `d/./b.swc' give the same output `d/./x.swc'"),
])
def test_option_errors(args, message):
    assert run(*args) == (1, "", f"error: {message}\n" + try_line())


def test_output_names(files, tmp_path):
    files("data/a.swc.gz", swc(chain(3)), compress=True)
    files("b.swc", swc(chain(3)))
    (tmp_path / "out").mkdir()
    for source, pattern, name in [("data/a.swc.gz", "out/%s.swc", "out/a.swc.swc"),
                                  ("data/a.swc.gz", "%p/%S-x%E", "data/a.swc-x.gz"),
                                  ("data/a.swc.gz", "out/100%%-%N", "out/100%-a.swc.gz"),
                                  ("b.swc", "%P%n.gz", "b.swc.gz"),
                                  ("b.swc", "out/%s%e", "out/b.swc")]:
        rc, out, err = run("-o", pattern, "-x", "cat", source, cwd=tmp_path)
        assert (rc, out, err) == (0, "", ""), pattern
        data = (tmp_path / name).read_bytes()
        # The output is compressed exactly when its own name ends in ".gz".
        if name.endswith(".gz"):
            data = gzip.decompress(data)
        assert coords(data.decode()) == [(0, 0, 0), (1, 0, 0), (2, 0, 0)], pattern
    # A bare file name has no parent path.
    assert run("-o", "%p/%n", "-x", "cat", "b.swc", cwd=tmp_path)[2] == "error: empty for `%p'\n" + try_line()
    # No temporary file is left behind.
    assert sorted(os.listdir(tmp_path / "out")) == ["100%-a.swc.gz", "a.swc.swc", "b.swc"]
    assert sorted(os.listdir(tmp_path / "data")) == ["a.swc-x.gz", "a.swc.gz"]


def test_written_lines(files):
    text = ("# a comment\n" + swc([(1, 1.23456789, 1234.56789, -5, -1), (2, 2, 0, 0, 1), (3, 3, 0, 0, 2)]) +
            "#Tulk!1@root=Alice and Bob\n#Tulk!1@root=second name\n#Tulk!2=00010003\n#Tulk!3/1\n#Tulk!2@state=end\n"
            "#Tulk!3@root=\n")
    src = files("a.swc", text)
    rc, out, err = run("-x", "cat", src)
    assert (rc, err) == (0, "")
    # Positions pass the command with six significant digits; root names
    # survive, in node order; other extension lines and comments do not.
    assert out == ("1 3 1.2346 1234.5700 -5.0000 0.5 -1\n"
                   "2 3 2.0000 0.0000 0.0000 0.5 1\n"
                   "3 3 3.0000 0.0000 0.0000 0.5 2\n"
                   "#Tulk!1@root=Alice and Bob\n"
                   "#Tulk!3@root=\n")
    # Two files without a pattern: one after the other on stdout.
    other = files("b.swc", swc([(7, 9, 9, 9, -1)]))
    rc, out, err = run("--decimate=1:1", other, src)
    assert rc == 0 and out.startswith("7 3 9.0000 9.0000 9.0000 0.5 -1\n1 3 1.2346")


def test_xform_through_awk(files, tmp_path):
    src = files("a.swc", swc([(1, 1.5, 2, 3, -1), (2, -4, 5.25, 6, 1)]))
    b = files("b.swc.gz", swc([(5, 100, 0, -1, -1)]), compress=True)
    shift = 'awk "{print $1+10, $2, $3}"'
    rc, out, err = run("-x", shift, "-o", "%s.out", src, b, cwd=tmp_path)
    assert (rc, out, err) == (0, "", "")
    assert (tmp_path / "a.out").read_text() == ("1 3 11.5000 2.0000 3.0000 0.5 -1\n"
                                                "2 3 6.0000 5.2500 6.0000 0.5 1\n")
    assert coords((tmp_path / "b.swc.out").read_text()) == [(110, 0, -1)]
    # Filters run in option order, the second seeing the first's output.
    rc, out, err = run("-x", shift, "--xform", 'awk "{print $1*2, $2, $3}"', src)
    assert rc == 0 and coords(out) == [(23, 2, 3), (12, 5.25, 6)]


def test_xform_failures(files, tmp_path):
    src = files("a.swc", swc(chain(3)))
    big = files("big.swc", swc(chain(20000)))
    out_file = tmp_path / "a.out"
    out_file.write_text("old\n")
    cases = [
        ("false", src, "failed to run filter"),
        ('sh -c "exit 3"', src, "failed to run filter"),
        ("no-such-command-tulk", src, "failed to launch"),
        ("./not-here", src, "failed to launch"),
        ("true", src, "the transform command answered only 0 of 3 nodes"),
        ("head -n 1", src, "the transform command answered only 1 of 3 nodes"),
        ("sed s/^/x/", src, "the transform command's answer in line 1 does not begin with three numbers"),
        ('sed "2s/ .*//"', src, "the transform command's answer in line 2 does not begin with three numbers"),
        ('sed "3s/^[^ ]*/nan/"', src, "the transform command's answer in line 3 does not begin with three numbers"),
        ('sed "s/ 0$/ -inf/"', src, "the transform command's answer in line 1 does not begin with three numbers"),
        ("sed p", src, "the transform command answered more lines than the 3 nodes"),
        # Answers every node without reading its input.
        ('sh -c "yes 1 2 3 | head -n 20000"', big, "the transform command stopped reading its input: Broken pipe"),
    ]
    for command, path, message in cases:
        rc, out, err = run("-x", command, "-o", str(out_file), path)
        assert (rc, out, err) == (1, "", f"fatal: {message}\n"), command
        assert out_file.read_text() == "old\n", command
    assert sorted(os.listdir(tmp_path)) == ["a.out", "a.swc", "big.swc"]


def test_unreadable_inputs(files, tmp_path):
    good = files("good.swc", swc(chain(3)))
    bad = [
        (str(tmp_path / "missing.swc"), "cannot be opened: No such file or directory"),
        (files("order.swc", swc([(2, 1, 0, 0, 1), (1, 0, 0, 0, -1)])),
         "line 1, column 15: parent 1 of node 2 is not defined before it"),
        (files("dup.swc", swc([(1, 0, 0, 0, -1), (1, 1, 0, 0, -1)])), "line 2, column 1: node id 1 defined twice"),
        (files("minus.swc", swc([(-1, 0, 0, 0, -1)])), "line 1, column 1: node id -1 is reserved"),
        (files("plain.swc.gz", swc(chain(3))), "line 1: the file cannot be read ("),
        (files("nan.swc", swc([(1, 0, 0, 0, -1), (2, "nan", 0, 0, 1)])),
         "line 2: node 2 has a position or radius that is not a finite number"),
        (files("inf.swc", "1 3 -inf 0 0 1 -1\n"), "line 1: node 1 has a position or radius that is not a finite number"),
    ]
    for path, why in bad:
        # Every file is read before anything is written.
        rc, out, err = run("-x", "cat", "-o", "%n.out", good, path, cwd=tmp_path)
        assert (rc, out) == (1, ""), path
        assert err.startswith(f"fatal: failed to read swc file.\n{path}: {why}") and err.count("\n") == 2, err
        assert not (tmp_path / "good.swc.out").exists()


def test_output_file_handling(files, tmp_path):
    src = files("a.swc", swc(chain(3)))
    target = tmp_path / "a.out"
    target.write_text("old\n")
    os.chmod(target, 0o640)
    assert run("-x", "cat", "-o", str(target), src)[0] == 0
    assert coords(target.read_text()) == [(0, 0, 0), (1, 0, 0), (2, 0, 0)]
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    # A missing folder: the name quoted, with backslashes before quotes.
    rc, out, err = run("-x", "cat", "-o", str(tmp_path / 'nodir/a"b\\c.swc'), src)
    assert (rc, err) == (1, f'fatal: cannot open file: "{tmp_path}/nodir/a\\"b\\\\c.swc"\n')
    # Devices are written directly; a full one fails the run.
    assert run("-x", "cat", "-o", "/dev/null", src) == (0, "", "")
    assert run("-x", "cat", "-o", "/dev/full", src) == (1, "", 'fatal: failed to write file: "/dev/full"\n')
    # Standard output that cannot be written.
    with open("/dev/full", "w") as full:
        p = subprocess.run([PROG, "-x", "cat", src], stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert (p.returncode, p.stderr) == (1, "fatal: failed to write to standard output\n")
    assert sorted(os.listdir(tmp_path)) == ["a.out", "a.swc"]


def test_decimation(files):
    # A straight line from the root (0,0) to (100,0) sampled every 0.5,
    # with a side branch at (50,0) up to (50,20) and a bend at (100,0)
    # up to (100,30).
    nodes = []

    def add(x, y, parent):
        nodes.append((len(nodes) + 1, x, y, 0, parent))
        return len(nodes)

    last = add(0, 0, -1)
    branch = None
    for k in range(1, 201):
        last = add(k * 0.5, 0, last)
        if k == 100:
            branch = last
    bend = last
    for k in range(1, 61):
        last = add(100, k * 0.5, last)
    side = branch
    for k in range(1, 41):
        side = add(50, k * 0.5, side)
    src = files("tree.swc", swc(nodes))
    rc, out, err = run("--decimate", "1000:0.1", src)
    assert (rc, err) == (0, "")
    kept = [(int(l.split()[0]), coords(l)[0], int(l.split()[6])) for l in out.splitlines()]
    assert kept == [(1, (0, 0, 0), -1), (branch, (50, 0, 0), 1), (bend, (100, 0, 0), branch),
                    (last, (100, 30, 0), bend), (side, (50, 20, 0), branch)]
    # A chord limit keeps more of the line.
    rc, out, err = run("--decimate", "10:0.1", src)
    assert rc == 0 and len(out.splitlines()) == 5 + 4 + 4 + 2 + 1
