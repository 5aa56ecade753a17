"""tulk-proofread's canvas on a display of its own, after the seed and its
block have arrived from a real tulk-vovoro: what it paints, judged from
screenshots of the screen (nothing in the program helps), and what its
clicks, drags and wheel do, read from its "tgt_pos" debug lines.

The checks project the generated reconstruction (the demo's SWC, in world
units) with the canvas's view: orthographic, 2z world units across the
canvas, looking along +z with world +y pointing down the screen, the
current point at the centre; z starts at 2/3 of two cubes' extent."""
import re
import time

import pytest

from conftest import SUFFIX, proofread
import desktop
from canvas_shots import Shot, View, canvas_rect, changed, cube_size, fit, grey, read_swc, seg_dist, segments, share

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")

SEEDED = "]: Download takes: "


def start_zoom(demo):
    """2/3 of two cubes' extent, held between 64 voxels and three cubes'
    extent (unit voxels)."""
    return min(max(2 / 3 * 2 * cube_size(demo), 64), 3 * cube_size(demo))


def drawing(run, tmp_path, name, rect):
    """The pixels the reconstruction covers now: those D takes away."""
    full = shoot(run, tmp_path, name)
    run.keys("d")
    data = shoot(run, tmp_path, name + "-data")
    run.keys("d")
    return full, changed(full, data, rect)


def tgt_lines(err):
    return re.findall(r"\]: tgt_pos: (\d+):(\d+)$", err, re.M)


@pytest.fixture
def seeded(tmp_path, serve, request):
    """The program logged in as root, its seed drawn and its block shown."""
    served = serve()
    env = {"SSL_CERT_FILE": served.ca_file, "TULK_DEBUG": getattr(request, "param", "1")}
    with proofread(tmp_path, "-c", served.config(), served.repo, env=env, watchdog=150) as run:
        run.main = run.wait_window(f"root@127.0.0.1:{served.port}/demo" + SUFFIX)
        run.wait_stderr(SEEDED, timeout=40)
        run.wait_stderr("]: update tex ")
        time.sleep(1)  # the frames after the texture
        yield run


def shoot(run, tmp_path, name):
    time.sleep(0.6)
    return Shot(run.screenshot(tmp_path / f"{name}.png"))


def test_the_image_and_the_reconstruction_show_and_d_keeps_only_the_image(tmp_path, seeded, demo_project):
    run = seeded
    full = shoot(run, tmp_path, "full")
    rect = canvas_rect(full)
    colours = {full.px(x, y) for y in range(rect[1], rect[3], 3) for x in range(rect[0], rect[2], 3)}
    assert len(colours) > 20, (rect, len(colours))
    reds = [c for c in colours if c[0] > 150 and c[1] < 80 and c[2] < 80]
    greys = [c for c in colours if 20 < c[0] == c[1] == c[2] < 200]
    oranges = [c for c in colours if c[0] > 200 and 100 < c[1] < 190 and c[2] < 80]  # open ends
    assert reds and greys and oranges, (len(reds), len(greys), len(oranges))

    run.keys("d")
    data = shoot(run, tmp_path, "data-only")
    went = changed(full, data, rect)
    assert len(went) > 200, len(went)
    nodes = read_swc(demo_project.swc)
    share, centre, view = fit(went, nodes, rect, start_zoom(demo_project))
    assert share > 0.9, (share, centre)
    # Tree and tubes coincide: the image is brighter where the drawing went.
    went_set = set(went)
    x0, y0, x1, y1 = rect
    away = [grey(data.px(x, y)) for y in range(y0, y1, 4) for x in range(x0, x1, 4) if (x, y) not in went_set]
    under = [grey(data.px(x, y)) for x, y in went]
    assert sum(under) / len(under) > 2 * sum(away) / len(away)

    run.keys("d")
    again = shoot(run, tmp_path, "again")
    assert len(changed(full, again, rect)) < len(went) / 20


