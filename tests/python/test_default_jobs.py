"""analyse_many without jobs= runs one thread per CPU the process may use (its
affinity mask, as taskset sets it), not one per CPU of the machine."""

import os
import subprocess
import sys

from conftest import EXAMPLE

# Counts the threads of the process while analyse_many runs: the most seen,
# less those before it and the watcher itself, are the workers it started.
WATCH_WORKERS = """
import os, sys, threading
import coilfit

def threads():
    return len(os.listdir("/proc/self/task"))

before = threads()
most = [before]
running = threading.Event()
running.set()

def watch():
    while running.is_set():
        most[0] = max(most[0], threads())

watcher = threading.Thread(target=watch)
watcher.start()
coilfit.analyse_many([sys.argv[1]] * 48, rate="200M", voltage=1000, capacitor="10n", discharge_index=500,
                     waveforms=False)
running.clear()
watcher.join()
print(most[0] - before - 1)
"""


def first_cpus(count):
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[:count] if len(allowed) >= count else None


def test_analyse_many_under_taskset_starts_a_worker_per_cpu_given():
    for count in (1, 2):
        cpus = first_cpus(count)
        if cpus is None:
            continue  # this machine lets the test use fewer CPUs
        done = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-c", WATCH_WORKERS,
                               str(EXAMPLE)], capture_output=True, text=True, env=os.environ)
        assert done.returncode == 0, done.stderr
        workers = int(done.stdout)
        assert 1 <= workers <= count, f"taskset -c {cpus}: {workers} worker threads"
