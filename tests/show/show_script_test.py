"""tulk-show driven by Lua scripts (-s) on an X server of its own: counts and
bounds, screenshots and their text items, what each display mode draws,
the texts of refused calls, how a run ends (auto_close, errors, a message
box) and closing the window while a script runs."""

import math
import struct
import subprocess
import time

import pytest

from canvas_image import Image, View, drawn, orange, red, segment_distance, yellow
from conftest import store_size, stored_size, xdotool

# 1 root, 2 and 3 examined, 4 a "state=end" end, 5 an open error and 6 a
# resolved one; the loop line joins 5 to 1.
TREE = """1 2 0 0 0 1 -1
2 2 0 0 10 1 1
#Tulk!2=00010000
3 2 0 0 20 1 2
#Tulk!3=00010000
4 3 10 0 20 1 3
#Tulk!4@state=end
5 3 0 0 30 1 3
#Tulk!5@error
6 3 -10 0 20 1 3
#Tulk!6@error=fixed
#Tulk!6=00010000
#Tulk!1@root
"""
LOOP = "#Tulk!5/1\n"
POS = {1: (0, 0, 0), 2: (0, 0, 10), 3: (0, 0, 20), 4: (10, 0, 20), 5: (0, 0, 30), 6: (-10, 0, 20)}
LO, HI = (-10, 0, 0), (10, 0, 30)


def png(path):
    """The image and whether it is an 8-bit RGB PNG."""
    head = path.read_bytes()[:26]
    w, h = struct.unpack(">II", head[16:24])
    raw = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return Image(w, h, raw), head[24] == 8 and head[25] == 2


def run(viewer, tmp_path, script, *files, loop=False, args=(), seconds=60):
    (tmp_path / "t.swc").write_text(TREE + (LOOP if loop else ""))
    (tmp_path / "s.lua").write_text(script)
    v = viewer("-s", "s.lua", *args, *(files or ("t.swc",)))
    return v, v.wait(seconds)


@pytest.mark.parametrize("loop, counts", [
    (False, dict(loops=0, nodes=6, nodes_raw=3, terms=4, terms_raw=3, terms_good=1)),
    (True, dict(loops=1, nodes=6, nodes_raw=3, terms=3, terms_raw=2, terms_good=1)),
], ids=["tree", "loop"])
def test_stats_and_sphere(viewer, tmp_path, loop, counts):
    v, rc = run(viewer, tmp_path, """
local s, b = tulk.stats(), tulk.sphere()
local f = io.open("out.txt", "w")
for _, k in ipairs{"loops", "nodes", "nodes_raw", "terms", "terms_raw", "terms_good"} do f:write(k, "=", s[k], "\\n") end
f:write(string.format("sphere=%g %g %g %g\\n", b[1], b[2], b[3], b.radius))
f:close()
tulk.auto_close()
""", loop=loop)
    assert rc == 0, v.stderr()
    assert "lua 504 ...\n" in v.stderr()
    got = dict(line.split("=") for line in (tmp_path / "out.txt").read_text().splitlines())
    assert {k: int(got[k]) for k in counts} == counts
    assert got["sphere"] == "0 0 15 15"


