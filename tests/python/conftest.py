"""Fixtures of the Python package's tests: the tool and the shared library as references."""

import ctypes
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

SOURCE_DIR = Path(os.environ["COILFIT_SOURCE_DIR"])
TOOL = os.environ["COILFIT_TOOL"]
EXAMPLE = SOURCE_DIR / "tests" / "golden" / "ideal_loop_100uH.txt"
EXAMPLE_CONDITIONS = dict(rate="200M", voltage="1000", capacitor="10n", discharge_index="500")


def tool(*args, check_status=(0, 1)):
    """Runs the coilfit tool; returns (status, stdout, stderr)."""
    done = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    assert done.returncode in check_status, done.stderr
    return done.returncode, done.stdout, done.stderr


def tool_options(**conditions):
    options = []
    for name, value in conditions.items():
        options += ["--" + name.replace("_", "-"), str(value)]
    return options


def tool_json(record, **conditions):
    """What `coilfit analyse RECORD --json` writes, as text."""
    return tool("analyse", record, "--json", *tool_options(**conditions))[1]


class CLibrary:
    """CALC_L_R of the shared library, through ctypes, as a C host calls it."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        d, i = ctypes.c_double, ctypes.c_int
        self.lib.CALC_L_R.restype = None
        self.lib.CALC_L_R.argtypes = [i, i, i, i, i, d, d, d, d, d, d, d, i, ctypes.POINTER(d), i] + \
            [ctypes.POINTER(d)] * 5 + [ctypes.POINTER(i), ctypes.POINTER(d)]

    def calc_l_r(self, dischargeIndex, rateCode, voltageFactors, capacitanceCode, samples, sampleCount=None,
                 aux_ints=(0, 0, 0), aux_reals=(0.0, 0.0, 0.0, 0.0)):
        samples = np.ascontiguousarray(samples, dtype=np.float64)
        count = len(samples) if sampleCount is None else sampleCount
        outputs = [ctypes.c_double() for _ in range(5)]
        iterations = ctypes.c_int()
        waveform = np.zeros(max(count, 0), dtype=np.float64)
        pointer = ctypes.POINTER(ctypes.c_double)
        self.lib.CALC_L_R(dischargeIndex, *aux_ints, rateCode, *aux_reals, *voltageFactors, capacitanceCode,
                          samples.ctypes.data_as(pointer), count, *[ctypes.byref(o) for o in outputs],
                          ctypes.byref(iterations), waveform.ctypes.data_as(pointer))
        return (*[o.value for o in outputs], iterations.value, waveform)


@pytest.fixture(scope="session")
def c_library():
    return CLibrary(os.environ["COILFIT_LIBRARY"])


def bits(value):
    """The exact bits of a double (NaN payloads and signed zeros included)."""
    return np.float64(value).tobytes()


def same_bits(a, b):
    return np.asarray(a, dtype=np.float64).tobytes() == np.asarray(b, dtype=np.float64).tobytes()


@pytest.fixture(scope="session")
def records(tmp_path_factory):
    """Varied records as files, with the tool options that analyse them: the ideal-loop
    record of the golden outputs, a 30 nF test at 50 MHz, a heavily damped coil, a JSON record that carries
    its conditions, a flat record (no pulse) and a short one."""
    folder = tmp_path_factory.mktemp("records")
    table = {"example": (EXAMPLE, EXAMPLE_CONDITIONS)}

    def simulate(name, conditions, *options):
        path = folder / name
        tool("simulate", *options, "--out", path, check_status=(0,))
        table[path.stem] = (path, conditions)

    simulate("large_capacitor.txt", dict(rate="50M", voltage="800", capacitor="30n", discharge_index="200"),
             "--inductance", "330u", "--resistance", "1.2", "--voltage", "800", "--capacitor", "30n",
             "--rate", "50M", "--count", "3000", "--discharge-index", "200", "--noise", "0.3", "--seed", "4")
    simulate("damped.txt", dict(rate="100M", voltage="1000", capacitor="10n", discharge_index="300"),
             "--inductance", "20u", "--resistance", "25", "--rate", "100M", "--discharge-index", "300",
             "--noise", "0.5", "--seed", "5")
    simulate("carries_conditions.json", {}, "--inductance", "47u", "--resistance", "0.2", "--V0", "950",
             "--noise", "1", "--seed", "6", "--count", "8192")
    flat = folder / "flat.txt"
    flat.write_text("\n".join(["0.5"] * 2000) + "\n")
    table["flat"] = (flat, EXAMPLE_CONDITIONS)
    short = folder / "short.txt"
    short.write_text("\n".join(str(v) for v in np.sin(np.arange(100) / 5.0) * 900) + "\n")
    table["short"] = (short, EXAMPLE_CONDITIONS)
    return table
