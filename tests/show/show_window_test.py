"""tulk-show's window, installed, on an X server of its own (testutil/own-display): it opens
titled "Tulk", ends with Ctrl+Q and Ctrl+W, shows the about dialog, keeps
its size in the keyfile settings, and reports files it cannot load in an
"error: " line while the window stays usable."""

import gzip
import time

import pytest

from conftest import store_size, stored_size, xdotool

TREE = "1 1 0 0 0 1 -1\n#Tulk!1@root\n2 3 10 0 0 1 1\n3 3 10 10 5 1 2\n"


@pytest.fixture
def swc(tmp_path):
    """make(name, text or bytes) -> the file's name in the viewer's folder."""
    def make(name, content=TREE):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return name

    return make


def quit_with(v, window, keys="ctrl+q"):
    v.key(window, keys)
    assert v.wait() == 0, v.stderr()


def test_opens_titled_tulk_and_quits(viewer, swc):
    v = viewer(swc("a.swc"))
    quit_with(v, v.wait_window())
    assert "error" not in v.stderr()


def test_ctrl_w_closes_the_last_window(viewer, swc):
    v = viewer(swc("a.swc"))
    quit_with(v, v.wait_window(), "ctrl+w")


def test_f1_shows_the_about_dialog(viewer, swc):
    v = viewer(swc("a.swc"))
    w = v.wait_window()
    v.key(w, "F1")
    about = v.wait_window("^About Tulk$")
    v.key(about, "Escape")
    deadline = time.monotonic() + 10
    while v.windows("^About Tulk$") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not v.windows("^About Tulk$")
    quit_with(v, w)


def test_two_instances_side_by_side(viewer, swc):
    first, second = viewer(swc("a.swc")), viewer(swc("b.swc"))
    w1, w2 = first.wait_window(), second.wait_window()
    quit_with(first, w1)
    assert second.proc.poll() is None
    quit_with(second, w2)


def test_size_round_trip(viewer, swc, home):
    decoration = None

    def run_once(resize=None):
        nonlocal decoration
        before = stored_size(home)
        v = viewer(swc("a.swc"))
        w = v.wait_window()
        shown = v.settled_geometry(w)
        # The window opens at the stored size; only its decorations add.
        extra = (shown[0] - before[0], shown[1] - before[1])
        if decoration is None:
            decoration = extra
        assert extra == decoration
        if resize:
            xdotool("windowsize", w, str(resize[0]), str(resize[1]))
            deadline = time.monotonic() + 10
            while v.geometry(w) != resize and time.monotonic() < deadline:
                time.sleep(0.1)
            shown = v.settled_geometry(w)
        quit_with(v, w)
        return shown

    store_size(home, 1000, 700)
    run_once()
    assert stored_size(home) == (1000, 700)
    resized = run_once(resize=(900, 760))
    assert resized == (900, 760)
    after_resize = stored_size(home)
    assert after_resize != (1000, 700)
    assert run_once() == (900, 760)
    assert run_once() == (900, 760)
    assert stored_size(home) == after_resize


# (name, files to write, arguments, the file named, the message)
LOAD_ERRORS = [
    ("refused line", {"a.swc": "1 1 0 0 0 1 -1\n2 1 1 x 0 1 1\n"}, ["a.swc"], "a.swc",
     "line 2: column 7: expected a number"),
    ("id in two shown files", {"a.swc": TREE, "b.swc": "2 1 0 0 0 1 -1\n"}, ["a.swc", "b.swc"], "b.swc", "dup node"),
    ("parent and loop line", {"a.swc": "1 1 0 0 0 1 -1\n2 1 1 0 0 1 1\n#Tulk!1/2\n"}, ["a.swc"], "a.swc",
     "dup link"),
    ("gz that is no gzip", {"a.swc.gz": TREE}, ["a.swc.gz"], "a.swc.gz", "not valid gzip data"),
    ("gzip named .GZ", {"a.swc.GZ": gzip.compress(TREE.encode())}, ["a.swc.GZ"], "a.swc.GZ", "line 1: "),
    ("missing -d file", {"a.swc": TREE}, ["-d", "gone.swc", "a.swc"], "gone.swc",
     "cannot open: No such file or directory"),
]


@pytest.mark.parametrize("files,args,named,message", [c[1:] for c in LOAD_ERRORS], ids=[c[0] for c in LOAD_ERRORS])
def test_load_error_keeps_the_window(viewer, swc, files, args, named, message):
    for name, content in files.items():
        swc(name, content)
    v = viewer(*args)
    w = v.wait_window()
    v.wait_stderr("error: ")
    lines = [line for line in v.stderr().splitlines() if line.startswith("error: ")]
    assert len(lines) == 1, v.stderr()
    assert lines[0].startswith(f"error: {named}: {message}"), lines
    time.sleep(0.3)
    assert v.windows("^Tulk$") == [w]
    assert v.proc.poll() is None
    quit_with(v, w)
    assert len([line for line in v.stderr().splitlines() if line.startswith("error: ")]) == 1


def test_good_gz_loads_without_error(viewer, swc):
    v = viewer(swc("a.swc.gz", gzip.compress(TREE.encode())), "-d", swc("ref.swc"))
    w = v.wait_window()
    time.sleep(1)
    quit_with(v, w)
    assert "error" not in v.stderr()


def test_quit_while_a_large_file_loads(viewer, swc, tmp_path):
    lines = ["1 1 0 0 0 1 -1\n"] + [f"{i} 3 {i % 1000} {i // 1000} 0 1 {i - 1}\n" for i in range(2, 1000001)]
    (tmp_path / "big.swc").write_text("".join(lines))
    v = viewer("big.swc")
    w = v.wait_window()
    quit_with(v, w)
    assert "error" not in v.stderr()
