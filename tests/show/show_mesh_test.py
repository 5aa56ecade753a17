"""tulk-show's meshes: a script adds a red triangle and removes it, the
command line's mesh is drawn grey, and the script's refusals."""

import subprocess

# A triangle in the plane y = 0, facing the camera's start direction.
TRI = "v 0 0 0\nv 20 0 0\nv 0 0 20\nvn 0 -1 0\nvn 0 -1 0\nvn 0 -1 0\nf 1 2 3\n"
SWC = "1 2 0 0 0 1 -1\n2 2 20 0 20 1 1\n"


def count(path, fx):
    out = subprocess.run(["convert", str(path), "-fx", fx, "-format", "%[fx:mean*w*h]", "info:"],
                         capture_output=True, check=True, text=True).stdout
    return float(out)


RED = "r>0.5&&g<0.2&&b<0.2?1:0"
GREY = "r>0.2&&abs(r-g)<0.05&&abs(g-b)<0.05?1:0"


def test_script_mesh_and_refusals(viewer, tmp_path):
    (tmp_path / "tri.obj").write_text(TRI)
    (tmp_path / "crlf.obj").write_bytes(b"v 0 0 0\r\nv 1 0 0\r\n")
    (tmp_path / "vt.obj").write_text("vt 0 0\n")
    (tmp_path / "nonormal.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    (tmp_path / "two.obj").write_text("v 0 0\n")
    (tmp_path / "t.swc").write_text(SWC)
    (tmp_path / "s.lua").write_text("""
local f = io.open("out.txt", "w")
tulk.mesh()
tulk.mesh("tri.obj", "red")
tulk.screenshot("on.png")
tulk.mesh()
tulk.screenshot("off.png")
for _, a in ipairs{{"crlf.obj", "red"}, {"vt.obj", "red"}, {"nonormal.obj", "red"}, {"two.obj", "red"},
                   {"nope.obj", "red"}, {"tri.obj", "notacolour"}, {"tri.obj"}} do
  local ok, e = pcall(tulk.mesh, table.unpack(a))
  f:write(tostring(e), "\\n")
end
f:close()
tulk.auto_close()
""")
    v = viewer("-s", "s.lua", "t.swc")
    assert v.wait(60) == 0, v.stderr()
    assert (tmp_path / "out.txt").read_text().splitlines() == [
        "Wrong number of coords: ", "Unknown line: ", "Missing normal: ", "Wrong number of coords: ",
        "Failed to open", "bad argument #2 to '?' (color cannot be parsed)", "wrong number of arguments",
    ]
    assert count(tmp_path / "on.png", RED) > 1000
    assert count(tmp_path / "off.png", RED) == 0


def test_command_line_mesh_is_grey(viewer, tmp_path):
    (tmp_path / "tri.obj").write_text(TRI)
    (tmp_path / "t.swc").write_text(SWC)
    (tmp_path / "s.lua").write_text('tulk.screenshot("m.png")\ntulk.auto_close()\n')
    v = viewer("-m", "tri.obj", "-s", "s.lua", "t.swc")
    assert v.wait(60) == 0, v.stderr()
    assert count(tmp_path / "m.png", GREY) > 1000


def test_failed_command_line_mesh_is_reported(viewer, tmp_path):
    (tmp_path / "bad.obj").write_text("vt 0 0\n")
    (tmp_path / "t.swc").write_text(SWC)
    v = viewer("-m", "bad.obj", "t.swc")
    v.wait_stderr("error: bad.obj: Unknown line: ")
    v.wait_window("Failed to load data|Tulk")
