"""tulk-convert stopped by SIGTERM while cubes are being encoded, against
the real tulk-vovoro: the run ends within 2 s with status 0 and its state
saved, the dropped cubes are not recorded, and --continue makes every cube,
each one decoding with vpxdec. The encoder in flight is libvpx or an
external filter."""
import os
import signal
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cubetest as ct  # noqa: E402
from convert_upload_test import (LIMIT, PROJECT, Conversion, cube_name, cube_psnr, records, server,  # noqa: E402,F401
                                 tls, parked_get)

IMAGE, CUBE = (512, 192, 32), (256, 192, 32)
# Slow encoder settings on a noisy pattern: one cube takes seconds, so the
# stop meets encodes in flight. A filter that never answers stands for a
# slow external encoder; the stop ends its process group. The last one's
# output is held open by a process outside that group, so its pool task
# cannot end: the run ends without it. (The stuck overview volumes hold
# two of a filter run's jobs.)
ENCODERS = {
    "slow-vp9": (["-j2", "--cpu-used", "0", "--passes", "2"], None),
    "stuck-filter": (["-j4", "--filter", 'sh -c "touch started-$$; sleep 120"'], "started-*"),
    "filter-out-of-reach": (["-j4", "--filter", "sh -c \"setsid sh -c 'touch held-$$; sleep 20' 2>/dev/null & sleep 120\""],
                            "held-*"),
}


def noisy_stack(folder):
    names = []
    for z in range(IMAGE[2]):
        path = folder / f"s{z:03d}.tif"
        ct.make_tiff(path, width=IMAGE[0], height=IMAGE[1], bps=16, rps=16, first=z)
        names.append(path.name)
    return names


@pytest.mark.parametrize("encoder", ENCODERS)
def test_sigterm_stops_within_2s_and_continue_finishes(tmp_path, server, encoder):
    files = noisy_stack(tmp_path)
    wd = tmp_path / "wd"
    size = ":".join(map(str, CUBE))
    args, started = ENCODERS[encoder]
    run = Conversion(tmp_path, server, "-r", "1:1:1", "-s", size, "-Y", "-w", wd, *args,
                     *[a for f in files for a in ("-f", f)])
    run.wait_for(lambda: (wd / "state").exists() and records(wd, "token"), "token")
    every = [cube_name(x, 0, 0) for x in (0, 256)]
    gets = [parked_get(server, server.ca, f"/api/data/{PROJECT}/{n}") for n in every]
    run.wait_for(lambda: run.text().count("compress cube") >= 2, "both encodes")
    if started:
        run.wait_for(lambda: any(tmp_path.glob(started)), "a filter at work")

    started = time.monotonic()
    status, err = run.finish(signal.SIGTERM)
    took = time.monotonic() - started
    assert status == 0, err
    assert took < 2, f"{took:.1f} s to stop: {err[-3000:]}"
    assert "Saving downsample..." in err.splitlines()[-1]
    if encoder == "filter-out-of-reach":  # (a libvpx flush may be left behind too)
        assert "run: pool work left behind" in err
    assert (wd / "downsample").stat().st_size > 0
    assert sorted(records(wd, "cube-needed")) == sorted(every)
    # A cube is recorded only once the server has it; the rest was dropped.
    data = server.conf / "DATA" / PROJECT
    assert all((data / n).exists() for n in records(wd, "cube-ready"))
    assert all(g.poll() is None for g in gets)  # still waiting for them

    again = Conversion(tmp_path, server, f"--continue={wd}", "-j2")
    for g in gets:
        out, _ = g.communicate(timeout=LIMIT)
        assert out.startswith(b"HTTP/1.1 200")
    again.wait_for(lambda: set(records(wd, "cube-ready")) >= set(every), "every cube")
    status, err = again.finish()
    assert status == 0, err
    for name, x in zip(every, (0, 256)):
        assert cube_psnr(data / name, x, 0, 0, CUBE, IMAGE, 16, smooth=False) >= 30, name
