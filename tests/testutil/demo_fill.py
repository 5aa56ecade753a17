"""The demo fill shared by the desktop clients' black-box runs: a small demo
project made once per session by the real scripts/demo (images and an
unreviewed reconstruction), served by a fresh tulk-vovoro per test from a
copy of it.

Use: import the fixtures into a test module (or a conftest) by name,
    from demo_fill import demo_project, serve  # noqa: F401
and, for other cubes, override demo_project there with
    demo_project = demo_fill.project_fixture(cube=(64, 64, 32))
serve then serves that fill."""
import os

import pytest

import desktop
import pyload

HERE = os.path.dirname(os.path.abspath(__file__))
USERS = [("lee", 3, "lee-pw", "Lee"), ("locked", 10, "locked-pw", "Locked")]


def _demo_run_module():
    # A module of its own per load: a changed cube size stays with its fill.
    return pyload.load_module("demo_run", os.path.join(HERE, "..", "demo", "demo_run_test.py"))


class DemoProject:
    """The filled demo folder and its generated reconstruction."""

    def __init__(self, folder, size=None, cube=None):
        self.folder = folder
        self.server_dir = folder / "server"
        self.swc = folder / "volume" / "tubes.swc"
        self.size, self.cube = size, cube


def fill(tmp_path_factory, cube=None):
    """Runs scripts/demo once (cube: its TULK_DEMO_CUBE, the demo test's
    default when None) until it serves, then stops it; skips the test when
    the conversion engine is missing."""
    demo_run = _demo_run_module()
    if cube is not None:
        demo_run.CUBE = tuple(cube)
    base = tmp_path_factory.mktemp("demo")
    run = demo_run.DemoRun(base, base / "demo", demo_run.free_port(), "fill")
    try:
        served = run.wait_until(lambda: demo_run.READY in run.stdout(), 300)
        if not served and demo_run.NO_ENGINE in run.stderr():
            pytest.skip("tulk-convert reports: " + demo_run.NO_ENGINE)
        assert served, run.stdout() + run.stderr()
    finally:
        run.stop()
    return DemoProject(base / "demo", demo_run.SIZE, demo_run.CUBE)


def project_fixture(cube=None):
    """A session fixture filling the demo with that cube size."""

    @pytest.fixture(scope="session")
    def demo_project(tmp_path_factory):
        return fill(tmp_path_factory, cube)

    return demo_project


demo_project = project_fixture()


class Served:
    """A running server on a copy of the demo project, its users' configs."""

    def __init__(self, srv, tmp_path):
        self.srv, self.tmp = srv, tmp_path
        self.port, self.ca_file = srv.port, srv.ca_file
        self.repo = f"root@127.0.0.1:{srv.port}/demo"

    def config(self, user="root", password=desktop.ROOT_PASSWORD, name=None):
        return desktop.client_config(self.tmp / f"{name or user}.cfg", self.port, user, password)

    def project(self, user="root", password=desktop.ROOT_PASSWORD):
        return self.srv.project("demo", user, password)


@pytest.fixture
def serve(tmp_path, demo_project):
    """serve(stage=1, more=()): a server on a copy of the demo project at
    that stage, with root, lee (tier 3) and locked (tier 10); the projects
    of more, (name, stage, description), are empty ones with the demo's
    catalog."""
    started = []

    def start(stage=1, folder="srv", more=()):
        d = tmp_path / folder
        d.mkdir()
        catalog = (demo_project.server_dir / "DATA" / "demo.catalog").read_text()
        cm = desktop.vovoro_server(d, accounts=USERS, projects=[("demo", stage, "Demo project"), *more],
                                   catalogs={name: catalog for name, _, _ in more},
                                   filled=str(demo_project.server_dir))
        started.append(cm)
        return Served(cm.__enter__(), tmp_path)

    yield start
    for cm in reversed(started):
        cm.__exit__(None, None, None)
