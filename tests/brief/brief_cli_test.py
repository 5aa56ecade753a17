"""Black-box tests of tulk-brief: texts, option errors and the four modes
on small hand-computed files."""
import functools
import gzip
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-brief")
VERSION = "1.1.0.11"


run = functools.partial(clitest.run, PROG)
try_line = functools.partial(clitest.try_line, PROG)
swc = clitest.swc
chain = clitest.chain


@pytest.fixture
def files(tmp_path):
    return clitest.file_maker(tmp_path)


def test_help_and_version():
    rc, out, err = run("--help")
    assert (rc, err) == (0, "")
    assert out.startswith(
        f"usage: {PROG} <swc-file> ...\n       show summary statistics\n\n   or: {PROG} --help|--version\n"
        "       display this help or version information, and exit\n\nShow summary statistics.\n\nOptions:\n\n"
        "   --sparsity <r>       Calculate sparsity histogram.\n                        Density estimated in spheres with\n"
        "                        radius <r>.\n\n   --f1score <ref>      Calculate F1 score with <ref>.\nArguments:\n"
        f"   <swc-file>           Input file.\n\nTulk {VERSION}\n")
    assert out.count("\n") == 20 and "--dist" not in out

    rc, out, err = run("--version")
    assert (rc, err) == (0, "")
    assert out.startswith(f"brief (Tulk) {VERSION}\n")

    # --help acts where it stands: after a valid option, before the files
    # are read; a bad option before it is reported first.
    assert run("--sparsity=2", "--help", "missing.swc")[0] == 0
    rc, out, err = run("--sparsity=-1", "--help")
    assert (rc, out, err) == (1, "", "error: positive number expected for <r>\n" + try_line())


@pytest.mark.parametrize("args, message", [
    ([], "argument <swc-file> missing"),
    (["--dist=test"], "argument <swc-file> missing"),
    (["--spars=2"], "argument <swc-file> missing"),  # an unambiguous prefix is the option
    (["--sparsity"], "option `--sparsity' requires an argument"),
    (["a.swc", "--f1score"], "option `--f1score' requires an argument"),
    (["--bogus", "a.swc"], "unrecognized option `--bogus'"),
    (["-x", "a.swc"], "unrecognized option `-x'"),
    (["--help=1", "a.swc"], "unrecognized option `--help=1'"),
    (["--sparsity=0", "a.swc"], "positive number expected for <r>"),
    (["--sparsity", "-1", "a.swc"], "positive number expected for <r>"),
    (["--sparsity=1x", "a.swc"], "failed to parse number"),
    (["--sparsity=1e999", "a.swc"], "failed to parse number"),
    (["--sparsity=", "a.swc"], "failed to parse number"),
    (["--dist=abc", "a.swc"], "failed to parse number"),
    (["--dist=0", "a.swc"], "positive number expected for <step>"),
])
def test_option_errors(args, message):
    assert run(*args) == (1, "", f"error: {message}\n" + try_line())


def test_cable_length(files, tmp_path):
    line = files("line.swc", swc(chain(6)))
    roots = files("roots.swc", swc([(1, 0, 0, 0, -1), (2, 5, 5, 5, -1)]))
    # root, a 3-4-5 edge, and a branch of two edges of length 2 and 0.5
    branch = files("branch.swc", swc([(10, 0, 0, 0, -1), (11, 3, 4, 0, 10), (12, 0, 0, 2, 10), (13, 0, 0.5, 2, 12)]))
    packed = files("line.swc.gz", swc(chain(4, dx=2.5)), compress=True)
    rc, out, err = run(line, roots, branch, packed)
    assert (rc, err) == (0, "")
    assert out == f"5.00 {line}\n0.00 {roots}\n7.50 {branch}\n7.50 {packed}\n"
    # The file argument is printed as given.
    assert run("line.swc", cwd=tmp_path) == (0, "5.00 line.swc\n", "")


