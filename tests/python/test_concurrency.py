"""coilfit.analyse_many: threads without the interpreter, results in order."""

import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import coilfit
from conftest import EXAMPLE

CONDITIONS = dict(rate="200M", voltage=1000, capacitor="10n", discharge_index=500)


def lot(count):
    """Records of different coils, so that a result in the wrong place shows."""
    return [coilfit.simulate(inductance=(80 + k) * 1e-6, resistance=0.3 + 0.01 * k, noise=0.5, seed=k)
            for k in range(count)]


def test_results_in_order_are_those_of_serial_analyses():
    records = lot(24)
    serial = [coilfit.analyse(record).to_json() for record in records]
    for jobs in (1, 4, 24):
        parallel = coilfit.analyse_many(records, jobs=jobs)
        assert [result.to_json() for result in parallel] == serial
    lean = coilfit.analyse_many(records, jobs=4, waveforms=False)
    assert [result.to_json() for result in lean] == serial and len(lean[0].waveform) == 0


def test_files_arrays_and_records_mix_and_failures_stay_in_place(tmp_path):
    example = coilfit.read_record(EXAMPLE)
    missing = str(tmp_path / "missing.txt")
    items = [EXAMPLE, missing, np.array(example.samples), np.array([0.0, np.nan]), example]
    kept = coilfit.analyse_many(items, jobs=3, errors="keep", **CONDITIONS)
    assert [type(item) for item in kept] == [coilfit.Analysis, coilfit.InputError, coilfit.Analysis,
                                             coilfit.InputError, coilfit.Analysis]
    assert kept[1].path == missing and str(kept[1]).startswith(missing + ": cannot open")
    assert str(kept[3]) == "<array 3>: samples[1] is not a number"
    assert kept[0].L == kept[2].L == kept[4].L
    with pytest.raises(coilfit.InputError, match="missing.txt: cannot open"):
        coilfit.analyse_many(items, jobs=3, **CONDITIONS)
    with pytest.raises(ValueError, match="jobs 0: give 1 to 4096 threads"):
        coilfit.analyse_many(items, jobs=0, **CONDITIONS)
    for jobs in (True, np.True_, 2.0):
        with pytest.raises(TypeError, match="jobs: give an integer"):
            coilfit.analyse_many(items, jobs=jobs, **CONDITIONS)
    assert coilfit.analyse_many([], jobs=2) == []


def test_other_python_threads_run_during_the_analyses():
    records = lot(8) * 25
    started = threading.Event()
    results = []

    def analyse():
        started.set()
        results.extend(coilfit.analyse_many(records, jobs=2))

    worker = threading.Thread(target=analyse)
    worker.start()
    started.wait()
    # With the interpreter held by the analyses, this loop would not get to run.
    spins = 0
    while worker.is_alive():
        spins += 1
    worker.join()
    assert len(results) == len(records)
    assert spins > 1000


def test_ctrl_c_stops_the_workers_and_raises_keyboard_interrupt():
    # A run far too long to wait for: only an interruption between records ends it.
    child = """
import sys, coilfit
print("started", flush=True)
try:
    coilfit.analyse_many([sys.argv[1]] * 100000, jobs=2, waveforms=False, rate="200M", voltage=1000,
                         capacitor="10n", discharge_index=500)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""
    process = subprocess.Popen([sys.executable, "-c", child, str(EXAMPLE)], stdout=subprocess.PIPE, text=True,
                               env=os.environ)
    try:
        assert process.stdout.readline() == "started\n"
        # Into the analyses: a record analysed since leaves its workers busy.
        threading.Event().wait(0.5)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=120) == 0
        assert process.stdout.read() == "interrupted\n"
    finally:
        process.kill()
        process.wait()
