"""The real tulk-fix on a display of its own against a real tulk-vovoro over
TLS (throwaway CA), driven by its keys as a user would; what it committed
is read back from the server and from tulk-export."""
import hashlib
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testutil"))
import desktop  # noqa: E402
import pyload  # noqa: E402

PROG = desktop.program("tulk-fix")
pytestmark = pytest.mark.skipif(not desktop.available(), reason="needs Xvfb, xdotool and import")

ANN_PW, PROOF_PW, LOCK_PW = "ann-Secret-42", "proof-pw", "lock-pw"
ACCOUNTS = [("ann", 2, ANN_PW, "Ann"), ("proof", 3, PROOF_PW, "Proof"), ("lock", 10, LOCK_PW, "Lock")]
# One close-up channel whose cubes are not there: the session gets on
# without images.
CATALOG = "[B]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n"
# The chain 1-2-3-4 along x with an end state on 4 (the default target) and
# an open error on 2.
CHAIN = ["edge 10,10,10 20,10,10 30,10,10 40,10,10", "prop 4 state=end", "prop 2 error"]
# Qt adds the application's display name to every window's title.
SUFFIX = " \u2014 Tulk"


@pytest.fixture
def server(tmp_path):
    with desktop.vovoro_server(tmp_path, ACCOUNTS, [("brain", 1, "Brain")], catalogs={"brain": CATALOG},
                               acls={"brain": "proof:3\n"}) as srv:
        yield srv


def editor(tmp_path, srv, user, password=None, repo="brain", debug=True):
    cfg = desktop.client_config(tmp_path / f"{user}.cfg", srv.port, user, password)
    env = {"SSL_CERT_FILE": srv.ca_file}
    if debug:
        env["TULK_DEBUG"] = "1"
    return desktop.DesktopRun(tmp_path, PROG, "-c", cfg, repo, env=env, watchdog=120)


def title(srv, user="ann", repo="brain"):
    return f"{user}@127.0.0.1:{srv.port}/{repo}{SUFFIX}"


def wait_ready(run, srv, loaded="load commits timming: "):
    run.wait_window(title(srv))
    run.wait_stderr(loaded)
    # The load's last view update and state changes follow its debug line.
    quiet(run, 1)


def quiet(run, seconds=1.5):
    """Lets a key's work reach the server (or not) before a check."""
    time.sleep(seconds)
    assert run.alive(), run.stderr()


def positions(run, tmp_path, name):
    """The Properties dialog (Ctrl+P) as a picture: its "Positions" text
    tells the current node and its distance to the target."""
    main = run.window
    run.keys("ctrl+p")
    wid = run.wait_window("Property" + SUFFIX)
    quiet(run, 0.3)
    im = run.image(tmp_path / f"{name}.png", window=wid)
    run.keys("Escape")
    run.wait_gone("Property" + SUFFIX)
    run.focus(main)
    return im


def del_patches(repo):
    return [(kind, who) for _, kind, who in repo.commits() if kind == "del_patch_"]


def test_title_load_by_commits_and_x_e_clears_the_end_state(tmp_path, server):
    repo = server.project("brain")
    repo.commit(CHAIN)
    with editor(tmp_path, server, "ann", ANN_PW) as run:
        wait_ready(run, server)
        assert "state_cache" not in run.stderr()  # 3 commits: no snapshot
        run.screenshot(tmp_path / "ready.png")
        run.keys("x e")
        quiet(run)
        assert del_patches(repo) == [("del_patch_", "ann")]
        assert (4, "state=end") not in repo.props(tmp_path)
        assert (2, "error=") in repo.props(tmp_path)
        # Nothing is left to clear: a second X, E sends nothing.
        run.keys("x e")
        quiet(run)
        assert len(del_patches(repo)) == 1
        assert not run.windows("Error" + SUFFIX) and not run.windows("Critical Error" + SUFFIX)
    assert ANN_PW not in run.stderr()


def test_a_highlight_blocks_editing_until_its_reset(tmp_path, server):
    repo = server.project("brain")
    repo.commit(CHAIN)
    with editor(tmp_path, server, "ann", ANN_PW) as run:
        wait_ready(run, server)
        run.keys("h n")
        quiet(run)
        run.screenshot(tmp_path / "highlight.png")
        run.keys("x e")
        quiet(run)
        assert del_patches(repo) == []
        run.keys("h h")
        quiet(run, 0.5)
        run.keys("x e")
        quiet(run)
        assert del_patches(repo) == [("del_patch_", "ann")]


