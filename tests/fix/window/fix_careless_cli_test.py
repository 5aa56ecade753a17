"""tulk-fix's command line as careless hands give it: configuration files
that are folders, devices, garbage or hold bad values, and repository
words the parser refuses. Each ends before any display with its message in
two lines and status 1, quickly and without eating memory."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-fix")
NO_DISPLAY = {"DISPLAY": "", "WAYLAND_DISPLAY": "", "QT_QPA_PLATFORM": "xcb"}


def error(msg):
    return f"error: {msg}\n" + clitest.try_line(PROG)


# name, the -c file (text, bytes, or a path as it stands), the repository
# word, the message.
CONFIG_CASES = [
    ("a folder", "DIR", "r", "in config file: Error while reading config file."),
    ("a device without end", "/dev/zero", "r", 'in config file: Config file too large: "/dev/zero"'),
    ("garbage bytes", b"\x01\x02garbage\n", "r", "in config file: Failed to parse: \x01\x02garbage"),
    ("an unclosed section", "[client\nserver=h:1\n", "r", "in config file: Failed to parse: [client"),
    ("a port past 16 bits", "[client]\nserver=h:65536\nuser=u\n", "r", "in config file: invalid PORT"),
    ("port zero", "[client]\nserver=h:0\nuser=u\n", "r", "in config file: PORT out of range"),
    ("a port with letters", "[client]\nserver=h:5x\nuser=u\n", "r", "in config file: invalid PORT"),
    ("an empty user", "[client]\nserver=h:1\nuser=\n", "r", "in <repo>: missing USER"),
    ("keys outside a section", "server=h:1\nuser=u\n", "r", "in <repo>: missing HOST"),
]


@pytest.mark.parametrize("name,cfg,repo,msg", CONFIG_CASES, ids=[c[0] for c in CONFIG_CASES])
def test_a_careless_config_file_is_refused_with_its_reason(tmp_path, name, cfg, repo, msg):
    if cfg == "DIR":
        path = tmp_path / "folder"
        path.mkdir()
    elif isinstance(cfg, bytes) or "\n" in cfg:
        path = tmp_path / "cfg"
        path.write_bytes(cfg if isinstance(cfg, bytes) else cfg.encode())
    else:
        path = cfg
    status, out, err = clitest.run(PROG, "-c", str(path), repo, cwd=tmp_path, env=NO_DISPLAY)
    assert (status, out, err) == (1, "", error(msg))


REPO_CASES = [
    ("port past 16 bits", "u@h:70000/r", "invalid PORT"),
    ("negative port", "u@h:-1/r", "invalid PORT"),
    ("port zero", "u@h:0/r", "PORT out of range"),
    ("empty user", "@h:1/r", "empty USER"),
    ("empty host", "u@:1/r", "empty HOST"),
]


@pytest.mark.parametrize("name,repo,msg", REPO_CASES, ids=[c[0] for c in REPO_CASES])
def test_a_refused_repository_word_is_a_command_line_error(tmp_path, name, repo, msg):
    status, out, err = clitest.run(PROG, repo, cwd=tmp_path, env=NO_DISPLAY)
    assert (status, out, err) == (1, "", error(msg))