def test_screenshot_sizes_text_and_supersampling(viewer, tmp_path, home):
    store_size(home, 1000, 700)
    v, rc = run(viewer, tmp_path, """
tulk.resize(320, 240)
tulk.screenshot("plain.png")
tulk.screenshot("text.png", {"<b>MMMM</b>", color = "#ff0000", font = "Sans 20",
                             move_to = function(w, h, tw, th) return 10, 20 end},
                            {"x", color = ""})
tulk.resize(320, 240, 2)
tulk.screenshot("reduced.png")
tulk.screenshot_raw("raw.png")
tulk.auto_close()
""")
    assert rc == 0, v.stderr()
    # Shots of another size are drawn off-screen: the window kept its own.
    assert stored_size(home) == (1000, 700)
    for name, size in [("plain", (320, 240)), ("text", (320, 240)), ("reduced", (320, 240)), ("raw", (640, 480))]:
        im, rgb8 = png(tmp_path / f"{name}.png")
        assert (im.w, im.h) == size and rgb8, name
    im, _ = png(tmp_path / "text.png")
    reds = im.pixels((0, 0, 160, 120), lambda p: p[0] > 200 and p[1] < 60 and p[2] < 60)
    assert reds
    left, top = min(x for x, _ in reds), min(y for _, y in reds)
    assert 10 <= left <= 14 and 20 <= top <= 30, (left, top)
    # The second item is black (the colour of the first does not carry
    # over) and starts at the top-left corner: nothing red there.
    assert not [p for p in reds if p[0] < 8 and p[1] < 8]


def tree_box(im):
    return (0, 0, im.w, im.h)


def near_link(im, view, a, b, test, radius=3):
    pa, pb = view.project(POS[a]), view.project(POS[b])
    mid = ((pa[0] + pb[0]) / 2, (pa[1] + pb[1]) / 2)
    return im.near(mid[0], mid[1], radius, test)


def test_what_each_mode_draws(viewer, tmp_path):
    v, rc = run(viewer, tmp_path, """
tulk.resize(400, 300)
tulk.screenshot("result.png")
tulk.screenshot("again.png")
tulk.mode("reconstruction")
tulk.screenshot("recon.png")
tulk.hide(true)
tulk.screenshot("hidden.png")
tulk.hide(false)
tulk.mode("result")
local b = tulk.sphere()
tulk.camera{center = {b[1], b[2], b[3]}, eye = {0, 0, 25}, up = {1, 0, 0}}
tulk.screenshot("top.png")
tulk.auto_close()
""", loop=True)
    assert rc == 0, v.stderr()
    result, _ = png(tmp_path / "result.png")
    view = View((0, 0, result.w, result.h), LO, HI)
    for a, b in [(1, 2), (2, 3), (3, 4), (3, 5), (3, 6)]:
        assert near_link(result, view, a, b, drawn), (a, b)
    assert (tmp_path / "result.png").read_bytes() == (tmp_path / "again.png").read_bytes()

    recon, _ = png(tmp_path / "recon.png")
    at = {i: view.project(p) for i, p in POS.items()}
    assert recon.near(*at[1], 5, yellow)       # not examined
    assert not recon.near(*at[2], 3, yellow)   # examined
    assert recon.near(*at[5], 6, red)          # open error
    assert recon.near(*at[6], 6, lambda p: 90 < p[0] < 170 and p[1] < 40 and p[2] < 40)  # resolved
    assert near_link(recon, view, 1, 2, orange)  # a loop link

    hidden, _ = png(tmp_path / "hidden.png")
    assert not hidden.pixels((0, 0, hidden.w, hidden.h), drawn)

    # From +z with +x up the chain along z is one point at the centre and
    # the branch a vertical line through it.
    top, _ = png(tmp_path / "top.png")
    lit = top.pixels((0, 0, top.w, top.h), drawn)
    assert lit
    cx = top.w / 2
    assert all(abs(x + 0.5 - cx) < 6 for x, _ in lit), sorted({x for x, _ in lit})
    ys = [y for _, y in lit]
    assert max(ys) - min(ys) > 0.2 * top.h, (min(ys), max(ys))


def test_difference_mode_with_a_reference(viewer, tmp_path):
    (tmp_path / "ref.swc").write_text(TREE.replace("10 0 20 1 3", "12 0 20 1 3"))
    v, rc = run(viewer, tmp_path, """
tulk.resize(400, 300)
tulk.mode("difference")
tulk.screenshot("diff.png")
tulk.auto_close()
""", args=("-d", "ref.swc"))
    assert rc == 0, v.stderr()
    im, _ = png(tmp_path / "diff.png")
    assert im.pixels((0, 0, im.w, im.h), drawn)


