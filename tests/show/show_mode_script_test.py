"""tulk-show's "script" display mode chosen by a script's mode call: red
markers and grey links from a mode file, size 0 hiding markers, each bad
mode file's message through pcall, and when the file is read again."""

import subprocess

SWC = "1 2 0 0 0 1 -1\n2 2 20 0 20 1 1\n3 2 20 0 0 1 2\n"
GOOD = """local f = io.open("loads.txt", "a"); f:write("load\\n"); f:close()
return {node = function(n) return 3, "red" end, link = function(l) return 1, "#808080" end}
"""
BAD = {
    "two.lua": ("return {}, {}", "wrong number of returned values"),
    "size.lua": ("return {node = function(n) return 2.5, 'red' end, link = function(l) return 1, 'red' end}",
                 "returned size is not an integer"),
    "number.lua": ("return {node = function(n) return 1, 5 end, link = function(l) return 1, 'red' end}",
                   "failed to parse returned color"),
    "nocolour.lua": ("return {node = function(n) return 1 end, link = function(l) return 1, 'red' end}",
                     "returned color is not a string"),
    "nolink.lua": ("return {node = function(n) return 1, 'red' end}", "ret.link is not a function"),
    "diff.lua": ("return {node = function(n) return 1, 'red' end, link = function(l) return 1, 'red' end, diff = 'x'}",
                 "ret.diff is not a boolean"),
}


def count(path, fx):
    out = subprocess.run(["convert", str(path), "-fx", fx, "-format", "%[fx:mean*w*h]", "info:"],
                         capture_output=True, check=True, text=True).stdout
    return float(out)


RED = "r>0.5&&g<0.2&&b<0.2?1:0"
GREY = "r>0.4&&abs(r-g)<0.05&&abs(g-b)<0.05?1:0"


def test_mode_scripts(viewer, tmp_path):
    (tmp_path / "t.swc").write_text(SWC)
    (tmp_path / "mode.lua").write_text(GOOD)
    (tmp_path / "hide.lua").write_text(
        "return {node = function(n) return 0, 'red' end, link = function(l) return 1, '#808080' end}")
    for name, (text, _) in BAD.items():
        (tmp_path / name).write_text(text)
    bad = ", ".join(f'"{n}"' for n in [*BAD, "missing.lua"])
    (tmp_path / "s.lua").write_text(f"""
local f = io.open("out.txt", "w")
tulk.mode("script:mode.lua")
tulk.screenshot("on.png")
tulk.mode("result")
tulk.mode("script")
f:write("loads after switching back: ", #io.open("loads.txt"):read("a"), "\\n")
tulk.mode("script:mode.lua")
for _, b in ipairs{{{bad}}} do
  local ok, e = pcall(tulk.mode, "script:" .. b)
  f:write(b, " ", tostring(e), "\\n")
  tulk.mode("result")
end
tulk.mode("script:hide.lua")
tulk.screenshot("hidden.png")
f:close()
tulk.auto_close()
""")
    v = viewer("-s", "s.lua", "t.swc")
    assert v.wait(90) == 0, v.stderr()
    lines = (tmp_path / "out.txt").read_text().splitlines()
    assert lines[0] == "loads after switching back: 5"  # one "load\n"
    assert lines[1:] == [f"{n} {m}" for n, (_, m) in BAD.items()] + ["missing.lua lua_error 6"]
    assert (tmp_path / "loads.txt").read_text() == "load\nload\n"
    assert count(tmp_path / "on.png", RED) > 10
    assert count(tmp_path / "on.png", GREY) > 100
    assert count(tmp_path / "hidden.png", RED) == 0
    assert count(tmp_path / "hidden.png", GREY) > 100
