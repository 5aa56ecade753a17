"""Black-box tests of tulk-proofread's command line: texts, option and
argument errors and the configuration files. No display is needed: every
case here ends before the window is made."""
import functools
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-proofread")
VERSION = "1.1.0.11"

try_line = functools.partial(clitest.try_line, PROG)

HELP = [
    "usage: {p} [-c <cfg-file>] <repo>",
    "       proofread the repository",
    "",
    "   or: {p} --help|--version",
    "       display this help or version information, and exit",
    "",
    "Proofread tracing results.",
    "",
    "Options:",
    "   -c, --config <cfg-file> Load extra configuration file.",
    "",
    "Arguments:",
    "   <repo>               Proofread this repository.",
    "                        :format: [[user@]host:port/]repo-id",
    "",
    f"Tulk {VERSION}",
]

# No display at all: a run that got past its command line would fail with
# the application's display error instead of the texts checked here.
NO_DISPLAY = {"DISPLAY": "", "WAYLAND_DISPLAY": "", "QT_QPA_PLATFORM": "xcb"}


def run(*args, cwd=None):
    return clitest.run(PROG, *args, cwd=cwd, env=NO_DISPLAY)


def error(msg):
    return f"error: {msg}\n" + try_line()


def test_help_is_seventeen_lines_with_the_path_as_typed(tmp_path):
    status, out, err = run("--help")
    lines = out.split("\n")
    assert (status, err, lines[-1]) == (0, "", "")
    assert len(lines) - 1 == 17
    assert lines[:16] == [h.format(p=PROG) for h in HELP]
    assert lines[16].startswith("Homepage: <") and lines[16].endswith(">")
    # The path as typed, relative too.
    rel = os.path.relpath(PROG, tmp_path)
    status, out, _ = clitest.run(rel, "--help", cwd=tmp_path)
    assert status == 0 and out.startswith(f"usage: {rel} [-c <cfg-file>] <repo>\n")


def test_version():
    status, out, err = run("--version")
    assert (status, err) == (0, "")
    assert out.startswith(f"proofread (Tulk) {VERSION}\n")


def test_options_are_handled_in_order():
    assert run("--help", "--bogus")[0] == 0
    assert run("--help", "a", "b", "c")[0] == 0
    assert run("--bogus", "--help") == (1, "", error("unrecognized option `--bogus'"))


@pytest.mark.parametrize("args, msg", [
    (["-c"], "option `-c' requires an argument"),
    (["r", "--config"], "option `--config' requires an argument"),
    (["--bogus", "r"], "unrecognized option `--bogus'"),
    (["-q", "r"], "unrecognized option `-q'"),
    (["-c", "x.cfg"], "argument <repo> missing"),
    (["a", "b"], "too many arguments"),
    (["u@h:1/r", "u@h:1/r"], "too many arguments"),
    (["r"], "in <repo>: missing HOST"),
    (["h:0/r"], "PORT out of range"),
    (["h:1/r"], "in <repo>: missing USER"),
    (["u@h:x/r"], "invalid PORT"),
    (["u@h:1/"], "empty REPO"),
    (["@h:1/r"], "empty USER"),
    (["u@:1/r"], "empty HOST"),
    (["u@h:/r"], "empty PORT"),
    (["u@h/r"], "wrong HOST:PORT"),
    (["u @h:1/r"], "invalid char"),
])
def test_command_line_errors(tmp_path, args, msg):
    assert run(*args, cwd=tmp_path) == (1, "", error(msg))


def test_the_start_probe_is_a_debug_line_of_its_own(tmp_path):
    status, out, err = clitest.run(PROG, "--bogus", cwd=tmp_path, env=dict(NO_DISPLAY, TULK_DEBUG="1"))
    assert status == 1 and out == ""
    first, rest = err.split("\n", 1)
    addresses = first.split("]: template_class_static_member: ", 1)[1].split(" ")
    assert len(addresses) == 3 and all(a.startswith("0x") for a in addresses)
    assert rest == error("unrecognized option `--bogus'")


@pytest.fixture
def config(tmp_path):
    def make(text, name="proofread.cfg", mode=0o600):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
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
])
def test_config_file_errors(tmp_path, config, text, msg):
    assert run("-c", config(text), "r", cwd=tmp_path) == (1, "", error("in config file: " + msg))


def test_missing_config_file(tmp_path):
    status, out, err = run("-c", str(tmp_path / "none.cfg"), "r", cwd=tmp_path)
    assert (status, out) == (1, "")
    assert err.startswith("error: in config file: Failed to open: ") and str(tmp_path / "none.cfg") in err
    assert err.endswith(try_line())


def test_only_the_last_config_option_is_read(tmp_path, config):
    bad = config("[client]\nserver=h\n", name="bad.cfg")
    good = config("[client]\nserver=127.0.0.1:1\n", name="good.cfg")
    assert run("-c", bad, "-c", good, "r", cwd=tmp_path) == (1, "", error("in <repo>: missing USER"))


def test_the_working_folders_config_fills_what_is_left(tmp_path, config):
    config("[client]\nserver=h:\n", name="home/.tulk/config")
    assert run("r", cwd=tmp_path) == (1, "", error("in config file: Failed to parse `client.server', empty PORT: h:"))
    # The locator's host and port, the -c file's user and password: nothing
    # is missing, so the default file is never looked at.
    full = config("[client]\nuser=ann\npassword=pw\n")
    status, _, err = run("-c", full, "127.0.0.1:1/r", cwd=tmp_path)
    assert "in config file" not in err and "missing" not in err
    assert status == 1  # no display


def test_the_working_folders_config_is_read_with_arguments_only(tmp_path, config):
    config("[client]\nserver=h:\n", name="home/.tulk/config")
    status, out, err = run(cwd=tmp_path)
    # Past the command line: the application finds no display.
    assert (status, out) == (1, "")
    assert "in config file" not in err
    assert err.startswith("error: ") and err.count("\n") == 1


def test_a_locator_word_wins_over_the_files(tmp_path, config):
    # The default file is read because the password is missing; its broken
    # server is not looked at because the locator gave host and port.
    config("[client]\nserver=h:\nuser=x\n", name="home/.tulk/config")
    status, _, err = run("u@127.0.0.1:1/r", cwd=tmp_path)
    assert status == 1 and err.startswith("error: no usable display")
    assert run("r", cwd=tmp_path)[2] == error("in config file: Failed to parse `client.server', empty PORT: h:")
