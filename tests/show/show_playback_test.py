"""tulk-show -p replaying a small repository written at test time (a chain,
a root, a branch, examined marks, the root's and the branch link's
removal), driven by a Lua script: the commit list, counts at every frame,
refused seeks, and the difference pictures of the frames."""

import os
import subprocess

from canvas_image import read
from conftest import BUILD_DIR

SCRIPT = """
local f = io.open("out.txt", "w")
local infos = tulk.commit_infos()
for _, c in ipairs(infos) do
  f:write(string.format("commit %d %s %d %s", c.id, c.who, c.nid0, c.type))
  for _, p in ipairs(c.props_mod) do f:write(string.format(" %d:%s:%s:%d", p.node, p.key, tostring(p.val), p.chg)) end
  f:write("\\n")
end
for n = 0, #infos do
  tulk.seek(n)
  local s = tulk.stats()
  f:write(string.format("frame %d %d %d %d %d\\n", n, s.nodes, s.nodes_raw, s.terms, s.loops))
  tulk.screenshot("f" .. n .. ".png")
end
for _, v in ipairs{#infos + 1, -1, 2.5} do
  local ok, e = pcall(tulk.seek, v)
  f:write("seek ", tostring(v), " ", tostring(e), "\\n")
end
tulk.seek(3)
tulk.screenshot("f3b.png")
f:close()
tulk.auto_close()
"""


def colours(img):
    """How many pixels are mostly green, red and grey."""
    g = r = grey = 0
    for i in range(0, len(img.raw), 3):
        R, G, B = img.raw[i], img.raw[i + 1], img.raw[i + 2]
        if G > 100 and R < 60 and B < 60:
            g += 1
        elif R > 100 and G < 60 and B < 60:
            r += 1
        elif R > 60 and abs(R - G) < 20 and abs(G - B) < 20:
            grey += 1
    return g, r, grey


def test_playback_by_script(viewer, tmp_path):
    repo = tmp_path / "p.repo"
    subprocess.run([os.path.join(BUILD_DIR, "tests", "make-playback-repo"), str(repo)], check=True)
    os.remove(str(repo) + "-lock")
    before = repo.read_bytes()
    (tmp_path / "s.lua").write_text(SCRIPT)
    v = viewer("-s", "s.lua", "-p", "p.repo")
    assert v.wait(90) == 0, v.stderr()
    lines = (tmp_path / "out.txt").read_text().splitlines()
    assert lines[:6] == [
        "commit 0 ann 1 add_edge_",
        "commit 1 bob 4 add_prop_ 1:root::1",
        "commit 2 ann 4 add_edge_",
        "commit 3 bob 5 proofread_",
        "commit 4 ann 5 del_patch_ 1:root:nil:-1",
        "commit 5 ann 5 del_patch_",
    ]
    # nodes, unexamined, terminals, loops
    assert lines[6:13] == [
        "frame 0 0 0 0 0", "frame 1 3 3 2 0", "frame 2 3 3 2 0", "frame 3 4 4 3 0",
        "frame 4 4 1 3 0", "frame 5 4 1 3 0", "frame 6 4 1 3 0",
    ]
    assert lines[13:] == [
        "seek 7 bad argument #1 to '?' (out of range)",
        "seek -1 bad argument #1 to '?' (out of range)",
        "seek 2.5 bad argument #1 to '?' (is not an integer)",
    ]
    shots = {n: read(tmp_path / f"f{n}.png") for n in (0, 1, 2, 3, 6)}
    assert colours(shots[0]) == (0, 0, 0)
    g1, r1, grey1 = colours(shots[1])
    assert g1 > 50 and r1 == 0 and grey1 == 0
    g3, r3, grey3 = colours(shots[3])
    assert g3 > 20 and grey3 > 50 and r3 == 0
    g6, r6, _ = colours(shots[6])
    assert r6 > 20 and g6 == 0
    assert shots[2].raw != shots[3].raw
    assert (tmp_path / "f3.png").read_bytes() == (tmp_path / "f3b.png").read_bytes()
    # Read-only: the repository file is as it was.
    assert repo.read_bytes() == before
