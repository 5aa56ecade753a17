"""Command line of tulk-vovoro: help, version, option errors."""

import pytest

from conftest import PROGRAM, run

TRY = "try `" + PROGRAM + " --help' for more information.\n"


def test_help_prints_the_usage():
    status, out, err = run("--help")
    assert status == 0 and err == ""
    lines = out.split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    assert len(lines) == 14
    assert lines[:13] == [
        "usage: " + PROGRAM + " [-b <host:port>] [-d <dir>]",
        "       start the server",
        "",
        "   or: " + PROGRAM + " --help|--version",
        "       display this help or version information, and exit",
        "",
        "Server for distributed tracing.",
        "",
        "Options:",
        "   -b, --bind <host:port> Bind to this address.",
        "   -d, --dir  <dir>     Directory for configuration files and tracing results.",
        "",
        "Tulk 1.1.0.11",
    ]
    assert lines[13].startswith("Homepage: <") and lines[13].endswith(">")


def test_version():
    status, out, err = run("--version")
    assert status == 0 and err == ""
    assert out.startswith("Tulk 1.1.0.11\n")


def test_help_comes_before_files_and_later_options():
    # Nothing is looked at: the directory does not exist, the option after
    # --help is bogus.
    assert run("-d", "/nonexistent", "--help", "--bogus")[0] == 0
    # A faulty option before it is reported first.
    status, out, err = run("--bogus", "--help")
    assert (status, out) == (1, "")


@pytest.mark.parametrize("args,message", [
    (["-x"], "unrecognized option `-x'"),
    (["--bogus"], "unrecognized option `--bogus'"),
    (["-b"], "option `-b' requires an argument"),
    (["--dir"], "option `--dir' requires an argument"),
    (["-b", ":8080"], "empty HOST"),
    (["-b", "host:"], "empty PORT"),
    (["-b", "host"], "wrong HOST:PORT"),
    (["-b", ""], "wrong HOST:PORT"),
    (["-b", "h:0"], "PORT out of range"),
    (["-b", "h:+80"], "invalid PORT"),
    (["-b", "h:70000"], "invalid PORT"),
    (["extra"], "too many arguments"),
    (["-d", "/tmp", "extra"], "too many arguments"),
])
def test_option_errors(args, message):
    assert run(*args) == (1, "", "error: " + message + "\n" + TRY)


def test_bind_splits_at_the_last_colon():
    # Accepted: the run gets as far as the directory.
    assert run("-b", "::1:8080", "-d", "/nonexistent") == (
        1, "", "error: chdir(`/nonexistent'): No such file or directory\n")


def test_directory_errors():
    assert run("-d", "/nonexistent") == (1, "", "error: chdir(`/nonexistent'): No such file or directory\n")
    assert run() == (1, "", "error: chdir(`'): No such file or directory\n")
