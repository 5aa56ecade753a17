"""The proofreader's commands end to end: the real tulk-proofread on a display
of its own beside a real tulk-vovoro over TLS, driven by its keys and by
clicks on its canvas; what it committed is read back from the server.

The project's close-up channel is a block of 16^3 NRRD cubes made here: dim,
with a bright tube along x at y, z = 22 .. 25 (world = voxel). The
reconstruction is the chain 1-2-3 from x = 20 to 32 on the tube; the
program's seed is node 1 or 3 (drawn by the time), which the tests read
from its debug lines.

The last tests run on a copy of the demo fill (images and a
reconstruction made by scripts/demo) where another user has left three
long edges to proofread."""
import json
import os
import re
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testutil"))
import demo_fill  # noqa: E402
import desktop  # noqa: E402

PROG = desktop.program("tulk-proofread")

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")

CATALOG = "[B]\npattern=c_<u$x>_<u$y>_<u$z>.nrrd\nsize=64 64 64\ncubesize=16 16 16\nrange=0 1\n"
CHAIN = "edge 20,24,24 26,24,24 32,24,24"


def nrrd_cube(bright):
    data = bytearray(b"\x0a" * 16 ** 3)
    if bright:
        for z in range(6, 10):
            for y in range(6, 10):
                data[16 * y + 256 * z:16 * y + 256 * z + 16] = b"\xfa" * 16
    head = ("NRRD0004\ntype: uint8\nencoding: raw\ndimension: 3\nsizes: 16 16 16\n"
            "space: right-anterior-superior\nspace directions: (1,0,0) (0,1,0) (0,0,1)\nendian: little\n\n")
    return head.encode() + bytes(data)


def write_cubes(srv):
    folder = srv.confdir / "DATA" / "demo"
    folder.mkdir(parents=True, exist_ok=True)
    for z in range(0, 64, 16):
        for y in range(0, 64, 16):
            for x in range(0, 64, 16):
                (folder / f"c_{x}_{y}_{z}.nrrd").write_bytes(nrrd_cube(y == 16 and z == 16))


