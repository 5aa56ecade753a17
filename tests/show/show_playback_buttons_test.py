"""tulk-show -p's playback buttons clicked with xdotool on an X server of
its own: next, first, the frame entry with Enter and with the jump button,
a refused frame, next by one user, and locate. After each step a script
that only watches writes the counts of the table shown and a screenshot;
at the end it seeks every frame itself for reference pictures, so each
step's picture is compared with the one of the frame it should show."""

import os
import subprocess
import time

from canvas_image import read
from conftest import BUILD_DIR, xdotool

# Waits for look<n>.go, answers with look<n>.txt (counts) and look<n>.png;
# on refs.go writes ref<k>.png for every frame; ends on stop.go.
SCRIPT = """
local function exists(name)
  local f = io.open(name)
  if f then f:close() end
  return f ~= nil
end
local n = 0
while true do
  if exists("look" .. n .. ".go") then
    local s = tulk.stats()
    tulk.screenshot("look" .. n .. ".png")
    local f = io.open("look" .. n .. ".tmp", "w")
    f:write(string.format("%d %d %d %d\\n", s.nodes, s.nodes_raw, s.terms, s.loops))
    f:close()
    os.rename("look" .. n .. ".tmp", "look" .. n .. ".txt")
    n = n + 1
  elseif exists("refs.go") then
    os.remove("refs.go")
    for k = 0, #tulk.commit_infos() do
      tulk.seek(k)
      tulk.screenshot("ref" .. k .. ".png")
    end
    local f = io.open("refs.txt", "w")
    f:write("done\\n")
    f:close()
  elseif exists("stop.go") then
    return
  else
    os.execute("sleep 0.1")
  end
end
"""

# nodes, unexamined, terminals, loops of each frame of make-playback-repo's
# history: a chain, a root, a branch, examined marks, two removals.
COUNTS = ["0 0 0 0", "3 3 2 0", "3 3 2 0", "4 4 3 0", "4 1 3 0", "4 1 3 0", "4 1 3 0"]


def wait_file(path, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if path.exists():
            return
        time.sleep(0.1)
    raise AssertionError(f"no {path.name}")


class Panel:
    """The viewer's playback widgets, placed as Adwaita lays out the side
    panel: from the canvas's top right corner, which moves left when the
    commit text widens the panel, or from the window's right edge."""

    # (from the canvas's right or the window's, x, y below the canvas's top)
    PLACES = {"users": ("canvas", 60, 303), "next": ("window", -36, 303), "first": ("canvas", 30, 341),
              "entry": ("canvas", 70, 341), "jump": ("window", -36, 341), "locate": ("window", -36, 379)}

    def __init__(self, v, tmp_path):
        self.v, self.tmp = v, tmp_path
        self.window = v.wait_window()
        v.wait_stderr("on paint")
        self.looks = 0
        self.finished = v.stderr().count("frame change finished")

    def layout(self, seconds=20):
        """Once the side panel is drawn: the canvas's right and top and the
        window's width."""
        deadline = time.monotonic() + seconds
        path = self.tmp / "window.png"
        while True:
            subprocess.run(["import", "-window", self.window, str(path)], check=True, timeout=30)
            im = read(path)
            _, top, right, _ = im.canvas()
            if right < im.w - 100:
                return right, top, im.w
            assert time.monotonic() < deadline, "the window is not drawn"
            time.sleep(0.3)

    def click(self, what):
        right, top, width = self.layout()
        edge, dx, dy = self.PLACES[what]
        x = (right if edge == "canvas" else width) + dx
        xdotool("mousemove", "--window", self.window, str(x), str(top + dy))
        time.sleep(0.2)
        xdotool("click", "1")
        time.sleep(0.3)

    def type_frame(self, text):
        self.click("entry")
        xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
        xdotool("type", text)

    def frame_changed(self):
        """Waits for the next frame job's end."""
        self.finished += 1
        deadline = time.monotonic() + 30
        while self.v.stderr().count("frame change finished") < self.finished:
            assert time.monotonic() < deadline, self.v.stderr()[-2000:]
            time.sleep(0.1)
        time.sleep(0.3)

    def look(self):
        """Counts and picture of the frame shown, through the script."""
        n = self.looks
        self.looks += 1
        (self.tmp / f"look{n}.go").write_text("")
        wait_file(self.tmp / f"look{n}.txt")
        return (self.tmp / f"look{n}.txt").read_text().strip(), read(self.tmp / f"look{n}.png").raw


def test_buttons_step_and_jump_and_the_frame_follows(viewer, tmp_path):
    repo = tmp_path / "p.repo"
    subprocess.run([os.path.join(BUILD_DIR, "tests", "make-playback-repo"), str(repo)], check=True)
    (tmp_path / "watch.lua").write_text(SCRIPT)
    v = viewer("-s", "watch.lua", "-p", "p.repo", TULK_DEBUG="1")
    p = Panel(v, tmp_path)
    shown = [("start", 0, p.look())]

    def step(name, frame, action):
        action()
        p.frame_changed()
        shown.append((name, frame, p.look()))

    step("next", 1, lambda: p.click("next"))
    step("next again", 2, lambda: p.click("next"))
    step("first", 0, lambda: p.click("first"))
    step("entry and Enter", 4, lambda: (p.type_frame("4"), xdotool("key", "Return")))
    step("entry and jump", 2, lambda: (p.type_frame("2"), p.click("jump")))

    # Beyond the last commit: a warning box, the frame stays.
    windows = len(xdotool("search", "--all", "--onlyvisible", "--pid", str(v.proc.pid), "--name", ".*").split())
    p.type_frame("9")
    p.click("jump")
    deadline = time.monotonic() + 20
    while len(xdotool("search", "--all", "--onlyvisible", "--pid", str(v.proc.pid), "--name", ".*").split()) <= windows:
        assert time.monotonic() < deadline, "no warning box"
        time.sleep(0.2)
    xdotool("key", "Escape")
    time.sleep(0.5)
    shown.append(("refused 9", 2, p.look()))

    # Next by one user: from frame 2, bob's next commit is commit 3.
    p.click("users")
    xdotool("key", "Down", "Down", "Return")
    time.sleep(0.5)
    step("next by bob", 4, lambda: p.click("next"))

    step("entry 3", 3, lambda: (p.type_frame("3"), xdotool("key", "Return")))

    # The script's own pictures of every frame, in the same view.
    (tmp_path / "refs.go").write_text("")
    wait_file(tmp_path / "refs.txt", 90)
    refs = [read(tmp_path / f"ref{k}.png").raw for k in range(len(COUNTS))]
    assert len(set(refs[:5])) == 5  # the frames stepped through look different
    for name, frame, (counts, raw) in shown:
        assert counts == COUNTS[frame], name
        assert raw == refs[frame], name

    # Locate at frame 3: the camera moves to commit 2's branch; the table
    # stays.
    step("entry 3 again", 3, lambda: (p.type_frame("3"), xdotool("key", "Return")))
    p.click("locate")
    time.sleep(1)
    counts, raw = p.look()
    assert counts == COUNTS[3]
    assert raw != refs[3]
    (tmp_path / "stop.go").write_text("")
    v.key(p.window, "ctrl+q")
    assert v.wait() == 0, v.stderr()[-2000:]
