"""Black-box tests of tulk-export's command line: texts, option and
argument errors, the commit count and the configuration file. No server
is needed: every case here ends before the program connects."""
import functools
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-export")
VERSION = "1.1.0.11"

run = functools.partial(clitest.run, PROG)
try_line = functools.partial(clitest.try_line, PROG)

HELP = [
    "usage: {p} [-c <cfg-file>] <repo> {{ <swc-file> | -s <dir> }}",
    "       export the repository",
    "",
    "   or: {p} --help|--version",
    "       display this help or version information, and exit",
    "",
    "Export repository.",
    "",
    "Options:",
    "   -n           <num>   Export exactly <num> commits.",
    "   -s, --split  <dir>   Split and write to directory <dir>.",
    "   -c, --config <cfg-file> Load extra configuration file.",
    "",
    "Arguments:",
    "   <repo>               Export this repository.",
    "                        :format: [[user@]host:port/]repo-id",
    "   <swc-file>           Write to this file.",
    "",
    f"Tulk {VERSION}",
]


def error(msg):
    return f"error: {msg}\n" + try_line()


def test_help_is_twenty_lines_on_stdout():
    status, out, err = run("--help")
    lines = out.split("\n")
    assert (status, err, lines[-1]) == (0, "", "")
    assert len(lines) - 1 == 20
    assert lines[:19] == [h.format(p=PROG) for h in HELP]
    assert lines[19].startswith("Homepage: ")


def test_version():
    status, out, err = run("--version")
    assert (status, err) == (0, "")
    assert out.startswith(f"export (Tulk) {VERSION}\n")


def test_help_after_applied_options_and_before_unchecked_ones():
    assert run("-n", "0", "--help")[0] == 1
    assert run("--help", "-n", "0", "--bogus")[0] == 0


@pytest.mark.parametrize("args, msg", [
    (["-n"], "option `-n' requires an argument"),
    (["-c"], "option `-c' requires an argument"),
    (["r", "o", "--config"], "option `--config' requires an argument"),
    (["--bogus", "r", "o"], "unrecognized option `--bogus'"),
    (["-q", "r", "o"], "unrecognized option `-q'"),
    ([], "argument <repo> missing"),
    (["-z"], "argument <repo> missing"),
    (["a", "b", "c"], "too many arguments"),
    (["u@h:1/bad repo!", "o", "x"], "too many arguments"),
    (["h:1/r"], "argument <swc-file> missing"),
    (["--raw", "h:1/r"], "argument <raw-file> missing"),
    (["--raw", "-s", "h:1/r"], "argument <dir> missing"),
    (["-s", "h:1/r"], "argument <dir> missing"),
    (["h:1/r", ""], "argument <swc-file> missing"),
    (["-s", "h:1/r", ""], "argument <dir> missing"),
    (["r", "o"], "in <repo>: missing HOST"),
    (["h:0/r", "o"], "PORT out of range"),
    (["h:1/r", "o"], "in <repo>: missing USER"),
    (["u@h:x/r", "o"], "invalid PORT"),
    (["u@h:1/", "o"], "empty REPO"),
    (["@h:1/r", "o"], "empty USER"),
    (["u@:1/r", "o"], "empty HOST"),
    (["u@h:/r", "o"], "empty PORT"),
    (["u@h/r", "o"], "wrong HOST:PORT"),
    (["u @h:1/r", "o"], "invalid char"),
])
def test_command_line_errors(args, msg):
    assert run(*args) == (1, "", error(msg))


@pytest.mark.parametrize("value, msg", [
    ("0", "<num> should be positive"),
    ("", "<num> should be positive"),
    ("-5", "unable to parse <num>"),
    ("+5", "unable to parse <num>"),
    ("5x", "unable to parse <num>"),
    ("4294967296", "unable to parse <num>"),
    ("18446744073709551616", "unable to parse <num>"),
    ("99999999999999999999999", "unable to parse <num>"),
])
def test_count_refusals(value, msg):
    assert run("-n", value, "u@h:1/r", "o") == (1, "", error(msg))


def test_split_takes_no_argument_and_options_go_anywhere(tmp_path):
    # The two words after -s are the locator and the directory; what stops
    # the run is the session (no password, nothing listening), not a word.
    status, out, err = run("-s", "u@127.0.0.1:1/r", str(tmp_path), "-n", "4294967295")
    assert (status, out) == (1, "")
    assert err == "u@127.0.0.1:1's password: \nfatal: unable to read password: end of input\n"


@pytest.fixture
def config(tmp_path):
    def make(text, mode=0o600):
        path = tmp_path / "export.cfg"
        path.write_text(text)
        path.chmod(mode)
        return str(path)
    return make


@pytest.mark.parametrize("text, msg", [
    ("[client]\nserver=h:\n", "Failed to parse `client.server', empty PORT: h:"),
    ("[client]\nserver=h\n", "Failed to parse `client.server': h"),
    ("[client]\nserver=:5\n", "Failed to parse `client.server', empty HOST: :5"),
    ("[client]\nserver=h:0\n", "PORT out of range"),
    ("[client]\nserver=h:5x\n", "invalid PORT"),
    ("[client\n", "Failed to parse: [client"),
    ("[client]\nno equals sign\n", "Failed to parse: no equals sign"),
])
def test_config_file_errors(config, text, msg):
    assert run("-c", config(text), "r", "o") == (1, "", error("in config file: " + msg))


def test_missing_config_file(tmp_path):
    status, out, err = run("-c", str(tmp_path / "none.cfg"), "r", "o")
    assert (status, out) == (1, "")
    assert err.startswith("error: in config file: Failed to open: ")


def test_config_fills_only_what_the_locator_leaves_open(config, tmp_path):
    # The file's server would be refused and its user is unknown: the
    # locator's win, and the file's password is used without a prompt.
    path = config("[client]\nserver=h:\nuser=nobody\npassword=pw\n")
    status, out, err = run("-c", path, "--raw", "u@127.0.0.1:1/r", str(tmp_path / "o"))
    assert (status, out) == (1, "")
    assert err == "fatal: unable to connect to [127.0.0.1:1]: Connection refused\n"
    path = config("[client]\nserver=127.0.0.1:1\n")
    assert run("-c", path, "r", "o") == (1, "", error("in <repo>: missing USER"))
    path = config("[client]\nuser=ann\n")
    assert run("-c", path, "r", "o") == (1, "", error("in <repo>: missing HOST"))


def test_readable_config_with_password_warns_once(config, tmp_path):
    out_file = str(tmp_path / "out.repo")
    status, _, err = run("-c", config("[client]\npassword=secret\n", 0o644), "--raw", "u@127.0.0.1:1/r", out_file)
    assert status == 1
    assert err.count("warning: ") == 1 and "group or others" in err
    assert "secret" not in err
    status, _, err = run("-c", config("[client]\npassword=secret\n", 0o600), "--raw", "u@127.0.0.1:1/r", out_file)
    assert status == 1 and "warning" not in err