def wait_for(cond, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


class Proofreader:
    """The program logged in as user, its close-up cube shown."""

    def __init__(self, tmp_path, srv, repo, user, password, ready="update tex 8", seeds=(1, 3)):
        self.srv, self.repo, self.tmp = srv, repo, tmp_path
        cfg = desktop.client_config(tmp_path / f"{user}.cfg", srv.port, user, password)
        self.run = desktop.DesktopRun(tmp_path, PROG, "-c", cfg, "demo",
                                      env={"SSL_CERT_FILE": srv.ca_file, "TULK_DEBUG": "1"}, watchdog=150)
        # The title ends in an em dash and "Tulk", which X carries as
        # compound text: the window is found by the title's start.
        self.prefix = re.escape(f"{user}@127.0.0.1:{srv.port}/demo")
        self.focus(timeout=30)
        self.run.wait_stderr(ready, timeout=30)
        time.sleep(0.5)
        self.seed = int(re.findall(r"cur_pos: (\d+):0", self.run.stderr())[-1])
        assert seeds is None or self.seed in seeds, self.seed

    def node_x(self, n):
        """The view follows the current node (a vertex here)."""
        cur = int(re.findall(r"cur_pos: (\d+):0", self.run.stderr())[-1])
        return CENTRE_X + (n - cur) * NODE_STEP

    def free_x(self):
        """On the tube, 8 units beyond the seed's end of the chain."""
        return CENTRE_X + (1 if self.seed == 3 else -1) * 54

    def find(self, prefix, timeout=20):
        """The window whose title starts so, focused."""
        deadline = time.monotonic() + timeout
        while True:
            ids = self.run.xdotool("search", "--onlyvisible", "--name", "^" + prefix, check=False).split()
            if ids:
                break
            assert self.run.alive() and time.monotonic() < deadline, f"no window {prefix}: " + self.run.stderr()[-3000:]
            time.sleep(0.1)
        self.run.xdotool("windowfocus", "--sync", ids[-1], check=False)
        time.sleep(0.2)
        return ids[-1]

    def shown(self, prefix):
        return self.run.xdotool("search", "--onlyvisible", "--name", "^" + prefix, check=False).split()

    def focus(self, timeout=20):
        self.wid = self.find(self.prefix, timeout)

    def keys(self, *k):
        self.focus()
        self.run.keys(*k)

    def click(self, x, y):
        self.focus()
        self.run.click(x, y, window=self.wid)
        time.sleep(0.5)

    def commits(self):
        return self.repo.commits()

    def wait_commits(self, n, what):
        wait_for(lambda: len(self.commits()) >= n, what + ": " + self.run.stderr()[-2000:])
        time.sleep(0.5)  # the reply handled and applied

    def settle(self):
        time.sleep(1.5)

    def close(self):
        self.run.close()


# Canvas pixels (window-relative) in the first view, which centres the
# seed: the chain's nodes lie 6 units, 40 pixels, apart on one row.
CENTRE_X, ROW_Y, NODE_STEP = 318, 315, 40


@pytest.fixture
def server(tmp_path):
    with desktop.vovoro_server(tmp_path, accounts=[("ann", 1, "ann-pw", "Ann"), ("tom", 3, "tom-pw", "Tom")],
                               projects=[("demo", 1, "Demo")], catalogs={"demo": CATALOG}) as srv:
        write_cubes(srv)
        repo = srv.project("demo")
        assert repo.commit([CHAIN]) == [1]
        yield srv, repo


def mean_gray(png, x0, x1, y):
    """Mean intensity (0 .. 1) of the strip [x0, x1) x [y - 6, y + 6]."""
    out = subprocess.run(["convert", str(png), "-crop", f"{x1 - x0}x13+{x0}+{y - 6}", "-colorspace", "Gray",
                          "-format", "%[fx:mean]", "info:"], capture_output=True, text=True, check=True)
    return float(out.stdout)


def has_bare(props, node, key):
    """A property without a value; the export writes it as "key="."""
    return (node, key) in props or (node, key + "=") in props


def kinds_after(repo, n):
    return [kind for _, kind, _ in repo.commits()[n:]]


def test_end_ends_the_open_terminal_and_again_commits_nothing(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.keys("e")
        p.wait_commits(2, "E commits")
        p.keys("e")  # ended now: nothing to commit there
        p.settle()
        p.run.screenshot(tmp_path / "ended.png")
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["add_prop_"]
    assert (p.seed, "state=end") in repo.props(tmp_path)


def test_end_as_tangle_from_the_node_state_dialog(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.keys("shift+e")
        p.find("Node State")
        p.run.type("Tangle")
        p.run.keys("Return")
        p.wait_commits(2, "End as commits")
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["add_prop_"]
    assert (p.seed, "state=Tangle") in repo.props(tmp_path)


def test_connect_then_space_commits_an_edge_linked_to_the_chain(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.click(p.free_x(), ROW_Y)
        p.run.wait_stderr("tgt_pos: ")
        p.settle()
        # Between the seed and the target, on the white block: the path.
        lo, hi = sorted((CENTRE_X, p.free_x()))
        before = mean_gray(p.run.screenshot(tmp_path / "target.png"), lo + 14, hi - 14, ROW_Y)
        p.keys("c")
        p.run.wait_stderr("gggg")
        p.settle()
        after = mean_gray(p.run.screenshot(tmp_path / "connected.png"), lo + 14, hi - 14, ROW_Y)
        assert after < before - 0.01, (before, after)
        assert len(repo.commits()) == 1  # Connect commits nothing
        p.keys("space")
        p.wait_commits(2, "Space commits")
        p.run.wait_stderr("finish_extend")
        assert "start_extend 1" in p.run.stderr()
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["add_edge_"]
    swc = repo.export_swc(tmp_path / "out.swc")
    rows = [line.split() for line in swc.splitlines() if line and not line.startswith("#")]
    assert len(rows) > 3
    # One tree: the new stretch hangs on the chain.
    assert sum(1 for r in rows if r[6] == "-1") == 1, swc


def test_x_deletes_the_stretch_up_to_a_clicked_node(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.click(p.node_x(2), ROW_Y)
        p.keys("x")
        p.wait_commits(2, "X commits")
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["del_patch_"]
    swc = repo.export_swc(tmp_path / "out.swc")
    rows = [line.split() for line in swc.splitlines() if line and not line.startswith("#")]
    # The seed's end is gone; the far end stays.
    assert 0 < len(rows) < 3, swc


def test_error_report_resolve_and_neuron_at_a_clicked_node(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        p.click(p.node_x(2), ROW_Y)
        p.keys("ctrl+e")
        p.wait_commits(2, "Ctrl+E commits")
        p.keys("ctrl+r")
        p.find("Change error state")
        p.run.keys("Down Down")  # Unconfirmed, Invalid, Fixed
        p.run.keys("Return")
        p.wait_commits(3, "Ctrl+R commits")
        p.keys("ctrl+n")
        p.wait_commits(4, "Ctrl+N commits")
    finally:
        p.close()
    assert kinds_after(repo, 1) == ["add_prop_", "chg_prop_", "add_prop_"]
    props = repo.props(tmp_path)
    assert (2, "error=fixed") in props, props
    assert has_bare(props, 2, "root"), props


def test_another_client_first_gives_the_error_box_and_the_next_command_works(tmp_path, server):
    srv, repo = server
    p = Proofreader(tmp_path, srv, repo, "ann", "ann-pw")
    try:
        repo.commit([f"prop {p.seed} state=end"])
        p.keys("e")
        p.find("Error")
        p.run.screenshot(tmp_path / "refused.png")
        assert len(repo.commits()) == 2
        p.run.keys("Return")
        wait_for(lambda: not p.shown("Error"), "the box stays")
        p.click(p.node_x(2), ROW_Y)
        p.keys("ctrl+e")
        p.wait_commits(3, "the next command commits")
    finally:
        p.close()
    assert kinds_after(repo, 2) == ["add_prop_"]
    assert (2, "error=deferred") in repo.props(tmp_path)


def test_tier_3_at_stage_2_examines_and_reports_but_does_not_edit(tmp_path):
    with desktop.vovoro_server(tmp_path, accounts=[("tom", 3, "tom-pw", "Tom")], projects=[("demo", 2, "Demo")],
                               catalogs={"demo": CATALOG}) as srv:
        write_cubes(srv)
        repo = srv.project("demo")
        repo.commit([CHAIN])
        p = Proofreader(tmp_path, srv, repo, "tom", "tom-pw")
        try:
            p.click(p.node_x(1), ROW_Y)
            p.keys("x")
            p.keys("c")
            p.settle()
            p.keys("space")
            p.settle()
            assert len(repo.commits()) == 1, "X, C and Space sent something"
            p.keys("w")
            p.wait_commits(2, "W commits")
            p.click(p.node_x(2), ROW_Y)
            p.keys("ctrl+e")
            p.wait_commits(3, "Ctrl+E commits")
        finally:
            p.close()
        assert kinds_after(repo, 1) == ["proofread_", "add_prop_"]
        assert has_bare(repo.props(tmp_path), 2, "error")


# ----- on a copy of the demo fill, three long edges left to proofread

ANN = ("ann", 1, "ann-pw", "Ann")


def swc_graph(swc):
    """{node: [neighbours]} of an exported reconstruction."""
    nbrs = {}
    for line in swc.splitlines():
        if not line or line.startswith("#"):
            continue
        f = line.split()
        node, parent = int(f[0]), int(f[6])
        nbrs.setdefault(node, [])
        if parent != -1:
            nbrs[node].append(parent)
            nbrs.setdefault(parent, []).append(node)
    return nbrs


def edges_of(nbrs):
    """Each edge once as its node chain, vertex to vertex."""
    vertices = {n for n, v in nbrs.items() if len(v) != 2}
    seen, out = set(), []
    for start in sorted(vertices):
        for nxt in nbrs[start]:
            chain = [start, nxt]
            while chain[-1] not in vertices:
                chain.append(next(n for n in nbrs[chain[-1]] if n != chain[-2]))
            key = frozenset((chain[0], chain[1], chain[-2], chain[-1]))
            if key not in seen:
                seen.add(key)
                out.append(chain)
    return out


class LeftOpen:
    """The copy's graph, its open edges and what another user marked."""

    def __init__(self, nbrs, long_edges, examined, ended):
        self.nbrs, self.long_edges, self.examined, self.ended = nbrs, long_edges, examined, ended


@pytest.fixture(scope="module")
def demo_whole_block(tmp_path_factory):
    """The demo filled with cubes of 64 x 64 x 32: the close-up block around
    any point is then the whole 128 x 128 x 32 image, so the walk is never
    cut short by a block's side (and the seed drawn decides nothing)."""
    return demo_fill.fill(tmp_path_factory, cube=(64, 64, 32)).server_dir


@pytest.fixture
def demo_left(tmp_path, demo_whole_block):
    """A copy of the demo where another admin (ann) examined every node but
    the inner ones of the three longest edges and ended every terminal."""
    with desktop.vovoro_server(tmp_path, accounts=[ANN], projects=[("demo", 1, "Demo project")],
                               filled=str(demo_whole_block)) as srv:
        ann = srv.project("demo", ANN[0], ANN[2])
        nbrs = swc_graph(ann.export_swc(tmp_path / "demo.swc"))
        # One of them ends within 6 units of the image's bottom, where the
        # walk (which keeps off its block's sides) must still go.
        long_edges = sorted(edges_of(nbrs), key=len, reverse=True)[:3]
        open_nodes = {n for chain in long_edges for n in chain[1:-1]}
        examined = [n for n in sorted(nbrs) if n not in open_nodes]
        ended = [n for n in sorted(nbrs) if len(nbrs[n]) == 1]
        ann.commit(["examine " + " ".join(map(str, examined))] + [f"prop {n} state=end" for n in ended])
        yield srv, ann, LeftOpen(nbrs, long_edges, examined, ended)


def commits_json(srv, user=ANN):
    """Every commit (tulk-test-commit-json), read as another account than
    the program's."""
    p = subprocess.run([desktop.test_program("tulk-test-commit-json"), str(srv.port), user[0], user[2], "demo"],
                       capture_output=True, text=True, timeout=60, env=dict(os.environ, SSL_CERT_FILE=srv.ca_file))
    assert p.returncode == 0, p.stderr
    return [json.loads(line) for line in p.stdout.splitlines()]


ORANGE = (255, 127, 0)  # the current node's ring and the target's cross


def current_ring(p):
    """Window pixel of the current node's mark: of the orange marks drawn,
    the one with a hollow centre (the ring, not the target's cross)."""
    shot = p.run.screenshot(p.tmp / "ring.png", window=p.wid)
    im = desktop.Image(subprocess.run(["convert", str(shot), "-depth", "8", "ppm:-"], check=True,
                                      capture_output=True, timeout=20).stdout)
    todo = {(x, y) for y in range(im.h) for x in range(im.w) if im.px(x, y) == ORANGE}
    while todo:
        seed = todo.pop()
        blob, stack = [seed], [seed]
        while stack:
            x, y = stack.pop()
            for q in ((x + dx, y + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
                if q in todo:
                    todo.remove(q)
                    blob.append(q)
                    stack.append(q)
        xs, ys = [q[0] for q in blob], [q[1] for q in blob]
        cx, cy = (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2
        if len(blob) > 20 and im.px(cx, cy) != ORANGE:
            return cx, cy
    raise AssertionError("no ring of the current node drawn")


class Stretch:
    """Where E placed the target: the edge worked on (its node chain), the
    current node and the target along it, and what the model holds then."""

    def __init__(self, edge, cur, tgt, nbrs, examined, ended):
        self.edge, self.cur, self.tgt = edge, cur, tgt
        self.nbrs, self.examined, self.ended = nbrs, examined, ended

    def chain(self):
        i, j = self.edge.index(self.cur), self.edge.index(self.tgt)
        return self.edge[i:j + 1] if i <= j else self.edge[j:i + 1][::-1]

    def terminal(self, n):
        return len(self.nbrs[n]) < 2


def last_debug(run, what):
    return [int(m[1]) for m in re.finditer(rf"{what}: (\d+):0\n", run.stderr())]


def stretch_runs(nodes, nbrs):
    """The list cut where a node is no neighbour of the one before."""
    runs = [[nodes[0]]]
    for a, b in zip(nodes, nodes[1:]):
        if b in nbrs[a]:
            runs[-1].append(b)
        else:
            runs.append([b])
    return runs


def count(run, text):
    return run.stderr().count(text)


def onto_a_long_edge(p, srv, left):
    """E offers the next stretch: a selection around the end it reaches or
    the target along the current edge. Each selection is examined with W
    (one proofread_ of its unexamined nodes, in order along their edges)
    until an E places the target. Where the walk finds nothing in the
    block (an examined end within 6 units of the block's side is not
    offered), E draws a new seed."""
    nbrs, long_edges, examined, ended = left.nbrs, left.long_edges, set(left.examined), set(left.ended)
    for _ in range(10):
        base = len(commits_json(srv))
        targets = [n for n in last_debug(p.run, "tgt_pos") if n]
        moved, seeded, shown = count(p.run, "nid_next: "), count(p.run, "random seed "), count(p.run, "model changed")
        p.keys("e")
        wait_for(lambda: count(p.run, "nid_next: ") > moved or count(p.run, "random seed ") > seeded,
                 "E does nothing: " + p.run.stderr()[-3000:])
        if count(p.run, "random seed ") > seeded:
            wait_for(lambda: count(p.run, "model changed") > shown, "nothing shown at the new seed")
            p.settle()
            continue
        p.settle()
        assert len(commits_json(srv)) == base, "E committed, though every terminal is ended"
        if [n for n in last_debug(p.run, "tgt_pos") if n] != targets:
            break
        replies = count(p.run, "commit res: ")
        p.keys("w")
        p.wait_commits(base + 1, "W on the selection")
        # The reply handled: the next command is taken.
        wait_for(lambda: count(p.run, "commit res: ") > replies, "no reply to W")
        p.settle()
        got = commits_json(srv)[base]
        assert (got["kind"], got["who"]) == ("proofread_", "root"), got
        assert not examined & set(got["nodes"]), got
        for run in stretch_runs(got["nodes"], nbrs):
            assert any(set(run) <= set(chain[1:-1]) for chain in long_edges), (run, long_edges)
            # Each stretch reaches what is examined already at one end.
            assert examined & set(nbrs[run[0]] + nbrs[run[-1]]), (run, got["nodes"])
            examined |= set(run)
    else:
        raise AssertionError("E never placed a target: " + p.run.stderr()[-3000:])
    cur, tgt = last_debug(p.run, "cur_pos")[-1], last_debug(p.run, "tgt_pos")[-1]
    edge = next((chain for chain in long_edges if cur in chain and tgt in chain), None)
    assert edge and cur != tgt, ("the target is not on the current edge", cur, tgt, long_edges)
    p.run.screenshot(p.tmp / "target.png")
    p.base = len(commits_json(srv))
    return Stretch(edge, cur, tgt, nbrs, examined, ended)


def examine_the_stretch(p, s):
    p.keys("w")
    return [{"kind": "proofread_", "nodes": [n for n in s.chain() if n not in s.examined]}]


def delete_the_stretch(p, s):
    p.keys("x")
    chain = s.chain()
    # An end vertex of one edge is named twice: it goes too.
    nodes = chain[:1] * s.terminal(chain[0]) + chain + chain[-1:] * s.terminal(chain[-1])
    props = sorted([n, "state"] for n in set(nodes[1:-1]) if n in s.ended) if len(nodes) >= 3 else []
    return [{"kind": "del_patch_", "props": props, "nodes": nodes}]


def trace_along(p, s):
    # C shows a path; repeated it tries the next method (the last one the
    # straight line), for a target the cube's search cannot reach.
    for _ in range(3):
        searched, extended = count(p.run, "gggg"), count(p.run, "start_extend 1")
        p.keys("c")
        wait_for(lambda: count(p.run, "gggg") > searched, "C searches nothing")
        p.settle()
        p.keys("space")
        p.settle()
        if count(p.run, "start_extend 1") > extended:
            break
    p.run.wait_stderr("finish_extend", timeout=30)
    return [{"kind": "add_edge_"}]


def annotate(p, s):
    p.keys("ctrl+e")
    p.wait_commits(p.base + 1, "Ctrl+E")
    p.keys("ctrl+r")
    p.find("Change error state")
    p.run.keys("Down Down")  # Unconfirmed, Invalid, Fixed
    p.run.keys("Return")
    p.wait_commits(p.base + 2, "Ctrl+R")
    p.keys("ctrl+n")
    p.wait_commits(p.base + 3, "Ctrl+N")
    # A click on the current node's mark makes it the target.
    targets = len(last_debug(p.run, "tgt_pos"))
    p.click(*current_ring(p))
    wait_for(lambda: len(last_debug(p.run, "tgt_pos")) > targets, "the click picks nothing")
    assert last_debug(p.run, "tgt_pos")[-1] == s.cur
    p.keys("ctrl+e")
    return [{"kind": "add_prop_", "link": [s.tgt, 0], "prop": "error=deferred"},
            {"kind": "chg_prop_", "node": s.tgt, "prop": "error=fixed"},
            {"kind": "add_prop_", "link": [s.tgt, 0], "prop": "root"},
            {"kind": "add_prop_", "link": [s.cur, 0], "prop": "error=deferred"}]


@pytest.mark.parametrize("command", [examine_the_stretch, delete_the_stretch, trace_along, annotate],
                         ids=lambda f: f.__name__)
def test_the_target_along_a_long_edge_and_the_commands_on_it(tmp_path, demo_left, command):
    srv, ann, left = demo_left
    p = Proofreader(tmp_path, srv, ann, "root", desktop.ROOT_PASSWORD, ready="update tex 18", seeds=None)
    try:
        s = onto_a_long_edge(p, srv, left)
        want = command(p, s)
        p.wait_commits(p.base + len(want), command.__name__)
        p.settle()
        p.run.screenshot(tmp_path / "after.png")
        assert p.run.alive(), p.run.stderr()[-3000:]
    finally:
        p.close()
        (tmp_path / "server.log").write_text(srv.lines())
    got = commits_json(srv)[p.base:]
    assert [c["who"] for c in got] == ["root"] * len(want), got
    assert [{k: c[k] for k in w} for c, w in zip(got, want)] == want, got
    if command is trace_along:
        # The new stretch hangs on nodes of that edge.
        ends = {got[0]["left"][0], got[0]["right"][0]}
        assert ends <= set(s.edge) and 0 not in ends, (got, s.edge)