def test_a_click_on_a_node_targets_it_and_on_the_image_a_free_point(tmp_path, seeded, demo_project):
    run = seeded
    nodes = read_swc(demo_project.swc)
    rect = canvas_rect(shoot(run, tmp_path, "first"))
    full, went = drawing(run, tmp_path, "before", rect)
    _, centre, view = fit(went, nodes, rect, start_zoom(demo_project))
    x0, y0, x1, y1 = rect
    inside = [(n, view(x, y)) for n, (x, y, _, _) in nodes.items()
              if x0 + 40 < view(x, y)[0] < x1 - 40 and y0 + 40 < view(x, y)[1] < y1 - 40]
    far = [(n, p) for n, p in inside if abs(p[0] - view.cx) + abs(p[1] - view.cy) > 80]
    assert far, inside
    clicked, (cx, cy) = far[len(far) // 2]
    before = len(tgt_lines(run.stderr()))
    run.click(round(cx), round(cy))
    run.wait_stderr("]: tgt_pos: ")
    deadline = time.monotonic() + 10
    while len(tgt_lines(run.stderr())) == before and time.monotonic() < deadline:
        time.sleep(0.05)
    node, node2 = tgt_lines(run.stderr())[-1]
    assert int(node) != 0, run.stderr()
    # Going there puts the picked node at the centre: it is the clicked one
    # or lies within a few pixels of it.
    run.keys("g")
    run.wait_stderr(f"]: cur_pos: {node}:{node2}")
    _, went2 = drawing(run, tmp_path, "there", rect)
    _, there, view2 = fit(went2, nodes, rect, start_zoom(demo_project))
    tx, ty = view(*nodes[there][:2])
    assert abs(tx - cx) <= 6 and abs(ty - cy) <= 6, (clicked, there)

    # A click on the image away from the drawing picks a bare point.
    data = Shot(tmp_path / "there-data.png")
    segs = [(view2(*a), view2(*b)) for a, b in segments(nodes)]
    spot = next((x, y) for y in range(y0 + 20, y1 - 20, 7) for x in range(x0 + 20, x1 - 20, 7)
                if grey(data.px(x, y)) > 3 and all(seg_dist(x, y, a, b) > 30 for a, b in segs))
    count = len(tgt_lines(run.stderr()))
    run.click(*spot)
    deadline = time.monotonic() + 10
    while len(tgt_lines(run.stderr())) == count and time.monotonic() < deadline:
        time.sleep(0.05)
    assert tgt_lines(run.stderr())[count:] == [("0", "0")], run.stderr()[-2000:]


def test_alt_drag_rings_nodes_and_an_alt_click_takes_them_away(tmp_path, seeded, demo_project):
    run = seeded
    nodes = read_swc(demo_project.swc)
    rect = canvas_rect(shoot(run, tmp_path, "first"))
    before, went = drawing(run, tmp_path, "before", rect)
    _, centre, view = fit(went, nodes, rect, start_zoom(demo_project))
    # A small box around the current node and its neighbours on the screen.
    cx, cy = round(view.cx), round(view.cy)
    box = (cx - 25, cy - 25, cx + 25, cy + 25)
    run.xdotool("mousemove", "--sync", box[0], box[1])
    run.xdotool("keydown", "alt")
    run.xdotool("mousedown", "1")
    for k in range(1, 6):
        run.xdotool("mousemove", "--sync", box[0] + k * 10, box[1] + k * 10)
    run.xdotool("mouseup", "1")
    run.xdotool("keyup", "alt")
    ringed = shoot(run, tmp_path, "ringed")
    rings = changed(before, ringed, rect)
    assert len(rings) > 20, len(rings)
    # The rings are drawn on nodes inside the box.
    inside = [view(x, y) for x, y, _, _ in nodes.values()
              if box[0] <= view(x, y)[0] <= box[2] and box[1] <= view(x, y)[1] <= box[3]]
    assert inside
    near = sum(1 for x, y in rings if box[0] - 8 <= x <= box[2] + 8 and box[1] - 8 <= y <= box[3] + 8)
    # Most of the change: on a loaded machine a late frame (a block's
    # refinement) may also move a few pixels elsewhere.
    assert near > 0.8 * len(rings), (near, len(rings))

    run.xdotool("mousemove", "--sync", cx + 100, cy + 60)
    run.xdotool("keydown", "alt")
    run.xdotool("click", "1")
    run.xdotool("keyup", "alt")
    cleared = shoot(run, tmp_path, "cleared")
    assert len(changed(before, cleared, rect)) < len(rings) / 5


def test_the_wheel_zooms_by_0_96_a_notch_up_to_three_cubes(tmp_path, seeded, demo_project):
    run = seeded
    nodes = read_swc(demo_project.swc)
    rect = canvas_rect(shoot(run, tmp_path, "first"))
    _, went = drawing(run, tmp_path, "before", rect)
    zoom = start_zoom(demo_project)
    _, centre, _ = fit(went, nodes, rect, zoom)
    at = nodes[centre][:2]
    run.xdotool("mousemove", "--sync", (rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2)
    run.xdotool("click", "5")
    _, went = drawing(run, tmp_path, "out1", rect)
    fits = {k: share(went, nodes, View(rect, zoom / 0.96 ** k, at), tolerance=3) for k in (0, 1, 2)}
    assert fits[1] > 0.9 and fits[1] > max(fits[0], fits[2]), fits
    for _ in range(25):
        run.xdotool("click", "5")
    _, went = drawing(run, tmp_path, "out-max", rect)
    most = 3 * cube_size(demo_project)
    fits = {z: share(went, nodes, View(rect, z, at), tolerance=3) for z in (most * 0.96, most, most / 0.96)}
    assert fits[most] > 0.9 and fits[most] == max(fits.values()), fits


def test_v_s_shows_one_slice_and_a_drag_turns_the_view(tmp_path, seeded, demo_project):
    run = seeded
    nodes = read_swc(demo_project.swc)
    rect = canvas_rect(shoot(run, tmp_path, "first"))
    run.keys("d")
    volume = shoot(run, tmp_path, "volume")
    run.keys("v s")
    one = shoot(run, tmp_path, "slice")
    assert len(changed(volume, one, rect, threshold=15)) > 500
    run.keys("v s")
    back = shoot(run, tmp_path, "volume-again")
    assert len(changed(volume, back, rect, threshold=15)) < 50
    run.keys("d")

    _, went = drawing(run, tmp_path, "before", rect)
    _, centre, view = fit(went, nodes, rect, start_zoom(demo_project))
    cx, cy = round(view.cx), round(view.cy)
    run.xdotool("mousemove", "--sync", cx - 100, cy)
    run.xdotool("mousedown", "1")
    for k in range(1, 11):
        run.xdotool("mousemove", "--sync", cx - 100 + k * 15, cy + k * 5)
    run.xdotool("mouseup", "1")
    _, turned = drawing(run, tmp_path, "turned", rect)
    assert share(turned, nodes, view) < 0.6


@pytest.mark.parametrize("seeded, lines", [("net,FPS", True), ("fps2", False)], indirect=["seeded"])
def test_fps_prints_the_frame_rate_about_once_a_second(tmp_path, seeded, lines):
    run = seeded
    start = run.stderr().count("]: 1FPS ")
    time.sleep(3.5)
    count = run.stderr().count("]: 1FPS ") - start
    if lines:
        assert 2 <= count <= 5, count
    else:
        assert count == 0
