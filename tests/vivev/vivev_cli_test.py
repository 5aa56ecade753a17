"""Black-box tests of tulk-vivev's command line: texts, option and argument
errors, the locator and the two configuration files. Every case ends
before a login (the connections go to a closed loopback port)."""
import functools
import gzip
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
import clitest  # noqa: E402

PROG = clitest.program("tulk-vivev")
VERSION = "1.1.0.11"

run = functools.partial(clitest.run, PROG)
try_line = functools.partial(clitest.try_line, PROG)

HELP = [
    "usage: {p} [-c <cfg-file>] <repo>",
    "       trace the repository",
    "",
    "   or: {p} --help|--version",
    "       display this help or version information, and exit",
    "",
    "Automatic tracing (using neuTube algorithm).",
    "",
    "Options:",
    "   -c, --config <cfg-file> Load extra configuration file.",
    "",
    "Arguments:",
    "   <repo>               Upload to this repository.",
    "                        :format: [[user@]host:port/]repo-id",
    "",
    f"Tulk {VERSION}",
]

REFUSED = "fatal: unable to connect to [127.0.0.1:1]: Connection refused\n"


def error(msg):
    return f"error: {msg}\n" + try_line()


def test_help_text_and_status():
    status, out, err = run("--help", "--bogus")
    lines = out.splitlines()
    assert (status, err) == (0, "")
    assert lines[:len(HELP)] == [line.format(p=PROG) for line in HELP]
    assert len(lines) == len(HELP) + 1 and lines[-1].endswith(">")


def test_version_line():
    status, out, err = run("--version")
    assert (status, err) == (0, "")
    assert out.splitlines()[0] == f"vivev (Tulk) {VERSION}"


@pytest.mark.parametrize("args, msg", [
    ([], "argument <repo> missing"),
    (["a", "b"], "too many arguments"),
    (["-j", "4", "u@h:1/r"], "too many arguments"),
    (["-jx", "u@h:1/r"], "unable to parse <jobs>"),
    (["--jobs=-1", "u@h:1/r"], "unable to parse <jobs>"),
    (["--maxiter", "0", "u@h:1/r"], "<miter> should be positive"),
    (["--maxiter", "12x", "u@h:1/r"], "unable to parse <miter>"),
    (["--maxiter", "99999999999", "u@h:1/r"], "unable to parse <miter>"),
    (["--near", "3", "--distant", "5", "u@h:1/r"], "requires 'range0' < 'range1'"),
    (["--distant", "5", "--near", "5", "u@h:1/r"], "requires 'range1' > 'range0'"),
    (["--near", "x", "u@h:1/r"], "unable to parse 'range1'"),
    (["--distant", "1e999", "u@h:1/r"], "unable to parse 'range0'"),
    (["--diff", "", "u@h:1/r"], "filename cannot be empty"),
    (["--diff", "a.diff", "u@h:1/r"], "--diff needs --reset or --reset-all"),
    (["--benchmark", "--diff", "a.diff", "u@h:1/r"], "--diff needs --reset or --reset-all"),
    (["-E", "", "u@h:1/r"], "filename cannot be empty"),
    (["--evaluate=", "u@h:1/r"], "filename cannot be empty"),
    # Each would otherwise leave its mode unset, and the run would trace.
    (["--sample=", "u@h:1/r"], "filename cannot be empty"),
    (["--import", "", "u@h:1/r"], "filename cannot be empty"),
    (["--import-fin=", "u@h:1/r"], "filename cannot be empty"),
    (["--train=", "a.samp"], "filename cannot be empty"),
    (["--bogus", "--help"], "unrecognized option `--bogus'"),
    (["-x", "u@h:1/r"], "unrecognized option `-x'"),
    (["u@h:1/r", "--diff"], "option `--diff' requires an argument"),
    (["u@h:1/r", "-c"], "option `-c' requires an argument"),
    (["--train", "p"], "argument <samp> missing"),
    (["r"], "in <repo>: missing HOST"),
    (["127.0.0.1:1/r"], "in <repo>: missing USER"),
])
def test_command_line_refusals(args, msg, tmp_path):
    assert run(*args, cwd=tmp_path) == (1, "", error(msg))


@pytest.fixture
def config(tmp_path):
    def make(text, name="vivev.cfg", mode=0o600):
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
    ("[client\n", "Failed to parse: [client"),
])
def test_config_file_errors(config, text, msg, tmp_path):
    assert run("-c", config(text), "r", cwd=tmp_path) == (1, "", error("in config file: " + msg))


def test_missing_config_file_is_an_error_but_a_missing_default_is_not(tmp_path):
    status, out, err = run("-c", str(tmp_path / "none"), "u@127.0.0.1:1/r", cwd=tmp_path)
    assert (status, out) == (1, "")
    assert err.startswith("error: in config file: ")
    assert run("u@h:1/r", "--train", "p", "s", cwd=tmp_path)[0] == 1


