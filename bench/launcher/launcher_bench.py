#!/usr/bin/python3
"""From starting PlimoLaunch to the front end's first line, against the raw floor: starting that
front end directly with posix_spawn. Both read the line from the same FIFO in the same run.

    /usr/bin/python3 bench/launcher/launcher_bench.py [stage folder] [runs]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

STAGE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build/release/stage")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
NOBODY = 65534
# The launcher logs to its standard output too; the bench does not read it.
QUIET = [(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)]

FRONT_END = """#!/bin/sh
echo started > "$(dirname "$0")/fifo/line"
"""


def make_installation():
    root = tempfile.mkdtemp(prefix="plimo-launch-bench-")
    os.chmod(root, 0o755)
    app = os.path.join(root, "app")
    core = os.path.join(app, "core")
    os.makedirs(core)
    for folder in (app, core):
        os.chmod(folder, 0o755)
    for name in ("PlimoLaunch", "plimo", "libferrix.so", "libzolpex.so"):
        shutil.copy2(os.path.join(STAGE, name), os.path.join(core, name))
    front_end = os.path.join(app, "plimo-ui")
    with open(front_end, "w") as f:
        f.write(FRONT_END)
    os.chmod(front_end, 0o755)
    fifo_dir = os.path.join(app, "fifo")
    os.makedirs(fifo_dir)
    os.chmod(fifo_dir, 0o777)
    fifo = os.path.join(fifo_dir, "line")
    os.mkfifo(fifo)
    os.chmod(fifo, 0o666)
    return root, core, front_end, fifo


def time_until_line(start, fifo):
    begin = time.perf_counter()
    start()
    with open(fifo) as f:
        f.readline()
    return time.perf_counter() - begin


def main():
    root, core, front_end, fifo = make_installation()
    env = dict(os.environ)
    if os.geteuid() == 0:
        # As root the front end runs as the invoking user.
        env.update(SUDO_UID=str(NOBODY), SUDO_GID=str(NOBODY))
    launcher = os.path.join(core, "PlimoLaunch")
    try:
        direct = [time_until_line(lambda: os.posix_spawn(front_end, [front_end], env), fifo)
                  for _ in range(RUNS)]
        launched = [time_until_line(lambda: os.posix_spawn(launcher, [launcher], env, file_actions=QUIET), fifo)
                    for _ in range(RUNS)]
        # Reap what was started.
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            pass
        floor = statistics.median(direct)
        measured = statistics.median(launched)
        print("front end directly (posix_spawn): %.2f ms" % (floor * 1000))
        print("through PlimoLaunch and its loader: %.2f ms" % (measured * 1000))
        print("ratio: %.2f (goal <= 5)" % (measured / floor))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
