"""tulk-show under careless and hostile input, installed, on an X server of
its own: damaged SWC files are refused by name and reason while the window
stays, odd but readable ones load and frame, input that never ends and
scripts that never return do not keep the program from ending when the
window closes, and scripts reach no commands and no more memory than
their budget."""

import os
import time

import pytest

TREE = "1 1 0 0 0 1 -1\n2 3 10 0 0 2 1\n3 3 20 10 0 2 2\n#Tulk!1@root\n"

# (file name, content, the reason stderr gives after "error: <file>: ").
DAMAGED = [
    ("missing-parent.swc", "1 1 0 0 0 1 -1\n2 1 1 0 0 1 7\n",
     "line 2: column 13: parent 7 of node 2 is not defined before it"),
    ("parent-cycle.swc", "1 1 0 0 0 1 2\n2 1 1 0 0 1 1\n",
     "line 1: column 13: parent 2 of node 1 is not defined before it"),
    ("dup-id.swc", "1 1 0 0 0 1 -1\n1 1 1 0 0 1 -1\n", "line 2: column 1: node id 1 defined twice"),
    ("self-link.swc", "1 1 0 0 0 1 -1\n#Tulk!1/1\n", "dup link"),
    ("annotation-of-nothing.swc", "1 1 0 0 0 1 -1\n#Tulk!7@note\n", "line 2: column 8: unknown node id 7"),
    ("id-overflow.swc", "99999999999999999999 1 0 0 0 1 -1\n", "line 1: column 1: node id out of range"),
    ("nul.swc", "1 1 0 0 0 1 -1\n2 1 1 0\0 0 1 1\n", "line 2: column 8: expected a blank"),
    ("binary.swc", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "line 1: column 1: expected the node id"),
    ("words.swc", "1 1 0 0 zero 1 -1\n", "line 1: column 9: expected a number"),
    ("not-gzip.swc.gz", TREE, "not valid gzip data"),
]