REFUSALS = [
    ("tulk.stats(1)", "wrong number of arguments"),
    ("tulk.seek(1)", "not in playback mode"),
    ("tulk.commit_infos()", "not in playback mode"),
    ("tulk.mode('nope')", "bad argument #1 to 'mode' (invalid mode)"),
    ("tulk.mode({})", "bad argument #1 to 'mode' (is not a string)"),
    ("tulk.hide(1)", "bad argument #1 to 'hide' (is not a boolean)"),
    ("tulk.resize(1)", "wrong number of arguments"),
    ("tulk.resize(2.5, 3)", "bad argument #1 to 'resize' (is not an integer)"),
    ("tulk.resize(0, 3)", "bad argument #1 to 'resize' (out of range)"),
    ("tulk.resize(3, 100000)", "bad argument #2 to 'resize' (out of range)"),
    ("tulk.resize(3, 3, 9)", "bad argument #3 to 'resize' (out of range)"),
    ("tulk.resize(3, 3, -1)", "bad argument #3 to 'resize' (out of range)"),
    ("tulk.camera(1)", "bad argument #1 to 'camera' (is not a table)"),
    ("tulk.camera{center = {1, 2}}", "(center has invalid value)"),
    ("tulk.camera{up = 'x'}", "(up is not a table)"),
    ("tulk.camera{eye = {0, 0, 0}}", "(eye has invalid value)"),
    ("tulk.camera{offset = {1, '2'}}", "(offset has invalid value)"),
    ("tulk.camera{offset = {1e10, 0}}", "(offset has invalid value)"),
    ("tulk.camera{up = {0, 0, 0}}", "(up has invalid value)"),
    ("tulk.camera{eye = {1.5e308, 1.5e308, 0}}", "(eye has invalid value)"),
    ("tulk.camera{center = {0/0, 0, 0}}", "(center has invalid value)"),
    # The start view has +x up: an eye on the x axis would leave no side.
    ("tulk.camera{eye = {10, 0, 0}}", "bad argument #1 to 'camera' (up is along the eye)"),
    ("tulk.camera{eye = {0, 0, 10}, up = {0, 0, -2}}", "(up is along the eye)"),
    ("tulk.load_image(1)", "no image channel available"),
    ("tulk.contrast(0, 1)", "no image channel available"),
    ("tulk.dark('x')", "bad argument #1 to 'dark' (is not a boolean)"),
    ("tulk.screenshot()", "wrong number of arguments"),
    ("tulk.screenshot_raw('a.png', 1)", "wrong number of arguments"),
    ("tulk.screenshot('no.png', 5)", "bad argument #2 to 'screenshot' (is not a table)"),
    ("tulk.screenshot('no.png', {1})", "(item #1 is not a string)"),
    ("tulk.screenshot('no.png', {'<b>x'})", "(item #1 is not valid markup)"),
    ("tulk.screenshot('no.png', {'x', width = 'a'})", "(width is not a number)"),
    ("tulk.screenshot('no.png', {'x', width = 100.5})", "(width is not an integer)"),
    ("tulk.screenshot('no.png', {'x', justify = 1})", "(justify is not a boolean)"),
    ("tulk.screenshot('no.png', {'x', font = {}})", "(font is not a string)"),
    ("tulk.screenshot('no.png', {'x', wrap = 'Word'})", "(wrap cannot be recognized)"),
    ("tulk.screenshot('no.png', {'x', wrap = {}})", "(wrap  is not a string)"),
    ("tulk.screenshot('no.png', {'x', color = 'nocolour'})", "(color cannot be parsed)"),
    ("tulk.screenshot('no.png', {'x', color = 1})", "(color cannot be parsed)"),
    ("tulk.screenshot('no.png', {'x', move_to = 1})", "(move_to is not a function)"),
    ("tulk.screenshot('no.png', {'x', move_to = function() return 'a', 1 end})", "(move_to res #1 is not an integer)"),
    ("tulk.screenshot('no.png', {'x', move_to = function() return 1 end})", "(move_to res #2 is not an integer)"),
    ("tulk.screenshot('missing/a.png')", "missing/a.png"),
]


