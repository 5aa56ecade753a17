"""Black-box tests of tulk-convert's command line: help and version, every
refusal of the options and arguments with its exact text, the mode order,
the configuration file and the confirmation questions. Nothing here reaches
a server or converts a stack."""
import functools
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-convert")
run = functools.partial(clitest.run, PROG)
try_line = functools.partial(clitest.try_line, PROG)

# A run that passes every check of the command line reaches the preparation,
# which fails on the missing first slice, or the resume, on the empty folder.
NOT_BUILT = "fatal: Error opening TIFF file: 'a.tif'. Abort.\n"
NO_STATE = "loading state...fatal: failed to open log file\n"
REPO = "u@localhost:4443/r1"


def test_version_and_help():
    rc, out, err = run("--version")
    assert (rc, err) == (0, "")
    assert out.startswith("convert (Tulk) 1.1.0.11\n")
    rc, out, err = run("--help")
    assert (rc, err) == (0, "")
    for form in ("[options] <repo>", "--continue[=<dir>]", "--compress [encoder options] <input> <output>",
                 "--to-tiled[=W[:H]] <input> <output>", "--to-nrrd <input> <output>", "--hash <file>...",
                 "--compare <file-a> <file-b>"):
        assert form in out
    for opt in ("--config", "--file", "--input-list", "--resolution", "--cube-size", "--downsample-factor",
                "--downsample-ratio", "--workdir", "--jobs", "--buffer-size", "--continue", "--yes", "--tiled",
                "--cq-level", "--cpu-used", "--threads", "--passes", "--filter", "--plugin", "--plugin-args",
                "--compare", "--compress", "--to-tiled", "--hash", "--to-nrrd", "--help", "--version"):
        assert opt in out, opt


def test_help_ends_the_scan_after_earlier_options_were_checked():
    assert run("-j0", "--help")[0] == 1
    rc, out, _ = run("--help", "-j0", "--bogus")
    assert rc == 0 and out.startswith("usage: ")


# (arguments, message). Messages with a line feed of their own show an empty
# line before "try".
CASES = [
    (["-j0", "x"], "Need a positive integer.\n"),
    (["-jx", "x"], "Please give an integer.\n"),
    # strtoul would wrap a sign, a cast cut what does not fit.
    (["-j-3", "x"], "Please give an integer.\n"),
    (["-j4294967297", "x"], "Please give an integer.\n"),
    (["--threads=-1", "x"], "Please give an integer.\n"),
    (["--cpu-used=2147483648", "x"], "Please give an integer.\n"),
    (["-B", "inf", "x"], "Please give a floating-point number.\n"),
    (["-B", "nan", "x"], "Please give a floating-point number.\n"),
    (["-r", "inf:1:1", "x"], "Please give 3 floating-point numbers separated by ':'.\n"),
    (["-r", "1:nan:1", "x"], "Need positive numbers.\n"),
    (["-s", "-8:8:8", "x"], "Please give 3 integers separated by ':'.\n"),
    (["-s", "4294967304:8:8", "x"], "Please give 3 integers separated by ':'.\n"),
    (["-d", "2: -2:2", "x"], "Need positive integers.\n"),
    (["--cq-level=q", "x"], "Please give an integer.\n"),
    (["--cpu-used=", "x"], "Please give an integer.\n"),
    (["--threads", "t", "x"], "Please give an integer.\n"),
    (["--passes", "p", "x"], "Please give an integer.\n"),
    (["-B", "x", "x"], "Please give a floating-point number.\n"),
    (["-B", "0", "x"], "Need a positive number.\n"),
    (["-r", "x", "x"], "Please give 3 floating-point numbers separated by ':'.\n"),
    (["-r", "0.5", "x"], "Need positive numbers.\n"),
    (["-r", "1:1:-1", "x"], "Need positive numbers.\n"),
    (["-s", "x", "x"], "Please give 3 integers separated by ':'.\n"),
    (["-s", "128:128", "x"], "Need positive integers.\n"),
    (["-s", "100:100:64", "x"], "Width and height must be multiples of 8.\n"),
    (["-d", "x", "x"], "Please give 3 integers separated by ':'.\n"),
    (["-d", "2:2:0", "x"], "Need positive integers.\n"),
    (["--to-tiled=x", "a", "b"], "Please give 2 integers separated by ':'.\n"),
    (["--downsample-ratio", "x", "x"], "Please give 1 float.\n"),
    (["--downsample-ratio", "1.5", "x"], "ratio out of range.\n"),
    (["-f", "a.tif", REPO], "resolution not specified.\n"),
    (["-r", "1:1:1", "-i", "/nonexistent/list", REPO], "Failed to open input file list.\n"),
    (["-r", "1:1:1", REPO], "No input files specified.\n"),
    (["-r", "1:1:1", "-f", "a.tif", "-f", "BLACK", REPO], "The first and last slices must not be BLACK or WHITE.\n"),
    (["-r", "1:1:1", "-f", "WHITE", "-f", "a.tif", REPO], "The first and last slices must not be BLACK or WHITE.\n"),
    (["-r", "1:1:1", "-f", "a.tif"], "argument <repo> missing"),
    (["-r", "1:1:1", "-f", "a.tif", REPO, "more"], "too many arguments"),
    (["-C", "r1"], "in <repo>: missing HOST"),
    (["-C", "u@/r1"], "in <repo>: missing HOST"),
    (["-C", "u@host/r1"], "wrong HOST:PORT"),
    (["-C", "localhost:0/r1"], "PORT out of range"),
    (["-C", "localhost:4443/r1"], "in <repo>: missing USER"),
    (["-C", "localhost:/r1"], "empty PORT"),
    (["-C", "u@localhost:4443/"], "empty REPO"),
    (["-C", REPO], "in <repo>: missing PASSWORD"),
    (["-C", "-c", "/nonexistent/cfg", REPO], "in config file: Failed to open: \"/nonexistent/cfg\""),
    (["--compress"], "argument <input> missing"),
    (["--to-nrrd", "a"], "argument <output> missing"),
    (["--compress", "a", ""], "argument <output> missing"),
    (["--to-tiled=16", "a"], "argument <output> missing"),
    (["--compare", "a"], "argument <file-b> missing"),
    (["-c"], "option `-c' requires an argument"),
    (["--workdir"], "option `--workdir' requires an argument"),
    (["--bogus"], "unrecognized option `--bogus'"),
    (["-q"], "unrecognized option `-q'"),
]