def test_default_config_gives_host_port_user_and_password(config, tmp_path):
    config("[client]\nserver=127.0.0.1:1\nuser=ann\npassword=pw\n", name="home/.tulk/config")
    assert run("--benchmark", "r", cwd=tmp_path) == (255, "", REFUSED)
    # Every mode starts with the session.
    assert run("r", cwd=tmp_path) == (255, "", REFUSED)
    assert run("--sample", "s.bin", "r", cwd=tmp_path) == (255, "", REFUSED)


def test_config_order_command_line_then_c_file_then_default(config, tmp_path):
    # The -c file gives the port, the default file only the password; the
    # locator's user and host win over both.
    config("[client]\nserver=10.255.255.1:2\nuser=x\npassword=pw\n", name="home/.tulk/config")
    c = config("[client]\nserver=127.0.0.2:1\nuser=bob\n")
    status, out, err = run("-c", c, "--benchmark", "ann@127.0.0.1:1/r", cwd=tmp_path)
    assert (status, out, err) == (255, "", REFUSED)


def test_c_file_with_everything_skips_the_default(config, tmp_path):
    # A default file that cannot be parsed is not even read.
    config("[client\n", name="home/.tulk/config")
    c = config("[client]\nserver=127.0.0.1:1\nuser=ann\npassword=pw\n")
    assert run("-c", c, "--benchmark", "r", cwd=tmp_path) == (255, "", REFUSED)


def test_readable_password_file_warns_once(config, tmp_path):
    c = config("[client]\nserver=127.0.0.1:1\nuser=ann\npassword=pw\n", mode=0o644)
    status, out, err = run("-c", c, "--benchmark", "r", cwd=tmp_path)
    assert (status, out) == (255, "")
    lines = err.splitlines()
    assert len(lines) == 2 and lines[0].startswith("warning: ") and lines[1] == REFUSED.strip()
    assert "pw" not in err


def test_name_tries_every_address_then_names_host_and_port(config, tmp_path):
    c = config("[client]\npassword=pw\n")
    status, out, err = run("-c", c, "--benchmark", "ann@localhost:1/r", cwd=tmp_path)
    assert (status, out) == (255, "")
    lines = err.splitlines()
    assert lines[-1] == "fatal: unable to connect to `localhost:1'"
    assert lines[:-1] and all(line.startswith("unable to connect to [") for line in lines[:-1])


def test_end_of_input_at_the_password_prompt(tmp_path):
    status, out, err = run("--benchmark", "ann@127.0.0.1:1/r", cwd=tmp_path)
    assert (status, out) == (255, "")
    assert err == "ann@127.0.0.1:1's password: \nfatal: unable to read password: end of input\n"


@pytest.mark.parametrize("files, args, msg", [
    # The remark after the first node line is read; the third line is not.
    ({"t.swc": "1 3 0 0 0 1 -1  # soma\n2 3 1 0 0 1 1\n3 3 2 0 0 1 7\n"}, ["--import", "t.swc"],
     "Failed to read swc file.\nt.swc: line 3, column 13: parent 7 of node 3 is not defined before it"),
    # The model's fixed point would make such positions infinite.
    ({"n.swc": "1 3 0 0 0 1 -1\n2 3 0 nan 0 1 1\n"}, ["--import", "n.swc"],
     "Failed to read swc file.\nn.swc: line 2: node 2 has a position or radius the model cannot hold "
     "(not a finite number, or a coordinate beyond +-2097151)"),
    ({"f.swc.gz": "1 3 0 0 -2097152 1 -1\n"}, ["--import-fin", "f.swc.gz"],
     "Failed to read swc file.\nf.swc.gz: line 1: node 1 has a position or radius the model cannot hold "
     "(not a finite number, or a coordinate beyond +-2097151)"),
    ({}, ["--reset", "--diff", "none.diff"], "failed to read file\nnone.diff: No such file or directory"),
    ({"a.diff": "+1\n", "b.diff": "+2\r\n\n!4\n+3x\n"}, ["--reset", "--diff", "a.diff", "--diff", "b.diff"],
     "cannot parse line 2\nb.diff: line 4"),
    ({"d.diff/x": ""}, ["--reset", "--diff", "d.diff"], "failed to read file\nd.diff"),
])
def test_refused_input_files_are_told_before_any_connection(files, args, msg, tmp_path):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        data = text.encode()
        (tmp_path / name).write_bytes(gzip.compress(data) if name.endswith(".gz") else data)
    status, out, err = run(*args, "ann@127.0.0.1:1/r", cwd=tmp_path)
    assert (status, out, err) == (255, "", f"fatal: {msg}\n")
