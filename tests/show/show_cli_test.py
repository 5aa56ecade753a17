"""tulk-show's command line, installed: every refusal in its two-line form
with status 1 and no window, the help and version texts (the same with no
display at all), and the redirection of the translation catalogues."""

import subprocess

import pytest

from conftest import TIMEOUT, viewer_env


def run(program, home, cwd, *args, headless=False, **env):
    environ = viewer_env(home, **env)
    if headless:  # as over ssh or in CI
        environ.pop("DISPLAY", None)
        environ.pop("WAYLAND_DISPLAY", None)
    p = subprocess.run([program, *args], capture_output=True, text=True, cwd=cwd, env=environ, timeout=TIMEOUT)
    return p.returncode, p.stdout, p.stderr


HELP = """usage: {P} [-d <swc0>]... <swc>...
       visualize SWC files

   or: {P} {{ -p | --playback }} <repo-file>
       play back reconstruction history

   or: {P} --help|--version
       display this help or version information, and exit

Visualize reconstruction.

Options:
   -i, --image <cat>    Load image data from <cat>.
   -d, --diff <swc0>    Compare against <swc0>.
   -p, --playback       Enter playback mode.
   -s, --script <scr>   Run Lua script <scr>.

Arguments:
   <swc>                SWC files to show.
   <repo-file>          Repository file to play back.

Tulk 1.1.0.11
"""

# (words, message); "A" and "B" are existing SWC files, "F" a folder,
# "E" an empty file, "M" a missing path.
REFUSALS = [
    ([], "argument <swc> missing"),
    (["-p"], "argument <repo-file> missing"),
    (["-p", "A", "B"], "too many arguments"),
    (["-p", "M"], "non-existent <repo-file>"),
    (["-p", "F"], "non-existent <repo-file>"),
    (["M"], "non-existent <swc> file"),
    ([""], "non-existent <swc> file"),
    (["F"], "non-existent <swc> file"),
    (["A", "M"], "non-existent <swc> file"),
    (["-d", "", "A"], "filename cannot be empty"),
    (["-s", "", "A"], "script file empty"),
    (["-i", "", "A"], "image url empty"),
    (["-x", "A"], "unrecognized option `-x'"),
    (["--bogus", "A"], "unrecognized option `--bogus'"),
    (["A", "-d"], "option `-d' requires an argument"),
    (["A", "--script"], "option `--script' requires an argument"),
    (["-x", "--help"], "unrecognized option `-x'"),
]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "a.swc").write_text("1 1 0 0 0 1 -1\n")
    (tmp_path / "b.swc").write_text("1 1 0 0 0 1 -1\n")
    (tmp_path / "folder").mkdir()
    return {"A": "a.swc", "B": "b.swc", "F": "folder", "M": "missing.swc"}


@pytest.mark.parametrize("words,message", REFUSALS, ids=[" ".join(w) or "none" for w, _ in REFUSALS])
def test_refusal(program, home, tmp_path, files, words, message):
    status, out, err = run(program, home, tmp_path, *[files.get(w, w) for w in words])
    assert status == 1
    assert out == ""
    assert err == f"error: {message}\ntry `{program} --help' for more information.\n"


@pytest.mark.parametrize("mode", [[], ["-p"]], ids=["swc", "playback"])
def test_a_file_that_cannot_be_examined(program, home, tmp_path, mode):
    (tmp_path / "loop").symlink_to("loop")  # stat fails with ELOOP, not "missing"
    status, out, err = run(program, home, tmp_path, *mode, "loop")
    assert status == 1
    assert err == f"error: stat error: loop\ntry `{program} --help' for more information.\n"


def test_help_wins_over_a_later_error(program, home, tmp_path):
    status, out, err = run(program, home, tmp_path, "--help", "-x")
    assert status == 0
    lines = out.splitlines(keepends=True)
    assert "".join(lines[:22]) == HELP.format(P=program)
    assert lines[22].startswith("Homepage: <") and lines[22].endswith(">\n")
    assert len(lines) == 23
    assert err == ""


def test_version(program, home, tmp_path):
    status, out, err = run(program, home, tmp_path, "--version")
    assert status == 0
    lines = out.splitlines()
    assert lines[0] == "show (Tulk) 1.1.0.11"
    assert lines[-2:] == ["Copyright (C) the Tulk authors.", "This program comes with ABSOLUTELY NO WARRANTY."]
    assert err == ""


# Command lines answered without a window, and their status.
WINDOWLESS = [
    (["--help"], 0),
    (["--version"], 0),
    (["A", "--help", "-x"], 0),
    (["-x", "--version"], 1),
    ([], 1),
    (["-p", "A", "M"], 1),
    (["A", "-d"], 1),
]


@pytest.mark.parametrize("words,status", WINDOWLESS, ids=[" ".join(w) or "none" for w, _ in WINDOWLESS])
def test_windowless_answers_need_no_display(program, home, tmp_path, files, words, status):
    words = [files.get(w, w) for w in words]
    headless = run(program, home, tmp_path, *words, headless=True)
    assert headless[0] == status
    assert "display" not in headless[2]
    assert headless == run(program, home, tmp_path, *words)


def test_a_window_still_needs_a_display(program, home, tmp_path, files):
    status, out, err = run(program, home, tmp_path, files["A"], headless=True)
    assert status != 0
    assert out == ""
    assert "display" in err


def test_catalogue_redirection(program, prefix, home, tmp_path):
    target = tmp_path / "locale"
    status, _, err = run(program, home, tmp_path, "--version", LIBINTL_RELOCATE=str(target))
    assert status == 0
    said = [line for line in err.splitlines() if line.startswith("libintl relocate:")]
    assert said == [f"libintl relocate: tulk {prefix}/bin/../share/locale -> {target}"]
    status, _, err = run(program, home, tmp_path, "--version")
    assert status == 0
    assert "libintl relocate" not in err
