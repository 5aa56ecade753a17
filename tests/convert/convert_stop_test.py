"""tulk-convert stopped by SIGTERM while cubes are being encoded, against
the real tulk-vovoro: the run ends within 2 s with status 0 and its state
saved, the dropped cubes are not recorded, and --continue makes every cube,
each one decoding with vpxdec."""
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cubetest as ct  # noqa: E402
from convert_upload_test import (LIMIT, PROJECT, Conversion, cube_name, cube_psnr, records, server,  # noqa: E402,F401
                                 tls, parked_get)

IMAGE, CUBE = (512, 192, 32), (256, 192, 32)
# Slow encoder settings on a noisy pattern: one cube takes seconds, so the
# stop meets encodes in flight.
SLOW = ["--cpu-used", "0", "--passes", "2"]


def noisy_stack(folder):
    names = []
    for z in range(IMAGE[2]):
        path = folder / f"s{z:03d}.tif"
        ct.make_tiff(path, width=IMAGE[0], height=IMAGE[1], bps=16, rps=16, first=z)
        names.append(path.name)
    return names


def test_sigterm_stops_within_2s_and_continue_finishes(tmp_path, server):
    files = noisy_stack(tmp_path)
    wd = tmp_path / "wd"
    size = ":".join(map(str, CUBE))
    run = Conversion(tmp_path, server, "-r", "1:1:1", "-s", size, "-Y", "-w", wd, "-j2", *SLOW,
                     *[a for f in files for a in ("-f", f)])
    run.wait_for(lambda: (wd / "state").exists() and records(wd, "token"), "token")
    every = [cube_name(x, 0, 0) for x in (0, 256)]
    gets = [parked_get(server, server.ca, f"/api/data/{PROJECT}/{n}") for n in every]
    run.wait_for(lambda: run.text().count("compress cube") >= 2, "both encodes")

    started = time.monotonic()
    status, err = run.finish(signal.SIGTERM)
    took = time.monotonic() - started
    assert status == 0, err
    assert took < 2, f"{took:.1f} s to stop"
    assert "Saving downsample..." in err.splitlines()[-1]
    assert (wd / "downsample").stat().st_size > 0
    assert sorted(records(wd, "cube-needed")) == sorted(every)
    assert records(wd, "cube-ready") == []  # dropped, not recorded
    assert all(g.poll() is None for g in gets)  # still waiting for them

    again = Conversion(tmp_path, server, f"--continue={wd}", "-j2")
    for g in gets:
        out, _ = g.communicate(timeout=LIMIT)
        assert out.startswith(b"HTTP/1.1 200")
    again.wait_for(lambda: set(records(wd, "cube-ready")) >= set(every), "every cube")
    status, err = again.finish()
    assert status == 0, err
    data = server.conf / "DATA" / PROJECT
    for name, x in zip(every, (0, 256)):
        assert cube_psnr(data / name, x, 0, 0, CUBE, IMAGE, 16, smooth=False) >= 30, name
