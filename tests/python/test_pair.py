"""coilfit.analyse_pair: the same fields as `coilfit pair --json`, and its refusals."""

import json

import pytest

import coilfit
from conftest import SOURCE_DIR, tool

PAIRS = SOURCE_DIR / "tests" / "circuit" / "ngspice" / "pairs"


def pair(name):
    return str(PAIRS / f"{name}-10n.json"), str(PAIRS / f"{name}-30n.json")


@pytest.mark.parametrize("name, detected", [("skin-000", True), ("lumped-000", False)])
def test_the_tools_json(name, detected):
    a, b = pair(name)
    status, out, _ = tool("pair", "--json", a, b)
    assert status == 0
    result = coilfit.analyse_pair(a, b)
    assert result == json.loads(out)
    assert result["dispersion"]["detected"] is detected
    # Records read beforehand are the same records.
    assert coilfit.analyse_pair(coilfit.read_record(a), coilfit.read_record(b)) == result


def test_the_setup_as_the_tool_takes_it():
    a, b = pair("setup-000-c1")
    truth = json.loads((PAIRS / "setup-000-c1-10n.json").read_text())["truth"]
    status, out, _ = tool("pair", "--json", a, b, "--source-resistance", repr(truth["R0"]), "--gain", repr(truth["gain"]))
    assert status == 0
    result = coilfit.analyse_pair(a, b, setup={"sourceResistance": truth["R0"], "gain": truth["gain"]})
    assert result == json.loads(out)
    assert result["setup"]["sourceResistance"] == truth["R0"]


@pytest.mark.parametrize("records, keywords, said", [
    (lambda: pair("lumped-000"), {"capacitor": "10n"}, "both records discharged 10 nF"),
    (lambda: (pair("lumped-000")[0], "missing.json"), {}, "missing.json"),
    (lambda: pair("lumped-000"), {"setup": {"sourceResistance": 12.2, "gain": 1, "sigmaGain": -1}}, "sigmaGain"),
])
def test_refusals(records, keywords, said):
    with pytest.raises(coilfit.InputError, match=said):
        coilfit.analyse_pair(*records(), **keywords)
