#!/usr/bin/env python3
"""Online password guessing against tulk-vovoro: wrong passwords per second
that one account gets checked, through the web login and the protocol's
LOGIN, over 1 and 8 keep-alive connections and over 8 connections opened
anew for every attempt.

The floor of each run is the same loop with the right password in the same
run (refused logins are throttled, right ones are not): the ratio shows how
much of the server's login rate a guesser gets. Each run uses an account
and a loopback source address of its own, so that runs do not share a
throttle's count.

    bench/vovoro/login_guess_bench.py [build-dir] [seconds]

Run it with the interpreter of the tests (it uses their helpers, which
import pytest).
"""
import os
import sys
import tempfile
import pathlib

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests", "vovoro")
sys.path.insert(0, TESTS)

import conftest  # noqa: E402
from login_guesser import guess  # noqa: E402
sys.path.insert(0, os.path.join(TESTS, "..", "testutil"))
from make_test_ca import make_test_ca  # noqa: E402

RUNS = [  # (door, connections, reconnect)
    ("web", 1, False),
    ("web", 8, False),
    ("web", 8, True),
    ("protocol", 1, False),
    ("protocol", 8, False),
    ("protocol", 8, True),
]


def main():
    if len(sys.argv) > 1:
        conftest.PROGRAM = os.path.join(os.path.abspath(sys.argv[1]), "bin", "tulk-vovoro")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        files = make_test_ca(d / "tls")
        conf = d / "conf"
        conf.mkdir()
        (conf / "certificate").write_bytes(pathlib.Path(files["server_chain"]).read_bytes())
        (conf / "private.key").write_bytes(pathlib.Path(files["server_key"]).read_bytes())
        ca = str(files["ca"])
        accounts = [("g%d" % i, 2, "g%dpw" % i, "G") for i in range(2 * len(RUNS))]
        conftest.write_tables(conf, accounts)
        server = conftest.listening_server(conf, env=conftest.base_env(TULK_DEBUG="1"))
        try:
            print("%-9s %5s %-10s %12s %12s %8s" % ("door", "conns", "mode", "guesses/s", "logins/s", "ratio"))
            for i, (door, conns, reconnect) in enumerate(RUNS):
                wrong = guess(server.port, ca, door, "g%d" % (2 * i), conns, reconnect, seconds,
                              source="127.0.0.%d" % (10 + 2 * i))
                right = guess(server.port, ca, door, "g%d" % (2 * i + 1), conns, reconnect, seconds,
                              source="127.0.0.%d" % (11 + 2 * i), password="g%dpw" % (2 * i + 1))
                g, r = wrong / seconds, right / seconds
                print("%-9s %5d %-10s %12.1f %12.1f %8.3f" % (door, conns, "reconnect" if reconnect else "keep-alive",
                                                              g, r, g / r if r else float("nan")), flush=True)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
