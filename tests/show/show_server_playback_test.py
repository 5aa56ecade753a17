"""tulk-show -p end to end: two users commit to a real tulk-vovoro over TLS
(a chain, a "root", a branch, examined marks, a loop-closing chain, the
root's removal; make-server-repo), the server stops, and its repository
file is played back by a script: the commit list as the server answered,
counts at every frame, refused seeks and the difference pictures. The
project's tulk-export --raw archive plays the same."""

import os
import subprocess

import pytest

from canvas_image import View, green, grey, read, yellow
from conftest import BUILD_DIR

# Writes <P>-out.txt and <P>-f<n>.png for frames 0 ... N, then <P>-f3b.png:
# frame 3 reached backwards from frame 6.
SCRIPT = """
local P = ...
local f = io.open(P .. "-out.txt", "w")
local infos = tulk.commit_infos()
for _, c in ipairs(infos) do
  f:write(string.format("commit %d %s %d %s %d", c.id, c.who, c.nid0, c.type, c.when))
  for _, p in ipairs(c.props_mod) do f:write(string.format(" %d:%s:%s:%d", p.node, p.key, tostring(p.val), p.chg)) end
  f:write("\\n")
end
for n = 0, #infos do
  tulk.seek(n)
  local s = tulk.stats()
  f:write(string.format("frame %d %d %d %d %d\\n", n, s.nodes, s.nodes_raw, s.terms, s.loops))
  tulk.screenshot(P .. "-f" .. n .. ".png")
end
for _, v in ipairs{#infos + 1, -1, 2.5} do
  local ok, e = pcall(tulk.seek, v)
  f:write("seek ", tostring(v), " ", tostring(e), "\\n")
end
tulk.seek(3)
tulk.screenshot(P .. "-f3b.png")
f:close()
tulk.auto_close()
"""

# Node positions: the chain 1-2-3 along x, the branch 4 on 2, the loop's 5.
ROOT, JUNCTION = (0, 0, 0), (10, 0, 0)
LO, HI = (0, 0, 0), (20, 0, 10)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """The server's repository file, the raw export and the replies."""
    d = tmp_path_factory.mktemp("server")
    p = subprocess.run([os.path.join(BUILD_DIR, "tests", "make-server-repo"), str(d)], capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    replies = (d / "replies.txt").read_text().split("\n")
    start, end = int(replies[0].split()[1]), int(replies[7].split()[1])
    commits = [line.split()[1:] for line in replies[1:7]]
    return d, start, end, commits


def play(viewer, tmp_path, repo, name):
    """Plays repo with the script; its output lines and screenshots."""
    (tmp_path / "s.lua").write_text(f"local function main(...)\n{SCRIPT}\nend\nmain({name!r})\n")
    v = viewer("-s", "s.lua", "-p", str(repo))
    assert v.wait(120) == 0, v.stderr()
    lines = (tmp_path / f"{name}-out.txt").read_text().splitlines()
    shots = {n: read(tmp_path / f"{name}-f{n}.png") for n in (0, 1, 2, 3, 5, 6, "3b")}
    return lines, shots


def count(img, test, box=None):
    return len(img.pixels(box or (0, 0, img.w, img.h), test))


def near_pixels(img, p, radius, test):
    view = View((0, 0, img.w, img.h), LO, HI)
    x, y = view.project(p)
    box = (max(0, int(x - radius)), max(0, int(y - radius)), min(img.w, int(x + radius) + 1),
           min(img.h, int(y + radius) + 1))
    return count(img, test, box)


def black(p):
    return max(p) < 30


def test_two_users_on_a_real_server_play_back(viewer, tmp_path, made):
    d, start, end, commits = made
    repo = tmp_path / "brain.repo"
    repo.write_bytes((d / "server.repo").read_bytes())
    before = repo.read_bytes()
    lines, shots = play(viewer, tmp_path, repo, "srv")

    # The commit list: authors, kinds and first node ids as the server
    # answered them, times ascending within the run, the root's changes.
    kinds = ["add_edge_", "add_prop_", "add_edge_", "proofread_", "add_edge_", "del_patch_"]
    props = [[], ["1:root::1"], [], [], [], ["1:root:nil:-1"]]
    times = []
    for i, line in enumerate(lines[:6]):
        cid, who, nid0, kind, when, *mods = line.split()[1:]
        assert [cid, who, nid0] == commits[i], line
        assert (int(cid), kind, mods) == (i, kinds[i], props[i]), line
        times.append(int(when))
    assert [c[1] for c in commits] == ["ann", "bob"] * 3
    # Nodes are numbered from 1; a commit adding none answers the next free id.
    assert [c[2] for c in commits] == ["1", "4", "4", "5", "5", "6"]
    assert start <= times[0] and times == sorted(set(times)) and times[-1] <= end

    # nodes, unexamined, terminals, loops
    assert lines[6:13] == [
        "frame 0 0 0 0 0", "frame 1 3 3 2 0", "frame 2 3 3 2 0", "frame 3 4 4 3 0",
        "frame 4 4 1 3 0", "frame 5 5 2 1 1", "frame 6 5 2 1 0",
    ]
    assert lines[13:] == [
        "seek 7 bad argument #1 to '?' (out of range)",
        "seek -1 bad argument #1 to '?' (out of range)",
        "seek 2.5 bad argument #1 to '?' (is not an integer)",
    ]

    # Difference pictures: added green, unchanged grey, changed yellow.
    f0, f1, f2, f3, f6 = shots[0], shots[1], shots[2], shots[3], shots[6]
    assert count(f0, black) == f0.w * f0.h
    assert count(f1, green) > 200 and count(f1, grey) == 0 and count(f1, yellow) == 0
    assert count(f3, green) > 100 and count(f3, grey) > 200 and count(f3, yellow) == 0
    assert count(f6, green) == 0 and count(f6, grey) > 200
    # A changed node's marker is 2 pixels wide: the root's new annotation in
    # frame 2, its removal in frame 6.
    for f in (f2, f6):
        assert near_pixels(f, ROOT, 6, yellow) >= 2 and count(f, yellow) == near_pixels(f, ROOT, 6, yellow)
    assert f2.raw != f3.raw

    # Frame 3 again after frame 6: the same picture but where links meet.
    again = shots["3b"]
    differing = [(x, y) for y in range(f3.h) for x in range(f3.w) if f3.px(x, y) != again.px(x, y)]
    view = View((0, 0, f3.w, f3.h), LO, HI)
    jx, jy = view.project(JUNCTION)
    assert all(abs(x - jx) <= 12 and abs(y - jy) <= 12 for x, y in differing), differing[:10]

    # Read-only, opened without a lock file beside it: the file is as it was.
    assert repo.read_bytes() == before


def test_raw_export_plays_the_same(viewer, tmp_path, made):
    d = made[0]
    srv_lines, srv_shots = play(viewer, tmp_path, d / "server.repo", "srv")
    raw_lines, raw_shots = play(viewer, tmp_path, d / "export.repo", "raw")
    assert raw_lines == srv_lines
    assert raw_shots[3].raw == srv_shots[3].raw
