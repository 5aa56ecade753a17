"""tulk-proofread logging in to a real tulk-vovoro over TLS (throwaway CA),
on a display of its own, driven by its keys: the login dialog, the boxes
of a failed login and the window's own dialogs; then the seed and the node
walk on the demo project, read from the program's debug lines."""
import hashlib
import re
import time

import pytest

from conftest import SUFFIX, USERS, proofread
import desktop
from proofread_canvas_display_test import Shot, canvas_rect

pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")

BOXES = ("Error", "Login Error", "Critical Error", "Authentication Required")
SEEDED = "]: Download takes: "


def debug_env(served, **more):
    return dict({"SSL_CERT_FILE": served.ca_file, "TULK_DEBUG": "1"}, **more)


def no_box(run):
    return [t for t in BOXES if run.windows(t + SUFFIX)]


def logged_in(run, served, user="root"):
    run.wait_window(f"{user}@127.0.0.1:{served.port}/demo" + SUFFIX)
    run.wait_stderr(SEEDED, timeout=40)
    assert no_box(run) == [], run.stderr()


def quit_with(run, status=0):
    run.keys("ctrl+q")
    assert run.wait_exit() == status, run.stderr()


# ----- logging in

def test_the_filled_login_dialog_logs_in_without_a_box(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, env=debug_env(served)) as run:
        run.wait_window("Proofread" + SUFFIX)
        run.wait_window("Login" + SUFFIX)
        run.type(f"127.0.0.1:{served.port}/demo")
        run.keys("Tab")
        run.type("root")
        run.keys("Tab")
        run.type(desktop.ROOT_PASSWORD)
        run.keys("Return")
        logged_in(run, served)
        assert desktop.ROOT_PASSWORD not in run.stderr()
        quit_with(run, 0)


def test_without_a_password_it_asks_before_connecting(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, "-c", served.config(password=None), served.repo, env=debug_env(served)) as run:
        run.wait_window("Authentication Required" + SUFFIX)
        assert "]: connect" not in run.stderr()
        run.type(desktop.ROOT_PASSWORD)
        run.keys("Return")
        logged_in(run, served)
        quit_with(run, 0)


def test_a_wrong_password_gives_login_error_and_the_right_one_there_logs_in(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, "-c", served.config(password="not-it"), served.repo, env=debug_env(served)) as run:
        run.wait_window("Login Error" + SUFFIX)
        run.type(desktop.ROOT_PASSWORD)
        run.keys("Return")
        logged_in(run, served)
        assert "not-it" not in run.stderr()
        quit_with(run, 0)


@pytest.mark.parametrize("user, repo", [
    ("locked", None),                                   # tier 10
    ("root", "root@no-such-host.invalid:{port}/demo"),  # a name nobody resolves
])
def test_a_critical_error_ends_the_program_with_1(tmp_path, serve, user, repo):
    served = serve()
    password = {u: p for u, _, p, _ in USERS}.get(user, desktop.ROOT_PASSWORD)
    target = (repo or f"{user}@127.0.0.1:{{port}}/demo").format(port=served.port)
    with proofread(tmp_path, "-c", served.config(user, password), target, env=debug_env(served)) as run:
        run.wait_window("Critical Error" + SUFFIX)
        run.keys("Escape")
        assert run.wait_exit() == 1, run.stderr()


def test_a_closed_port_asks_to_retry_and_retry_logs_in_once_the_server_is_up(tmp_path, serve):
    served = serve()
    port, confdir = served.port, served.srv.confdir
    served.srv.stop()
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        run.wait_window("Error" + SUFFIX)
        with desktop.vovoro.Server(confdir, "-b", f"127.0.0.1:{port}", port=port) as again:
            run.keys("Return")  # Retry, the default button
            logged_in(run, served)
            quit_with(run, 0)
            again.stop()


def test_a_closed_port_and_close_ends_with_1(tmp_path, serve):
    served = serve()
    served.srv.stop()
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        run.wait_window("Error" + SUFFIX)
        run.keys("Escape")  # Close
        assert run.wait_exit() == 1, run.stderr()


def test_an_untrusted_certificate_is_an_error(tmp_path, serve, demo_project):
    served = serve()
    other_ca = str(demo_project.folder / "tls" / "ca.pem")  # did not sign this server's certificate
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served, SSL_CERT_FILE=other_ca)) as run:
        run.wait_window("Error" + SUFFIX)
        assert "]: handshake: " in run.stderr()
        assert "]: logged in" not in run.stderr()
        run.keys("Escape")
        assert run.wait_exit() == 1, run.stderr()