def goto(run, text):
    main = run.window
    run.keys("ctrl+g")
    run.wait_window("Tulk")  # the input box takes the application's name
    run.type(text)
    run.keys("Return")
    quiet(run, 0.5)
    run.focus(main)


def test_next_error_and_goto_position_move_the_current_node(tmp_path, server):
    server.project("brain").commit(CHAIN)
    with editor(tmp_path, server, "ann", ANN_PW) as run:
        wait_ready(run, server)
        at1 = positions(run, tmp_path, "at1")  # current node 1, 30 from the target
        run.keys("g e")  # to the open error on node 2: 20 from the target
        quiet(run, 0.5)
        at2 = positions(run, tmp_path, "at2")
        assert at2 != at1
        goto(run, "@4")
        at4 = positions(run, tmp_path, "at4")
        assert at4 not in (at1, at2)
        # Back at 1 the text is the first one again; G, E finds node 2 again.
        goto(run, "@1")
        assert positions(run, tmp_path, "back1") == at1
        run.keys("g e")
        quiet(run, 0.5)
        assert positions(run, tmp_path, "again2") == at2


def test_load_by_snapshot_beyond_a_hundred_commits(tmp_path, server):
    repo = server.project("brain")
    repo.commit(CHAIN + [f"edge {x},50,10 {x},60,10" for x in range(10, 1000, 10)])
    assert len(repo.commits()) == 102
    server.restart()  # the reloaded repository has its snapshot
    with editor(tmp_path, server, "ann", ANN_PW) as run:
        # The snapshot holds every commit: no GET.COMMITS follows.
        wait_ready(run, server, "load model_state timming: ")
        assert "state_cache using downloaded state..." in run.stderr()
        run.keys("x e")
        quiet(run)
        assert del_patches(repo) == [("del_patch_", "ann")]


def server_snapshot(srv, tmp_path):
    """The server's GET.MODEL body, as root."""
    client = pyload.load_module("tulk_client", os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "vovoro", "tulk_client.py"))
    with client.Client(srv.port, srv.ca_file) as c:
        assert c.request("LOGIN root:" + desktop.ROOT_PASSWORD).tag == "OK"
        deadline = time.monotonic() + 20
        while True:  # the reloaded repository makes its snapshot on its own time
            assert c.request("SELECT brain").tag == "OK"
            r = c.request("GET.MODEL")
            if r.tag == "OK" and r.body:
                return r.body
            assert time.monotonic() < deadline, r.line
            time.sleep(0.1)


def test_a_snapshot_past_16_mib_is_cached_reused_replaced_when_broken_and_keyed_by_port(tmp_path, server):
    repo = server.project("brain")
    big = "x" * 200_000
    repo.commit(CHAIN + [f"prop 1 note{i}={big}" for i in range(100)])
    server.restart()
    snapshot = server_snapshot(server, tmp_path)
    assert len(snapshot) > 16 * 2**20
    with editor(tmp_path, server, "ann", ANN_PW) as run:
        wait_ready(run, server, "load model_state timming: ")
        run.wait_stderr("state_cache saving cache")
        deadline = time.monotonic() + 20
        while True:  # written beside, then renamed into place
            files = [f for f in (tmp_path / "cache" / "Tulk").rglob("*") if f.is_file() and f.name != "CACHEDIR.TAG"]
            if len(files) == 1 and files[0].stat().st_size == len(snapshot) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert len(files) == 1 and files[0].read_bytes() == snapshot, (files, run.stderr()[-2000:])
        run.keys("ctrl+q")
        assert run.wait_exit() == 0
    with editor(tmp_path, server, "ann", ANN_PW) as run:
        wait_ready(run, server, "load model_state timming: ")
        assert "state_cache using cached state..." in run.stderr()
        assert "state_cache using downloaded state..." not in run.stderr()
        run.keys("ctrl+q")
        assert run.wait_exit() == 0
    # A broken file is dropped: the snapshot is downloaded and cached anew.
    files[0].write_bytes(b"broken" * 1000)
    with editor(tmp_path, server, "ann", ANN_PW) as run:
        wait_ready(run, server, "load model_state timming: ")
        assert "state_cache broken cache: " in run.stderr()
        assert "state_cache using downloaded state..." in run.stderr()
        run.wait_stderr("state_cache saving cache")
        deadline = time.monotonic() + 20
        while files[0].stat().st_size != len(snapshot) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert files[0].read_bytes() == snapshot
        run.keys("ctrl+q")
        assert run.wait_exit() == 0
    # The cache is keyed by the port too: on another port it downloads again.
    server.restart()
    with editor(tmp_path, server, "ann", ANN_PW) as run:
        wait_ready(run, server, "load model_state timming: ")
        assert "state_cache using downloaded state..." in run.stderr()
        run.wait_stderr("state_cache saving cache")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            others = [f for f in files[0].parent.parent.rglob("*") if f.is_file() and f.name != "CACHEDIR.TAG"]
            if len(others) == 2 and all(f.stat().st_size == len(snapshot) for f in others):
                break
            time.sleep(0.1)
        assert len(others) == 2, others


