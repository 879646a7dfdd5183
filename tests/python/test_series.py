"""coilfit.analyse_series: the same fields as `coilfit series --json`, and its refusals."""

import json

import pytest

import coilfit
from conftest import SOURCE_DIR, tool

SERIES = SOURCE_DIR / "tests" / "series" / "records"


def pulses(name):
    return sorted(str(p) for p in (SERIES / name).glob("pulse-*.json"))


@pytest.mark.parametrize("name", ["breakdown-000", "repeat-000", "partial-discharge-000"])
def test_the_tools_json(name):
    files = pulses(name)
    status, out, _ = tool("series", "--json", *files)
    assert coilfit.analyse_series(files) == json.loads(out)
    # Records read beforehand are the same records.
    assert coilfit.analyse_series([coilfit.read_record(f) for f in files], jobs=1) == json.loads(out)


def test_breakdown_and_its_minimum():
    result = coilfit.analyse_series(pulses("breakdown-000"))
    assert result["kind"] == "ramp"
    assert result["breakdown"]["detected"] and result["breakdown"]["atVoltage"] == 809
    # A minimum shift beyond what the short does leaves its R to decide.
    assert coilfit.analyse_series(pulses("breakdown-000"), min_frequency_shift=50)["breakdown"]["detected"]


@pytest.mark.parametrize("records, said", [
    (lambda: pulses("repeat-000")[:1], "at least 2 records"),
    (lambda: pulses("repeat-000")[:2] + pulses("breakdown-000")[:1], "source capacitor"),
    (lambda: [pulses("repeat-000")[0], "missing.json"], "missing.json"),
])
def test_refusals(records, said):
    with pytest.raises(coilfit.InputError, match=said):
        coilfit.analyse_series(records())


def test_arguments():
    with pytest.raises(TypeError):
        coilfit.analyse_series("pulse-01.json")
    with pytest.raises(ValueError):
        coilfit.analyse_series(pulses("repeat-000"), min_frequency_shift=-1)
