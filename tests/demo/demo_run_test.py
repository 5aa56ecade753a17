"""scripts/demo end to end: a small demo folder in a temporary place, filled
by the real programs on a free port. The first run is interrupted like
Ctrl-C once the converter has uploaded its first cube; the second finishes
the demo and serves it; the tests then check what it serves and that its
tour, pasted as printed into a shell with a bare environment, works and
prints no failed connection; a last run starts without filling anything
again."""
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("TULK_SOURCE_DIR", os.path.join(HERE, "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("TULK_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "demo")
SIZE = (128, 128, 32)
CUBE = (32, 32, 32)
NO_ENGINE = "the conversion engine is not available in this build"
READY = "Stop with Ctrl-C."


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cube_paths():
    return [f"ch00webm/z{z:08d}/y{y:08d}.x{x:08d}.webm"
            for z in range(0, SIZE[2], CUBE[2]) for y in range(0, SIZE[1], CUBE[1]) for x in range(0, SIZE[0], CUBE[0])]


class DemoRun:
    """One run of scripts/demo in a session of its own (so that a signal to
    its process group is what Ctrl-C sends), its output kept in files."""

    def __init__(self, folder, demo_dir, port, name):
        self.out_path = folder / f"{name}.out"
        self.err_path = folder / f"{name}.err"
        env = dict(os.environ, TULK_BUILD=BUILD_DIR, TULK_DEMO_DIR=str(demo_dir), TULK_PORT=str(port),
                   TULK_DEMO_SIZE=":".join(map(str, SIZE)), TULK_DEMO_CUBE=":".join(map(str, CUBE)),
                   TULK_DEMO_JOBS="1", LC_ALL="C")
        env.pop("TULK_DEBUG", None)
        env.pop("SSL_CERT_FILE", None)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(["bash", SCRIPT], stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         env=env, start_new_session=True)

    def stdout(self):
        return self.out_path.read_text()

    def stderr(self):
        return self.err_path.read_text()

    def wait_until(self, ready, timeout):
        """True once ready() holds, False when the run ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ready():
                return True
            if self.proc.poll() is not None:
                return ready()
            time.sleep(0.02)
        raise AssertionError(f"demo run: no progress in {timeout} s\n{self.stdout()}\n{self.stderr()}")

    def ctrl_c(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)

    def stop(self, timeout=60):
        self.ctrl_c()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            return self.proc.wait(10)


def cube_ready_records(demo_dir):
    state = demo_dir / "volume" / "work" / "state"
    if not state.exists():
        return []
    return re.findall(r"^cube-ready (ch\d+webm/\S+)$", state.read_text(), re.M)


class Demo:
    def __init__(self, folder):
        self.folder = folder
        self.dir = folder / "demo folder"  # the tour quotes its paths
        self.port = free_port()
        self.ca = str(self.dir / "tls" / "ca.pem")
        self.api = f"https://127.0.0.1:{self.port}/api"
        self.runs = []

    def start(self, name):
        run = DemoRun(self.folder, self.dir, self.port, name)
        self.runs.append(run)
        return run

    def wait_served(self, run, timeout=30):
        """Waits until the run's server answers (it starts after the tour is printed)."""
        assert run.wait_until(lambda: READY in run.stdout(), 180), run.stdout() + run.stderr()
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.get("/catalog/demo/view")
            except OSError:
                if time.monotonic() > deadline or run.proc.poll() is not None:
                    raise
                time.sleep(0.05)

    def get(self, path):
        ctx = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen(self.api + path, context=ctx, timeout=20) as r:
            return r.status, r.read()


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    d = Demo(tmp_path_factory.mktemp("demo"))
    first = d.start("first")
    seen = first.wait_until(lambda: cube_ready_records(d.dir) or READY in first.stdout(), 180)
    if not seen and NO_ENGINE in first.stderr():
        pytest.skip("tulk-convert reports: " + NO_ENGINE)
    assert seen, first.stdout() + first.stderr()
    d.first_status = first.stop()
    d.ready_after_first = len(set(cube_ready_records(d.dir)))
    d.server = d.start("second")
    d.wait_served(d.server)
    yield d
    for run in d.runs:
        run.stop()


def test_an_interrupted_conversion_goes_on_without_redoing_cubes(demo):
    first = demo.runs[0]
    if demo.ready_after_first < len(cube_paths()):
        assert demo.first_status == 130, first.stderr()
        assert "[demo] interrupted during: converting and uploading the stack" in first.stderr()
        assert "going on from" in demo.server.stdout()
    records = cube_ready_records(demo.dir)
    assert sorted(records) == sorted(cube_paths()), "each cube made and uploaded once"
    assert (demo.dir / ".filled").exists()


def test_the_project_is_present_with_the_imported_commits(demo):
    status, body = demo.get("/progress")
    assert status == 200
    projects = {p["g"]: p for p in json.loads(body)["stats"]}
    nodes = sum(1 for line in (demo.dir / "volume" / "tubes.swc").read_text().splitlines() if line[:1].isdigit())
    assert projects["demo"]["nn"] == nodes
    assert projects["demo"]["c"] >= 1


def test_the_catalog_names_the_overviews_and_the_cubes(demo):
    status, body = demo.get("/catalog/demo/view")
    text = body.decode()
    assert status == 200
    for line in ("[CH00_MIP]", "location=ch00-mip.webm", "[CH00_AVG]", "location=ch00-avg.webm", "[CH00_WEBM]",
                 "pattern=ch00webm/z<08u$z>/y<08u$y>.x<08u$x>.webm", "size=%d %d %d" % SIZE,
                 "cubesize=%d %d %d" % CUBE, "direction=1 0 0 0 1 0 0 0 1"):
        assert line in text.splitlines(), text


@pytest.mark.parametrize("path", cube_paths() + ["ch00-mip.webm", "ch00-avg.webm"])
def test_every_cube_and_overview_decodes_with_vpxdec(demo, path, tmp_path):
    status, body = demo.get("/data/demo/" + path)
    assert status == 200
    webm = tmp_path / "cube.webm"
    webm.write_bytes(body)
    p = subprocess.run(["vpxdec", "--summary", "-o", "/dev/null", str(webm)], capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 0, p.stderr
    assert re.search(r"\b%d decoded frames" % SIZE[2], p.stderr), p.stderr


def test_the_export_equals_the_generated_reconstruction(demo, tmp_path):
    out = tmp_path / "demo.swc"
    env = dict(os.environ, SSL_CERT_FILE=demo.ca)
    export = subprocess.run([os.path.join(BUILD_DIR, "bin", "tulk-export"), "-c", str(demo.dir / "client.cfg"),
                             f"root@127.0.0.1:{demo.port}/demo", str(out)], capture_output=True, text=True, env=env,
                            stdin=subprocess.DEVNULL, timeout=60)
    assert export.returncode == 0, export.stderr
    brief = subprocess.run([os.path.join(BUILD_DIR, "bin", "tulk-brief"), "--f1score=" + str(demo.dir / "volume" /
                            "tubes.swc"), str(out)], capture_output=True, text=True, timeout=60)
    assert brief.stdout == "1.000000\n", brief.stderr


def tour_block(stdout):
    """The tour's lines as a user copies them: from the line after its title
    to the line before the closing one."""
    tour = stdout.split("A short tour", 1)[1].split(READY, 1)[0].splitlines()[1:]
    return "\n".join(line.strip() for line in tour if line.strip()) + "\n"


def test_the_tour_pasted_into_a_new_terminal_works(demo, tmp_path):
    block = tour_block(demo.server.stdout())
    assert block.startswith("export SSL_CERT_FILE="), block
    assert "localhost" not in block, "the server listens on 127.0.0.1 alone; localhost may be ::1 first"
    commands = [line for line in block.splitlines() if not line.startswith("#")]
    assert any("tulk-export" in c for c in commands) and any("tulk-brief" in c for c in commands)
    home = tmp_path / "home"
    home.mkdir()
    # A new terminal: nothing of the test's environment but PATH and HOME;
    # -e and pipefail only make a failing line end the paste.
    p = subprocess.run(["env", "-i", "PATH=" + os.environ["PATH"], "HOME=" + str(home), "bash", "-e", "-o",
                        "pipefail", "-s"], input=block, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    text = p.stdout + p.stderr
    assert p.returncode == 0, block + text
    assert "unable to connect" not in text, text
    assert "1.000000" in text
    assert "[CH00_WEBM]" in text
    assert "%d decoded frames" % SIZE[2] in text
    assert re.search(r"^Commit: ", p.stdout, re.M), p.stdout


def test_secrets_stay_in_private_files(demo):
    for name in ("root-password", "client.cfg", "upload.cfg"):
        assert (demo.dir / name).stat().st_mode & 0o077 == 0, name
    upload = re.search(r"^password=(.*)$", (demo.dir / "upload.cfg").read_text(), re.M).group(1)
    root = (demo.dir / "root-password").read_text()
    assert upload and root
    for run in demo.runs:
        assert upload not in run.stdout() + run.stderr()
        assert root not in run.stdout() + run.stderr()
    log = (demo.dir / "fill-server.log").read_text()
    assert upload not in log and root not in log


def test_a_later_run_serves_without_filling_again(demo):
    assert demo.server.stop() == 0
    again = demo.start("third")
    status, body = demo.wait_served(again)
    assert status == 200 and b"[CH00_WEBM]" in body
    assert "[demo]" not in again.stdout() + again.stderr()


def test_a_filled_demo_on_a_taken_port_says_so_and_prints_no_tour(demo):
    for run in demo.runs:
        run.stop()
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", demo.port))
        taken.listen()
        run = demo.start("taken")
        assert run.proc.wait(60) == 1
    assert run.stdout() == ""
    assert run.stderr().startswith(f"port {demo.port} on 127.0.0.1 is already in use: set TULK_PORT"), run.stderr()