def test_unreadable_files(files, tmp_path):
    good = files("good.swc", swc(chain(3)))
    # The file and the reason after the headline; gzip's own words vary.
    bad = {
        "missing": (str(tmp_path / "missing.swc"), "cannot be opened: No such file or directory"),
        "directory": (str(tmp_path), "line 1: the file cannot be read ("),
        "parent after child": (files("order.swc", swc([(2, 1, 0, 0, 1), (1, 0, 0, 0, -1)])),
                               "line 1, column 13: parent 1 of node 2 is not defined before it"),
        "repeated id": (files("dup.swc", swc([(1, 0, 0, 0, -1), (1, 1, 0, 0, -1)])),
                        "line 2, column 1: node id 1 defined twice"),
        "not gzip": (files("plain.swc.gz", swc(chain(3))), "line 1: the file cannot be read ("),
        "truncated gzip": (files("cut.swc.gz", "x"), "line "),
        "NaN position": (files("nan.swc", swc([(1, 0, 0, 0, -1), (2, 1, "nan", 0, 1)])),
                         "line 2: node 2 has a position or radius that is not a finite number"),
        "infinite radius": (files("inf.swc", "# r\n1 1 0 0 0 inf -1\n"),
                            "line 2: node 1 has a position or radius that is not a finite number"),
    }
    open(bad["truncated gzip"][0], "wb").write(gzip.compress(swc(chain(500)).encode())[:-20])
    for what, (path, why) in bad.items():
        for args in ([path], ["--f1score", good, path], ["--f1score", path, good], ["--dist", path],
                     ["--sparsity=1", path]):
            rc, out, err = run(*args)
            head, reason = err.split("\n", 1) if "\n" in err else (err, "")
            assert (rc, head) == (1, "fatal: Failed to read swc file."), (what, args, err)
            assert reason.startswith(f"{path}: {why}") and reason.count("\n") == 1, (what, args, err)
    # ".gz" followed by another extension is plain text.
    odd = files("odd.gz.swc", swc(chain(3)))
    assert run(odd) == (0, f"2.00 {odd}\n", "")
    # Output written before the failure stays.
    missing = bad["missing"][0]
    rc, out, err = run(good, missing, good)
    assert (rc, out, err) == (1, f"2.00 {good}\n", "fatal: Failed to read swc file.\n"
                              f"{missing}: cannot be opened: No such file or directory\n")


def test_sparsity(files):
    line = files("line.swc", swc(chain(4)))
    far = files("far.swc", swc([(7, 100, 0, 0, -1)]))
    rc, out, err = run("--sparsity=1.5", line, far)
    assert rc == 0
    assert err == "max cnt: 4\n"
    assert out == ("1 2 0.0000 0.0000 0.0000 1 -1\n"
                   "2 3 1.0000 0.0000 0.0000 2 1\n"
                   "3 3 2.0000 0.0000 0.0000 2 2\n"
                   "4 2 3.0000 0.0000 0.0000 1 3\n"
                   "7 1 100.0000 0.0000 0.0000 0 -1\n")
    # Nodes exactly r apart do not count each other; the sparsity mode
    # wins over the other modes.
    rc, out, err = run("--dist", "--f1score", line, "--sparsity", "1", line)
    assert rc == 0 and err == "max cnt: 4\n"
    assert [l.split()[1] for l in out.splitlines()] == ["1", "1", "1", "1"]
    # All files go into one node list: a common id is refused.
    rc, out, err = run("--sparsity=1", line, line)
    assert (rc, out, err) == (1, "", "fatal: dup node\n")
    assert run(line, line)[0] == 0


def test_f1score(files):
    ref = files("ref.swc", swc([(1, 0, 0, 0, -1), (2, 10, 0, 0, 1)]))
    same = files("same.swc", swc([(5, 0, 0, 0, -1), (6, 10, 0, 0, 5)]))
    disjoint = files("far.swc", swc([(1, 0, 300, 0, -1), (2, 10, 300, 0, 1)]))
    # Goes on from the reference's end up the y axis: 30 of 40 matched.
    partial = files("part.swc", swc([(1, 0, 0, 0, -1), (2, 10, 0, 0, 1), (3, 10, 10, 0, 2), (4, 10, 20, 0, 3)]))
    rc, out, err = run("--f1score", ref, same, disjoint, partial, same)
    assert (rc, out, err) == (0, "1.000000\n0.000000\n0.750000\n1.000000\n", "")
    # The last reference given wins.
    assert run("--f1score", disjoint, "--f1score", ref, partial) == (0, "0.750000\n", "")


def test_decimal_separator_of_the_locale(files):
    """Option values and printed scores follow the user's locale; SWC
    lines keep the point."""
    env = {"LC_ALL": "de_DE.UTF-8"}
    line = files("line.swc", swc(chain(4)))
    rc, out, err = run("--sparsity=1,5", line, env=env)
    if rc != 0 and "failed to parse number" in err:
        pytest.skip("no de_DE locale on this machine")
    assert rc == 0 and out.splitlines()[1] == "2 3 1.0000 0.0000 0.0000 2 1"
    partial = files("part.swc", swc([(1, 0, 0, 0, -1), (2, 10, 0, 0, 1), (3, 10, 10, 0, 2), (4, 10, 20, 0, 3)]))
    ref = files("ref.swc", swc([(1, 0, 0, 0, -1), (2, 10, 0, 0, 1)]))
    assert run("--f1score", ref, partial, env=env) == (0, "0,750000\n", "")
    assert run(line, env=env) == (0, f"3.00 {line}\n", "")
    assert run("--dist=0.5", line, env=env)[2] == "error: failed to parse number\n" + try_line()


def rows(out):
    lines = out.splitlines()
    assert lines[0] == "I\tJ\tScore\tMatch\tNoMatch"
    return [l.split("\t") for l in lines[1:]]