def varint(n):
    out = bytearray()
    while True:
        out.append(n & 0x7F | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def read_varint(data, pos):
    n = shift = 0
    while True:
        b = data[pos]
        pos += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return n, pos


def sized_snapshot(snapshot, commits, size):
    """The snapshot's graph and properties, said to cover `commits`, padded
    by one more log line to exactly `size` bytes. (A snapshot is varints:
    the commit count, the edges as node ids and points, then the logs, then
    the properties.)"""
    _, start = read_varint(snapshot, 0)
    edges, pos = read_varint(snapshot, start)
    for _ in range(edges):
        for per_item in (1, 4):  # node ids; points: x, y, z and the attribute word
            n, pos = read_varint(snapshot, pos)
            for _ in range(n * per_item):
                _, pos = read_varint(snapshot, pos)
    graph = snapshot[start:pos]
    logs, pos = read_varint(snapshot, pos)
    first_log = pos
    for _ in range(logs):
        n, pos = read_varint(snapshot, pos)
        pos += n
    head = varint(commits) + graph + varint(logs + 1) + snapshot[first_log:pos]
    props = snapshot[pos:]
    pad = size - len(head) - len(props)
    pad -= len(varint(pad))
    out = head + varint(pad) + b"p" * pad + props
    assert len(out) == size, (len(out), size)
    return out


def cache_file(tmp_path, port, repo="brain"):
    """Where the snapshot cache keeps the repository of this host and port."""
    name = hashlib.sha256(f"model_cache2\x01127.0.0.1\x01{port}\x01{repo}".encode()).hexdigest()
    return tmp_path / "cache" / "Tulk" / name[:2] / name


def cache_files(tmp_path):
    return [f for f in (tmp_path / "cache" / "Tulk").rglob("*") if f.is_file() and f.name != "CACHEDIR.TAG"]


def wait_file(path, data, run, timeout=30):
    """Waits until path holds data (it is written beside, then renamed)."""
    deadline = time.monotonic() + timeout
    while not (path.is_file() and path.stat().st_size == len(data) and path.read_bytes() == data):
        assert time.monotonic() < deadline, (path.is_file() and path.stat().st_size, run.stderr()[-2000:])
        time.sleep(0.1)


# A repository of 101 commits whose snapshot GET.MODEL serves; "x e" then
# clears node 4's end state, which only the snapshot holds.
SNAPSHOT_SCRIPT = """LOGIN OK 2:Ann Example
SELECT OK 2:1:101::a repository
GET.CATALOG OK < catalog
GET.STATE NO Not found.
GET.MODEL OK < snapshot
GET.COMMITS OK < commits
COMMIT NO 0
"""


def chain_snapshot(tmp_path, server):
    server.project("brain").commit(CHAIN)
    server.restart()
    return server_snapshot(server, tmp_path)


def peer_editor(tmp_path, peer, window=None, loaded=False):
    """ann's editor on the scripted peer, once its window (the repository's
    title unless named) shows; with loaded, once the commits are in too."""
    cfg = desktop.client_config(tmp_path / "ann.cfg", peer.port, "ann", ANN_PW)
    run = desktop.DesktopRun(tmp_path, PROG, "-c", cfg, "brain", watchdog=120,
                             env={"SSL_CERT_FILE": peer.ca_file, "TULK_DEBUG": "1"})
    run.wait_window(window or f"ann@127.0.0.1:{peer.port}/brain{SUFFIX}")
    if loaded:
        run.wait_stderr("load commits timming: ")
        quiet(run, 1)
    return run


@pytest.mark.parametrize("size", [16_777_216, 16_777_217])
def test_a_downloaded_snapshot_is_cached_byte_for_byte_only_past_16_mib(tmp_path, server, size):
    snap = sized_snapshot(chain_snapshot(tmp_path, server), 101, size)
    files = {"catalog": CATALOG.encode(), "snapshot": snap, "commits": b""}
    with desktop.scripted_peer(tmp_path, SNAPSHOT_SCRIPT, files) as peer:
        with peer_editor(tmp_path, peer) as run:
            run.wait_stderr("load model_state timming: ")
            quiet(run, 1)
            if size > 16 * 2**20:
                wait_file(cache_file(tmp_path, peer.port), snap, run)
            else:
                quiet(run, 2)  # time for a write that must not come
                assert "state_cache saving cache" not in run.stderr()
            assert cache_files(tmp_path) == ([cache_file(tmp_path, peer.port)] if size > 16 * 2**20 else [])
            run.screenshot(tmp_path / "snapshot.png")
            run.keys("x e")
            quiet(run)
            # The snapshot covers all 101 commits: none is asked for.
            assert [line for _, line, _ in peer.requests()][3:] == ["GET.STATE", "GET.MODEL", "COMMIT 1029:101:0"]
            assert commit_requests(peer) == [("COMMIT 1029:101:0", CLEAR_BODY)]
            assert not run.windows("Error" + SUFFIX) and not run.windows("Critical Error" + SUFFIX)


# A cache file that no longer fits the repository is replaced: one covering
# more commits than SELECT reports is dropped for the download; one of an
# older tip (the chain's 3 commits) is used, and once more than 16 MiB of
# commits came after it the dump writes the newer state over it.
STALE_ROWS = {
    "covering more commits than the repository": (150, ["GET.MODEL"], "state_cache dropping cache covering 150 of 101"),
    "of an older tip, 16 MiB behind": (3, ["GET.COMMITS 101"], "state_cache cache overflow: "),
}


@pytest.mark.parametrize("row", STALE_ROWS.keys())
def test_a_stale_cache_file_is_replaced_by_the_newer_snapshot(tmp_path, server, row):
    cached_commits, asked, debug_line = STALE_ROWS[row]
    base = chain_snapshot(tmp_path, server)
    snap = sized_snapshot(base, 101, 16_777_217)
    # Commits 3 to 100, 17 MB together.
    repo = server.project("brain")
    repo.commit([f"prop 1 note{i}={'n' * 175_000}" for i in range(98)])
    files = {"catalog": CATALOG.encode(), "snapshot": snap, "commits": repo.records(3, 101)}
    with desktop.scripted_peer(tmp_path, SNAPSHOT_SCRIPT, files) as peer:
        path = cache_file(tmp_path, peer.port)
        path.parent.mkdir(parents=True)
        path.write_bytes(sized_snapshot(base, cached_commits, 20_000))
        with peer_editor(tmp_path, peer) as run:
            run.wait_stderr(debug_line)
            if cached_commits > 101:
                wait_file(path, snap, run)
            else:
                deadline = time.monotonic() + 30
                while not (path.stat().st_size > 17_000_000 and read_varint(path.read_bytes(), 0)[0] == 101):
                    assert time.monotonic() < deadline, run.stderr()[-2000:]
                    time.sleep(0.2)
                assert b"note97=" + b"n" * 175_000 in path.read_bytes()
            run.screenshot(tmp_path / "stale.png")
            assert [(line, body.hex()) for _, line, body in peer.requests()][4:] == [
                (line, "0300" if line.startswith("GET.COMMITS") else "") for line in asked]
            assert cache_files(tmp_path) == [path]
            assert not run.windows("Error" + SUFFIX) and not run.windows("Critical Error" + SUFFIX)


def test_without_password_the_prompt_asks_and_a_wrong_one_asks_again(tmp_path, server):
    server.project("brain").commit(CHAIN)
    with editor(tmp_path, server, "ann") as run:
        run.wait_window("Authentication Required" + SUFFIX)
        run.screenshot(tmp_path / "auth.png")
        run.type("wrong-password")
        run.keys("Return")
        run.wait_window("Login Error" + SUFFIX)
        run.screenshot(tmp_path / "login-error.png")
        run.type(ANN_PW)
        run.keys("Return")
        wait_ready(run, server)
        run.keys("ctrl+q")
        assert run.wait_exit() == 0
    assert ANN_PW not in run.stderr() and "wrong-password" not in run.stderr()


@pytest.mark.parametrize("user, password", [("lock", LOCK_PW), ("proof", PROOF_PW)], ids=["locked account", "tier 3"])
def test_refused_users_get_a_critical_error_that_ends_the_program(tmp_path, server, user, password):
    server.project("brain").commit(CHAIN)
    with editor(tmp_path, server, user, password) as run:
        run.wait_window("Critical Error" + SUFFIX)
        run.screenshot(tmp_path / "critical.png")
        # The box has informative text: "User locked." / "Using Tulk Fix not allowed."
        assert "set info" in run.stderr()
        assert "load commits timming" not in run.stderr() and "Load thread started" not in run.stderr()
        run.keys("Return")
        assert run.wait_exit() == 1


PEER_SCRIPT = """LOGIN OK 2:Ann Example
SELECT OK 2:1:3::a repository
GET.CATALOG OK < catalog
GET.STATE !drop
GET.STATE NO Not found.
GET.MODEL NO Not found.
GET.COMMITS OK < commits
"""


def test_a_lost_connection_offers_retry_and_retry_runs_the_chain_on_one_connection(tmp_path, server):
    repo = server.project("brain")
    repo.commit(CHAIN)
    files = {"catalog": CATALOG.encode(), "commits": repo.records()}
    with desktop.scripted_peer(tmp_path, PEER_SCRIPT, files) as peer:
        with peer_editor(tmp_path, peer, window="Error" + SUFFIX) as run:
            run.screenshot(tmp_path / "retry.png")
            first = peer.requests()
            assert [line for _, line, _ in first] == ["LOGIN ann:" + ANN_PW, "SELECT brain", "GET.CATALOG",
                                                      "GET.STATE"]
            run.keys("Return")  # Retry, the default button
            run.wait_stderr("load commits timming: ")
            again = peer.requests()[len(first):]
            assert [line.split(" ")[0] for _, line, _ in again] == ["LOGIN", "SELECT", "GET.CATALOG", "GET.STATE",
                                                                    "GET.COMMITS"]
            assert len({conn for conn, _, _ in again}) == 1 and again[0][0] != first[0][0]
            assert not run.windows("Error" + SUFFIX)
        assert ANN_PW not in run.stderr()


def commit_requests(peer):
    return [(line, body) for _, line, body in peer.requests() if line.startswith("COMMIT")]


# The del_patch_ of node 4's "state", declaring the 3 commits held, no tail.
CLEAR_LINE, CLEAR_BODY = "COMMIT 1029:3:0", bytes.fromhex("010405737461746500")


@pytest.mark.parametrize("reply", ["NO 0", "RETRY 3"])
def test_a_refused_clear_end_state_stays_silent_and_sends_again(tmp_path, server, reply):
    repo = server.project("brain")
    repo.commit(CHAIN)
    script = PEER_SCRIPT.replace("GET.STATE !drop\n", "") + f"COMMIT {reply}\n"
    with desktop.scripted_peer(tmp_path, script, {"catalog": CATALOG.encode(), "commits": repo.records()}) as peer:
        with peer_editor(tmp_path, peer, loaded=True) as run:
            run.keys("x e")
            quiet(run)
            assert commit_requests(peer) == [(CLEAR_LINE, CLEAR_BODY)]
            assert run.titles().count(f"ann@127.0.0.1:{peer.port}/brain{SUFFIX}") == 1
            assert not run.windows("Error" + SUFFIX) and not run.windows("Critical Error" + SUFFIX)
            run.keys("x e")
            quiet(run)
            assert commit_requests(peer) == [(CLEAR_LINE, CLEAR_BODY)] * 2


def test_an_err_reply_is_a_critical_error_whose_dismissal_closes_the_window(tmp_path, server):
    repo = server.project("brain")
    repo.commit(CHAIN)
    script = PEER_SCRIPT.replace("GET.STATE !drop\n", "") + "COMMIT ERR failed to load delta\n"
    with desktop.scripted_peer(tmp_path, script, {"catalog": CATALOG.encode(), "commits": repo.records()}) as peer:
        with peer_editor(tmp_path, peer, loaded=True) as run:
            run.keys("x e")
            run.wait_window("Critical Error" + SUFFIX)
            run.screenshot(tmp_path / "err.png")
            assert commit_requests(peer) == [(CLEAR_LINE, CLEAR_BODY)]
            run.keys("Return")
            assert run.wait_exit() == 1


def test_an_ok_above_the_base_fetches_the_commits_between_first(tmp_path, server):
    repo = server.project("brain")
    repo.commit(CHAIN + ["edge 60,10,10 70,10,10"])  # commit 3: another user's, not loaded yet
    files = {"catalog": CATALOG.encode(), "commits": repo.records(0, 3), "newer": repo.records(3, 4)}
    # Own commit 4, the repository at 4 commits: commit 3 comes first.
    script = PEER_SCRIPT.replace("GET.STATE !drop\n", "") + "GET.COMMITS OK < newer\nCOMMIT OK 7:4:4\n"
    with desktop.scripted_peer(tmp_path, script, files) as peer:
        with peer_editor(tmp_path, peer, loaded=True) as run:
            run.keys("x e")
            quiet(run)
            after = [(line, body) for _, line, body in peer.requests()][-2:]
            assert after == [(CLEAR_LINE, CLEAR_BODY), ("GET.COMMITS 4", bytes.fromhex("0300"))]
            assert not run.windows("Error" + SUFFIX) and not run.windows("Critical Error" + SUFFIX)
            run.screenshot(tmp_path / "after.png")
            # The own change is in: nothing is left to clear.
            run.keys("x e")
            quiet(run)
            assert len(commit_requests(peer)) == 1
            assert not run.windows("Critical Error" + SUFFIX)


# The chain 1-2-3-4 and the piece 5-6: the leaves 1, 5 and 6 carry no state.
TAIL_BASE = CHAIN + ["edge 10,30,10 20,30,10"]
# Other users' commits 4 to 8, which the replies name as missing.
TAIL_OTHERS = ["edge 10,50,10 20,50,10", "prop 3 note=a", "edge 10,70,10 20,70,10", "prop 7 note=b",
               "prop 8 note=c"]


def test_three_end_commits_declare_the_growing_tail_0_110_112(tmp_path, server):
    repo = server.project("brain")
    repo.commit(TAIL_BASE + TAIL_OTHERS)
    files = {"catalog": CATALOG.encode(), "c0": repo.records(0, 4), "c1": repo.records(4, 6),
             "c2": repo.records(6, 8), "c3": repo.records(8, 9)}
    # Own commits 110 and 112 land above the loaded body (the gaps belong to
    # others, not overlapping); each reply names the others' commits below
    # it, which come first. The third End gets RETRY and still catches up.
    script = PEER_SCRIPT.replace("GET.STATE !drop\n", "").replace("SELECT OK 2:1:3:", "SELECT OK 2:1:4:").replace(
        "GET.COMMITS OK < commits\n", "".join(f"GET.COMMITS OK < c{i}\n" for i in range(4))) + (
        "COMMIT OK 9:110:6\nCOMMIT OK 11:112:8\nCOMMIT RETRY 9\n")
    with desktop.scripted_peer(tmp_path, script, files) as peer:
        with peer_editor(tmp_path, peer, loaded=True) as run:
            for done, leaf in enumerate((1, 5, 6), 2):
                goto(run, f"@{leaf}")
                run.screenshot(tmp_path / f"at{leaf}.png")
                run.keys("e")
                # Each End ends with its catch-up; the next may start then.
                deadline = time.monotonic() + desktop.TIMEOUT
                while sum(line.startswith("GET.COMMITS") for _, line, _ in peer.requests()) < done:
                    assert time.monotonic() < deadline, (peer.requests(), run.stderr()[-2000:])
                    time.sleep(0.1)
                quiet(run, 0.5)
            got = [(line, body) for _, line, body in peer.requests() if line.split(" ")[0] in ("COMMIT", "GET.COMMITS")]
            # A history travels as its body count, then its tail newest first.
            assert [(line, body.hex()) for line, body in got if line.startswith("GET.COMMITS")] == [
                ("GET.COMMITS 4", "0000"), ("GET.COMMITS 6", "0400"), ("GET.COMMITS 8", "06016e"),
                ("GET.COMMITS 9", "0802706e")]
            commits = [(line, body) for line, body in got if line.startswith("COMMIT")]
            assert [line for line, _ in commits] == ["COMMIT 1026:4:0", "COMMIT 1026:6:110", "COMMIT 1026:8:112"]
            for (_, body), leaf in zip(commits, (1, 5, 6)):
                assert body.startswith(bytes([leaf, 0])) and body.endswith(b"\x09state=end"), body
            assert not run.windows("Error" + SUFFIX) and not run.windows("Critical Error" + SUFFIX)
            assert run.alive(), run.stderr()
