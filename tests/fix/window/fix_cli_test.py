"""Black-box tests of tulk-fix's command line: the texts, the error table
and the configuration files. No display is needed: every case here ends
before the window is made."""
import functools
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-fix")
VERSION = "1.1.0.11"

try_line = functools.partial(clitest.try_line, PROG)

HELP = [
    "usage: {p} [-c <cfg-file>] [-d <data>] <repo>",
    "       edit the repository",
    "",
    "   or: {p} --help|--version",
    "       display this help or version information, and exit",
    "",
    "Manually edit tracing results.",
    "",
    "Options:",
    "   -c, --config <cfg-file> Load extra configuration file.",
    "   -d, --data   <data>     Imaging data to use.",
    "",
    "Arguments:",
    "   <repo>               Upload to this repository.",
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


def test_help_is_eighteen_lines_with_the_path_as_typed(tmp_path):
    status, out, err = run("--help")
    lines = out.split("\n")
    assert (status, err, lines[-1]) == (0, "", "")
    assert len(lines) - 1 == 18
    assert lines[:17] == [h.format(p=PROG) for h in HELP]
    assert lines[17].startswith("Homepage: <") and lines[17].endswith(">")
    rel = os.path.relpath(PROG, tmp_path)
    status, out, _ = clitest.run(rel, "--help", cwd=tmp_path)
    assert status == 0 and out.startswith(f"usage: {rel} [-c <cfg-file>] [-d <data>] <repo>\n")


@pytest.mark.parametrize("args", [["--version"], ["--version", "x", "y"], ["stray", "--help"], ["-c", "f", "--version"]])
def test_help_and_version_win_over_later_words(args):
    status, out, err = run(*args)
    assert (status, err) == (0, "")
    first = out.split("\n")[0]
    assert first == "fix (Tulk) 1.1.0.11" or first.startswith("usage: ")


def test_version_text():
    status, out, err = run("--version")
    assert (status, err) == (0, "")
    lines = out.rstrip("\n").split("\n")
    assert lines[0] == "fix (Tulk) 1.1.0.11" and len(lines) >= 2


def write(path, text):
    path.write_text(text)
    path.chmod(0o600)
    return str(path)


CASES = [
    # name, arguments, default config text or None, message
    ("option without argument", ["-c"], None, "option `-c' requires an argument"),
    ("data without argument", ["demo", "-d"], None, "option `-d' requires an argument"),
    ("unknown long option", ["--nope", "demo"], None, "unrecognized option `--nope'"),
    ("unknown short option", ["-q", "demo"], None, "unrecognized option `-q'"),
    ("config only", ["-c", "{cfg}"], None, "argument <repo> missing"),
    ("two words", ["a", "b"], None, "too many arguments"),
    ("bare id, no file", ["demo"], None, "in <repo>: missing HOST"),
    ("no port in file", ["demo"], "[client]\nserver=h:\n", "in config file: Failed to parse `client.server', empty PORT: h:"),
    ("no host in file", ["demo"], "[client]\nserver=:1\n", "in config file: Failed to parse `client.server', empty HOST: :1"),
    ("no colon in file", ["demo"], "[client]\nserver=h\n", "in config file: Failed to parse `client.server': h"),
    ("no user", ["h:1/demo"], None, "in <repo>: missing USER"),
    ("data is a folder", ["-d", ".", "u@h:1/demo"], None, "non-existent <data>"),
    ("data missing", ["-d", "nothing-here", "u@h:1/demo"], None, "non-existent <data>"),
    ("config unreadable", ["-c", "nothing-here", "u@h:1/demo"], None, 'in config file: Failed to open: "nothing-here"'),
    ("repo refused by the parser", ["u@h:x/demo"], None, "invalid PORT"),
    ("empty repo id", ["u@h:1/"], None, "empty REPO"),
]


@pytest.mark.parametrize("name,args,default_cfg,msg", CASES, ids=[c[0] for c in CASES])
def test_error_table(tmp_path, name, args, default_cfg, msg):
    cfg = write(tmp_path / "extra", "[client]\nuser=u\n")
    if default_cfg is not None:
        (tmp_path / "home" / ".tulk").mkdir(parents=True)
        write(tmp_path / "home" / ".tulk" / "config", default_cfg)
    status, out, err = run(*[a.format(cfg=cfg) for a in args], cwd=tmp_path)
    assert (status, out, err) == (1, "", error(msg))


def test_command_line_host_and_user_beat_the_default_file(tmp_path):
    # Only the password comes from the file; the run then needs a display.
    (tmp_path / "home" / ".tulk").mkdir(parents=True)
    write(tmp_path / "home" / ".tulk" / "config", "[client]\nserver=other:9\nuser=other\npassword=pw\n")
    status, out, err = run("me@h:1/demo", cwd=tmp_path)
    assert status == 1 and out == "" and err.startswith("error: ") and "<repo>" not in err


def test_two_colons_split_at_the_last(tmp_path):
    # host "a:b", port 7: complete, so the run goes on to the (absent) display.
    cfg = write(tmp_path / "c", "[client]\nserver=a:b:7\nuser=u\n")
    status, out, err = run("-c", cfg, "demo", cwd=tmp_path)
    assert status == 1 and "<repo>" not in err and "config" not in err


def test_the_default_file_is_relative_to_the_working_directory(tmp_path):
    (tmp_path / "home" / ".tulk").mkdir(parents=True)
    write(tmp_path / "home" / ".tulk" / "config", "[client]\nserver=h:1\nuser=u\n")
    other = tmp_path / "elsewhere"
    other.mkdir()
    status, _, err = run("demo", cwd=other)
    assert (status, err) == (1, error("in <repo>: missing HOST"))