def test_distance_table(files):
    small = files("small.swc", swc(chain(2)))
    big = files("big.swc", swc(chain(4)))
    mid = files("mid.swc", swc(chain(3, y=1)))
    also_small = files("small2.swc", swc(chain(2, y=0.5)))
    rc, out, err = run("--dist", small, big, mid, also_small)
    assert rc == 0
    table = rows(out)
    # Every unordered pair once, by decreasing entry count of I, then J;
    # equal counts keep the argument order.
    order = ["1", "2", "0", "3"]
    assert [(r[0], r[1]) for r in table] == [(order[i], order[j]) for i in range(4) for j in range(i, 4)]
    assert err == "i = 1: 4\ni = 2: 3\ni = 0: 2\ni = 3: 2\n"
    # A file with itself: nothing unmatched, twice its cable matched.
    self_rows = {r[0]: r[2:] for r in table if r[0] == r[1]}
    assert self_rows["1"] == ["0", "6", "0"]
    assert self_rows["0"] == ["0", "2", "0"]
    # Two parallel unit edges half a unit apart: each tree's cable times
    # its distance to the other.
    assert [r[2:] for r in table if (r[0], r[1]) == ("0", "3")] == [["1", "2", "0"]]


def test_distance_table_options(files):
    line = files("line.swc", swc(chain(2, dx=2.5)))
    # A step given apart from --dist is a file name; attached it resamples.
    rc, out, err = run("--dist", "2", line)
    assert (rc, err) == (1, "fatal: Failed to read swc file.\n2: cannot be opened: No such file or directory\n")
    rc, out, err = run("--dist=1", line)
    assert rc == 0 and err == "i = 0: 4\n"
    rc, out, err = run("--dist", line)
    assert rc == 0 and err == "i = 0: 2\n"
    # --dist wins over --f1score.
    assert run("--f1score", line, "--dist", line)[1].startswith("I\tJ\t")
    two_roots = files("roots.swc", swc([(1, 0, 0, 0, -1), (2, 1, 0, 0, -1)]))
    assert run("--dist", two_roots) == (1, "", "fatal: need one neuron per SWC file\n")
    empty = files("empty.swc", "# nothing\n")
    assert run("--dist", empty) == (1, "", "fatal: need one neuron per SWC file\n")
    # A step so small that the table would not fit: refused before output.
    rc, out, err = run("--dist=1e-6", line)
    assert rc == 1 and out == ""
    assert err.startswith(f"fatal: {line}: the distance table of 2500001 x 2500001 entries needs ")
    assert err.endswith("GiB of memory, more than the limit of 4 GiB\n")
    # Too small to count: no made-up figures.
    assert run("--dist=1e-300", line) == (1, "", f"fatal: {line}: the distance table has more entries than can be "
                                          "counted: the step is too small for the memory limit of 4 GiB\n")


def test_distance_test_document(files):
    ignored = files("x.swc", "")
    rc, out, err = run("--dist=test", ignored)
    assert rc == 0
    lines = out.splitlines()
    assert lines[:4] == ["\\documentclass{article}", "\\usepackage{tikz}", "\\usetikzlibrary{calc}", "\\begin{document}"]
    assert lines[-1] == "\\end{document}"
    assert out.count("\\begin{tikzpicture}") == 19 == out.count("\\end{tikzpicture}")
    labels = [l for l in lines if l.startswith("\\node at")]
    values = [float(l.split("{")[1].rstrip("};")) for l in labels]
    pairs = [values[k:k + 3] for k in range(0, len(values), 3)]
    assert len(pairs) == 19
    # Pair 2: parallel lines one apart, 7 long each; pair 17: identical.
    assert pairs[1] == [14, 14, 0]
    assert pairs[16][0] == 0
    # The first picture: frame, labels, grid, then the trees.
    assert lines[4:9] == ["\\begin{tikzpicture}",
                          "\\draw (7.500000cm,0.500000cm) rectangle (-0.500000cm,-0.500000cm);",
                          "\\node at (0, 1cm) {0.000000};",
                          "\\node at (0, .5cm) {14.000000};",
                          "\\node at (0, 0cm) {0.000000};"]
    assert "\\draw[yshift=-0.110000cm,color=red] (0.000000cm,0.000000cm) circle(.15cm);" in lines
    assert "\\draw [yshift=-0.000000cm,color=green](0.000000cm,0.000000cm)--(1.000000cm,0.000000cm);" in lines
    assert "\\draw (0.000000cm,0.000000cm)--($(0.000000cm,0.000000cm)+(0, -.11cm)$);" in lines
    # The dump of the flattened trees: 38 blocks, one line per entry.
    blocks = err.split("\n\n")
    assert len(blocks) == 39 and blocks[-1] == ""
    assert blocks[0].splitlines()[0] == "% 0: 0.000000,0.000000 - 0.000000 7.000000 -1 ["
    assert blocks[0].splitlines()[-1] == "% 4: 7.000000,0.000000 * 3.000000 0.000000 3 ["
