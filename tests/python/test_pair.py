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


@pytest.mark.parametrize("records, keywords, said", [
    (lambda: pair("lumped-000"), {"capacitor": "10n"}, "both records discharged 10 nF"),
    (lambda: (pair("lumped-000")[0], "missing.json"), {}, "missing.json"),
])
def test_refusals(records, keywords, said):
    with pytest.raises(coilfit.InputError, match=said):
        coilfit.analyse_pair(*records(), **keywords)