def test_display_settings_about_and_ctrl_q(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        logged_in(run, served)
        run.keys("alt+v", "c")
        run.wait_window("Display Settings" + SUFFIX)
        run.keys("Escape")
        run.wait_gone("Display Settings" + SUFFIX)
        run.wait_window(f"root@127.0.0.1:{served.port}/demo" + SUFFIX)
        run.keys("alt+h", "a")
        run.wait_window("About" + SUFFIX)
        run.keys("Escape")
        run.wait_gone("About" + SUFFIX)
        run.wait_window(f"root@127.0.0.1:{served.port}/demo" + SUFFIX)
        quit_with(run, 0)


# ----- the seed and the node walk

def positions(err):
    """The node ids of the "cur_pos" lines and the seeds, in order: ("seed", n) or ("cur", n)."""
    out = []
    for m in re.finditer(r"\]: (?:2random seed (\d+)/\d+|cur_pos: (\d+):\d+)$", err, re.M):
        out.append(("seed", int(m[1])) if m[1] else ("cur", int(m[2])))
    return out


def swc_neighbours(text):
    """{node id: set of neighbour ids} of an SWC export (its ids are the repository's)."""
    near = {}
    for line in text.splitlines():
        f = line.split()
        if f and not f[0].startswith("#"):
            near.setdefault(int(f[0]), set())
            if int(f[6]) > 0:
                near[int(f[0])].add(int(f[6]))
                near.setdefault(int(f[6]), set()).add(int(f[0]))
    return near


def seeds(err):
    return [n for kind, n in positions(err) if kind == "seed"]


def press_and_wait(run, key, count_lines, timeout=10):
    """Presses key and waits until count_lines(stderr) grows; False if it never did."""
    before = count_lines(run.stderr())
    run.keys(key)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if count_lines(run.stderr()) > before:
            return True
        time.sleep(0.05)
    return False


def test_the_seed_becomes_the_current_position_and_its_block_comes_over_https(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        logged_in(run, served)
        err = run.stderr()
        seq = positions(err)
        seed = seeds(err)[0]
        at = seq.index(("seed", seed))
        assert seq[at + 1] == ("cur", seed), seq
        # Nothing is examined yet: the candidates are the open ends and the
        # first node of each edge (its end vertex or the one next to it).
        # The demo's one import gave the nodes the export's numbers.
        near = swc_neighbours(served.project().export_swc(tmp_path / "demo.swc"))
        vertices = [n for n, ns in near.items() if len(ns) != 2]
        ends = [n for n, ns in near.items() if len(ns) == 1]
        edges = sum(len(near[v]) for v in vertices) // 2
        candidates = int(re.search(r"\]: 2random seed \d+/(\d+)$", err, re.M)[1])
        assert candidates == len(ends) + edges
        assert seed in vertices or any(seed in near[v] for v in vertices), seed
        assert f"]: Loaded image: https://127.0.0.1:{served.port}/api/data/demo/ch00webm/" in err
        assert "]: cube_out: " in err
        quit_with(run, 0)


def walks(err):
    """The nodes visited from each seed: the seed, then each new current
    node (a re-placement of the same node after a model apply counts once)."""
    out = []
    for kind, n in positions(err):
        if kind == "seed":
            out.append([n])
        elif out and out[-1][-1] != n:
            out[-1].append(n)
    return out


def block_boxes(err):
    """The world box of each seed's block (the last "calc bbox" line before
    the next seed; a seed inside the block already loaded keeps its box)."""
    out = []
    for m in re.finditer(r"\]: (?:(2random seed )|1calc bbox(\S+)$)", err, re.M):
        if m[1]:
            out.append(out[-1] if out else None)
        elif out:
            out[-1] = [float(v) for v in m[2].split(",")]
    return out


def test_s_walks_to_new_nodes_until_the_next_cube_draws_a_new_seed(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served), watchdog=200) as run:
        logged_in(run, served)
        assert len(seeds(run.stderr())) == 1
        for _ in range(300):
            assert press_and_wait(run, "s", lambda e: len(positions(e))), run.stderr()
            time.sleep(0.2)  # the lines of one press come together
            done = walks(run.stderr())
            if len(done) >= 3 and max(len(w) for w in done[:-1]) >= 4:
                break
        done = walks(run.stderr())
        # Each seed's walk ended in the next cube, which drew a new seed;
        # every press went somewhere not visited since the seed.
        assert len(done) >= 3, done
        assert max(len(w) for w in done[:-1]) >= 4, done
        for w in done:
            assert len(set(w)) == len(w), done
        # ... and stayed inside the world box of its seed's block.
        points = {int(f[0]): [float(v) for v in f[2:5]] for f in map(str.split, served.project().export_swc(
            tmp_path / "demo.swc").splitlines()) if f and not f[0].startswith("#")}
        for w, box in zip(done, block_boxes(run.stderr())):
            for n in w:
                assert all(box[i] <= points[n][i] <= box[i + 3] for i in range(3)), (n, points[n], box)
        assert no_box(run) == []
        quit_with(run, 0)


@pytest.mark.parametrize("stage, next_cube_draws", [(2, False), (1, True)])
def test_a_proofreader_at_stage_2_cannot_skip_the_cube_but_walks(tmp_path, serve, stage, next_cube_draws):
    served = serve(stage=stage)
    user = f"lee@127.0.0.1:{served.port}/demo"
    with proofread(tmp_path, "-c", served.config("lee", "lee-pw"), user, env=debug_env(served)) as run:
        logged_in(run, served, "lee")
        assert press_and_wait(run, "shift+s", lambda e: len(seeds(e)), timeout=5) == next_cube_draws
        assert press_and_wait(run, "s", lambda e: len(positions(e)))
        quit_with(run, 0)


def test_f5_applies_another_clients_commit_without_a_box(tmp_path, serve):
    served = serve()
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        logged_in(run, served)
        served.project().commit(["edge 20,20,10 24,20,10 28,20,10"])
        assert press_and_wait(run, "F5", lambda e: e.count("]: finish_refresh"), timeout=20), run.stderr()
        err = run.stderr()
        assert "]: start_refresh" in err
        assert "]: 1model changed" in err[err.rindex("]: start_refresh"):]
        assert no_box(run) == []
        quit_with(run, 0)


def test_a_repository_without_commits_opens_without_a_box(tmp_path, serve):
    served = serve(more=[("empty", 1, "Nothing yet")])
    repo = f"root@127.0.0.1:{served.port}/empty"
    with proofread(tmp_path, "-c", served.config(), repo, env=debug_env(served)) as run:
        run.wait_window(repo + SUFFIX)
        run.wait_stderr("]: 1model changed")
        time.sleep(1)
        assert no_box(run) == [], run.stderr()
        assert seeds(run.stderr()) == []
        quit_with(run, 0)


def test_garbage_at_the_cache_path_is_deleted_and_the_model_downloaded(tmp_path, serve):
    served = serve()
    key = "\x01".join(["model_cache2", "127.0.0.1", str(served.port), "demo"])
    digest = hashlib.sha256(key.encode()).hexdigest()
    cached = tmp_path / "cache" / "Tulk" / digest[:2] / digest
    cached.parent.mkdir(parents=True)
    cached.write_bytes(b"not a snapshot" * 100)
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        logged_in(run, served)
        assert not cached.exists()
        quit_with(run, 0)


def colours(run, path):
    """Red pixels (unexamined segments) and blue ones (examined) on the canvas."""
    shot = Shot(run.screenshot(path))
    x0, y0, x1, y1 = canvas_rect(shot)
    pixels = [shot.px(x, y) for y in range(y0, y1) for x in range(x0, x1)]
    return (sum(1 for r, g, b in pixels if r > 150 and g < 80 and b < 80),
            sum(1 for r, g, b in pixels if b > 200 and r < 80))


def test_next_cube_after_another_client_examined_and_ended_everything_draws_no_seed(tmp_path, serve):
    served = serve()
    repo = served.project()
    near = swc_neighbours(repo.export_swc(tmp_path / "before.swc"))
    ends = [n for n, ns in near.items() if len(ns) == 1]
    with proofread(tmp_path, "-c", served.config(), served.repo, env=debug_env(served)) as run:
        logged_in(run, served)
        time.sleep(1)
        assert colours(run, tmp_path / "unexamined.png")[0] > 50
        # The demo's one import gave the nodes the export's numbers.
        repo.commit(["examine " + " ".join(map(str, near)), *(f"prop {n} state=end" for n in ends)])
        kinds = [kind for _, kind, _ in repo.commits()]
        assert kinds.count("proofread_") == 1 and kinds.count("add_prop_") == len(ends)
        changes = run.stderr().count("]: 1model changed")
        drawn = len(seeds(run.stderr()))
        run.keys("shift+s")
        deadline = time.monotonic() + 20
        while run.stderr().count("]: 1model changed") == changes and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.5)
        assert run.stderr().count("]: 1model changed") > changes, run.stderr()
        assert len(seeds(run.stderr())) == drawn
        assert no_box(run) == []
        # Examined segments are drawn in the examined colour, none red.
        red, blue = colours(run, tmp_path / "examined.png")
        assert red == 0 and blue > 50, (red, blue)
        quit_with(run, 0)