@pytest.mark.parametrize("name,content,reason", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_files_are_refused_by_name_and_reason(viewer, tmp_path, name, content, reason):
    (tmp_path / name).write_bytes(content.encode("latin-1"))
    v = viewer(name)
    v.wait_window()
    v.wait_stderr(f"error: {name}: {reason}\n")
    # The warning box next to the window, which keeps running.
    deadline = time.monotonic() + 30
    while len(v.windows(".*")) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert len(v.windows(".*")) >= 2, v.stderr()
    assert v.proc.poll() is None


def test_reference_files_that_are_no_files(viewer, tmp_path):
    (tmp_path / "t.swc").write_text(TREE)
    (tmp_path / "folder").mkdir()
    for ref, reason in [("folder", "is a folder, not an SWC file"),
                        ("missing.swc", "cannot open: No such file or directory")]:
        v = viewer("-d", ref, "t.swc")
        v.wait_window()
        v.wait_stderr(f"error: {ref}: {reason}\n")
        assert v.proc.poll() is None
        v.stop()


# Files that read: (content, nodes, the sphere's centre and radius).
ODD = [
    ("", 0, (0, 0, 0), 0.5),
    ("\n\n# comments only\n", 0, (0, 0, 0), 0.5),
    ("1 1 0 0 0 1 -1\r\n2 1 4 0 0 1 1\r\n", 2, (2, 0, 0), 2),
    ("-5 1 0 0 0 1 -1\n-6 1 0 8 0 1 -5\n0 1 0 0 2 1 -6\n", 3, (0, 4, 1), 4),
    ("1 1 nan 0 0 nan -1\n2 1 1 0 0 1 1\n", 2, (1, 0, 0), 0.5),
    ("1 1 inf 0 0 1 -1\n2 1 1 0 -inf 1 1\n3 1 1 0 6 1 2\n", 3, (1, 0, 3), 3),
    ("1 1 0 0 0 1 -1\n2 1 1 0 0 1 1\n3 1 2 0 0 1 2\n#Tulk!3/1\n#Tulk!1@root\n", 3, (1, 0, 0), 1),
]


@pytest.mark.parametrize("content,nodes,center,radius", ODD,
                         ids=["empty", "comments", "crlf", "odd-ids", "nan", "inf", "cycle"])
def test_odd_files_load_and_the_view_frames_them(viewer, tmp_path, content, nodes, center, radius):
    (tmp_path / "t.swc").write_text(content)
    (tmp_path / "s.lua").write_text("""
local s, b = tulk.stats(), tulk.sphere()
local f = io.open("out.txt", "w")
f:write(s.nodes, " ", b[1], " ", b[2], " ", b[3], " ", b.radius, "\\n")
f:close()
tulk.screenshot("shot.png")
tulk.auto_close()
""")
    v = viewer("-s", "s.lua", "t.swc")
    assert v.wait(60) == 0, v.stderr()
    got = [float(x) for x in (tmp_path / "out.txt").read_text().split()]
    assert got == [nodes, *center, radius]
    assert (tmp_path / "shot.png").stat().st_size > 0


def close_after(v, seconds=1.0, hint=None):
    window = v.wait_window()
    if hint:
        v.wait_stderr(hint)
    time.sleep(seconds)
    v.key(window, "ctrl+w")
    return v.wait(20)


NEVER_ENDING = {
    "reference-pipe-without-writer": (["-d", "pipe", "t.swc"], None),
    "reference-without-end": (["-d", "/dev/zero", "t.swc"], None),
    "mode-script-that-never-returns": (["-s", "s.lua", "t.swc"], "lua 504 ..."),
    "script-blocked-outside-lua": (["-s", "blocked.lua", "t.swc"], "lua 504 ..."),
}


@pytest.mark.parametrize("case", NEVER_ENDING.keys())
def test_closing_the_window_ends_what_never_ends(viewer, tmp_path, case):
    (tmp_path / "t.swc").write_text(TREE)
    os.mkfifo(tmp_path / "pipe")
    (tmp_path / "loop.lua").write_text(
        "return {node = function(n) while true do end end, link = function(l) return 1, 'grey' end}\n")
    (tmp_path / "s.lua").write_text("tulk.mode('script:loop.lua')\n")
    (tmp_path / "blocked.lua").write_text("io.open('pipe'):read('a')\n")
    args, hint = NEVER_ENDING[case]
    v = viewer(*args)
    started = time.monotonic()
    assert close_after(v, hint=hint) == 0, v.stderr()
    assert time.monotonic() - started < 20


def test_a_catalog_without_end_fails_to_download(viewer, tmp_path):
    (tmp_path / "t.swc").write_text(TREE)
    v = viewer("-i", "/dev/zero", "t.swc")
    v.wait_window()
    v.wait_stderr("error: the image catalog could not be downloaded\n")
    assert v.proc.poll() is None


def test_scripts_load_no_precompiled_chunks_and_no_more_memory_than_their_budget(viewer, tmp_path):
    (tmp_path / "t.swc").write_text(TREE)
    (tmp_path / "grow.lua").write_text("""local t = {}
return {node = function(n) for i = 1, 1e9 do t[#t + 1] = string.rep('x', 1 << 16, i) end end,
        link = function(l) return 1, 'grey' end}
""")
    (tmp_path / "s.lua").write_text("""
local out = io.open("out.txt", "w")
local function say(...) out:write(table.concat({...}, " "), "\\n") end
say(tostring(load(string.dump(function() end))))
say(tostring(pcall(function() local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1 << 16, i) end end)))
for _, m in ipairs{"grow.lua"} do
  local ok, e = pcall(tulk.mode, "script:" .. m)
  say(m, tostring(ok), tostring(e))
end
tulk.mode("result")
tulk.screenshot("shot.png")
out:close()
tulk.auto_close()
""")
    v = viewer("-s", "s.lua", "t.swc", TULK_LUA_MEMORY="64")
    assert v.wait(60) == 0, v.stderr()
    lines = (tmp_path / "out.txt").read_text().splitlines()
    assert lines[:2] == ["nil", "false"]
    assert lines[2] == "grow.lua false not enough memory"
    assert "error: mode script: not enough memory\n" in v.stderr()


def test_tables_with_metamethods_are_read_as_they_are(viewer, tmp_path):
    """The viewer reads a script's tables without their metamethods, whose
    errors would jump over the viewer's own frames."""
    (tmp_path / "t.swc").write_text(TREE)
    (tmp_path / "s.lua").write_text("""
local trap = {__index = function() error("trap") end}
local out = io.open("out.txt", "w")
out:write(tostring(pcall(tulk.camera, setmetatable({center = {1, 2, 3}}, trap))), "\\n")
out:write(tostring(pcall(tulk.screenshot, "shot.png", setmetatable({"x"}, trap))), "\\n")
out:write(select(2, pcall(tulk.screenshot, "no.png", setmetatable({"x", move_to = function() error("moved") end}, trap))), "\\n")
out:close()
tulk.auto_close()
""")
    v = viewer("-s", "s.lua", "t.swc")
    assert v.wait(60) == 0, v.stderr()
    # move_to is called protected: its error is the call's message.
    assert (tmp_path / "out.txt").read_text().splitlines() == ["true", "true", "s.lua:6: moved"]
    assert (tmp_path / "shot.png").exists() and not (tmp_path / "no.png").exists()


def test_a_long_script_text_leaves_the_window_working(viewer, tmp_path):
    (tmp_path / "t.swc").write_text(TREE)
    (tmp_path / "s.lua").write_text("return string.rep('line of text\\n', 200000)\n")
    v = viewer("-s", "s.lua", "t.swc")
    window = v.wait_window()
    deadline = time.monotonic() + 20
    while len(v.windows(".*")) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    boxes = [w for w in v.windows(".*") if w != window]
    assert boxes, v.stderr()
    v.key(boxes[0], "Escape")
    deadline = time.monotonic() + 10
    while len(v.windows(".*")) > 1 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert v.windows(".*") == [window]
    v.key(window, "ctrl+w")
    assert v.wait(20) == 0, v.stderr()