def test_refused_calls_say_why_and_write_nothing(viewer, tmp_path):
    calls = ",\n".join(f"function() {code} end" for code, _ in REFUSALS)
    v, rc = run(viewer, tmp_path, f"""
local out = io.open("out.txt", "w")
for _, f in ipairs{{{calls}}} do
  local ok, e = pcall(f)
  out:write(ok and "ok" or tostring(e), "\\n")
end
out:close()
tulk.auto_close()
""")
    assert rc == 0, v.stderr()
    lines = (tmp_path / "out.txt").read_text().splitlines()
    assert len(lines) == len(REFUSALS)
    for (code, text), line in zip(REFUSALS, lines):
        assert text in line, (code, line)
    assert not (tmp_path / "no.png").exists()


def test_an_error_after_auto_close_fails_the_program(viewer, tmp_path):
    v, rc = run(viewer, tmp_path, "tulk.auto_close()\nlocal x = 1\nerror('went wrong')\n")
    assert rc == 1
    assert "error: s.lua:3: went wrong\n" in v.stderr()


@pytest.mark.parametrize("script", ["return 1, 2\n", "error('x')\n", "this is not lua\n"])
def test_without_auto_close_a_box_shows_the_end(viewer, tmp_path, script):
    (tmp_path / "t.swc").write_text(TREE)
    (tmp_path / "s.lua").write_text(script)
    v = viewer("-s", "s.lua", "t.swc")
    v.wait_window()
    deadline = time.monotonic() + 30
    while len(v.windows(".*")) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert len(v.windows(".*")) >= 2, v.stderr()
    assert v.proc.poll() is None


@pytest.mark.parametrize("script", [
    "while true do tulk.stats() end\n",
    "while true do end\n",
], ids=["waiting-in-calls", "looping-in-lua"])
def test_closing_the_window_ends_a_running_script(viewer, tmp_path, script):
    (tmp_path / "t.swc").write_text(TREE)
    (tmp_path / "s.lua").write_text(script)
    v = viewer("-s", "s.lua", "t.swc")
    window = v.wait_window()
    v.wait_stderr("lua 504 ...")
    time.sleep(0.5)
    v.key(window, "ctrl+w")
    assert v.wait(10) == 0, v.stderr()


def test_a_second_script_is_refused_with_a_warning(viewer, tmp_path, home):
    store_size(home, 1000, 700)
    (tmp_path / "t.swc").write_text(TREE)
    (tmp_path / "s.lua").write_text("return 'first'\n")
    (tmp_path / "other.lua").write_text("io.open('ran.txt', 'w'):close()\n")
    v = viewer("-s", "s.lua", "t.swc")
    window = v.wait_window()

    def wait_windows(n):
        deadline = time.monotonic() + 30
        while len(v.windows(".*")) != n and time.monotonic() < deadline:
            time.sleep(0.2)
        assert len(v.windows(".*")) == n, v.stderr()

    wait_windows(2)  # the first script's box
    v.key(window, "Escape")
    wait_windows(1)
    # The window menu's "Run Script...", then the file by name.
    width, _ = v.settled_geometry(window)
    xdotool("mousemove", "--window", window, str(width - 145), "27", "click", "1")
    time.sleep(0.7)
    xdotool("mousemove", "--window", window, str(width - 185), "198", "click", "1")
    chooser = v.wait_window("^Run Script$")
    v.key(chooser, "ctrl+l")
    xdotool("type", "--delay", "20", str(tmp_path / "other.lua"))
    xdotool("key", "Return")
    wait_windows(2)  # the refusal
    assert not (tmp_path / "ran.txt").exists()
    assert v.proc.poll() is None