@pytest.mark.parametrize("args,message", CASES, ids=[" ".join(a) for a, _ in CASES])
def test_refusals(args, message):
    rc, out, err = run(*args)
    assert (rc, out) == (1, "")
    assert err == f"error: {message}\n{try_line()}"


def test_accepted_values_reach_the_mode(tmp_path):
    cfg = tmp_path / "cfg"
    cfg.write_text("[client]\npassword=pw\n")
    os.chmod(cfg, 0o600)
    for extra in (["-j"], ["-j4"], ["-s", "128:128:50"], ["--downsample-ratio", "0"], ["--downsample-ratio", "1"],
                  ["-r", "0.5:0.5:1"], []):
        rc, out, err = run("-r", "1:1:1", "-f", "a.tif", "-f", "BLACK", "-f", "b.tif", "-Y", "-w", str(tmp_path),
                           "-c", str(cfg), *extra, REPO)
        assert (rc, err) == (1, NOT_BUILT), extra


def test_configuration_fills_what_the_locator_leaves_open(tmp_path):
    cfg = tmp_path / "cfg"
    cfg.write_text("[client]\nserver=localhost:4443\nuser=fileuser\npassword=pw\n")
    os.chmod(cfg, 0o600)
    rc, _, err = run(f"--continue={tmp_path}", "-c", str(cfg), "r1")
    assert (rc, err) == (1, NO_STATE)
    bad = tmp_path / "bad"
    bad.write_text("[client]\nserver=localhost\n")
    rc, _, err = run("-C", "-c", str(bad), "r1")
    assert err == f"error: in config file: Failed to parse `client.server': localhost\n{try_line()}"
    # A readable password file gets one warning line; the password is never shown.
    os.chmod(cfg, 0o644)
    rc, out, err = run("-C", "-c", str(cfg), "r1")
    assert err.count("warning:") == 1 and "pw" not in err.replace("client.password", "")


def test_mode_order_and_hash_without_files():
    assert run("--hash") == (0, "", "")
    # compress wins over compare: it fails on its own input.
    rc, _, err = run("--compare", "--compress", "/nonexistent/a.nrrd", "b.webm")
    assert rc == 1 and err.startswith("fatal: ")


def answer(args, text, cwd):
    env = dict(os.environ, LC_ALL="C")
    env.pop("TULK_DEBUG", None)
    p = subprocess.run([PROG, *args], input=text, capture_output=True, text=True, cwd=cwd, env=env, timeout=30)
    return p.returncode, p.stderr


@pytest.mark.parametrize("text,rc,asked", [
    ("y\n", 1, 1),
    ("Yes\n", 1, 1),
    ("nope\n", 0, 1),
    ("\nmaybe\nN\n", 0, 3),
    ("", 0, 1),
])
def test_overwrite_question(tmp_path, text, rc, asked):
    (tmp_path / "downsample").write_text("")
    cfg = tmp_path / "cfg"
    cfg.write_text("[client]\npassword=pw\n")
    os.chmod(cfg, 0o600)
    got_rc, err = answer(["-r", "1:1:1", "-f", "a.tif", "-Y", "-c", str(cfg), REPO], text, tmp_path)
    assert got_rc == rc
    assert err.startswith("overwrite existing states???\n")
    assert err.count("Continue? [Y/N]: ") == asked
    if rc == 1:
        assert err.endswith(NOT_BUILT)


def test_input_list_follows_the_file_options(tmp_path):
    listing = tmp_path / "list"
    listing.write_text("a.tif\n\nb.tif\n")
    # The list's lines come after every --file: a BLACK given first stays first.
    rc, _, err = run("-r", "1:1:1", "-f", "BLACK", "-i", str(listing), REPO)
    assert err == f"error: The first and last slices must not be BLACK or WHITE.\n\n{try_line()}"
    listing.write_text("a.tif\nWHITE")  # the last line needs no line feed
    rc, _, err = run("-r", "1:1:1", "-i", str(listing), REPO)
    assert err == f"error: The first and last slices must not be BLACK or WHITE.\n\n{try_line()}"
    listing.write_text("a.tif\nBLACK\nb.tif\n")  # BLACK inside is fine
    rc, _, err = run("-r", "1:1:1", "-i", str(listing), REPO)
    assert err == f"error: in <repo>: missing PASSWORD\n{try_line()}"
