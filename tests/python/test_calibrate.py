"""calibrate() and analyse(setup=...) against the tool, on ngspice records of a set-up."""

import json
import warnings

import pytest

import coilfit
from conftest import SOURCE_DIR, tool

PAIRS = SOURCE_DIR / "tests" / "circuit" / "ngspice" / "pairs"


def truth(name):
    return json.loads((PAIRS / name).read_text())["truth"]


def test_calibrate_gives_the_tools_setup_and_analyse_takes_it(tmp_path):
    t = truth("setup-000-c1-10n.json")
    out = tmp_path / "setup.json"
    setup = coilfit.calibrate(PAIRS / "setup-000-c1-10n.json", known_inductance=t["L"], known_resistance=t["R"],
                              known_resistance_sigma=0.001, out=out)
    _, printed, _ = tool("calibrate", PAIRS / "setup-000-c1-10n.json", "--known-inductance", repr(t["L"]),
                         "--known-resistance", repr(t["R"]), "--known-resistance-sigma", "0.001",
                         "--out", tmp_path / "tool.json", "--json")
    expected = json.loads(printed)
    for key in ("sourceResistance", "sigmaSourceResistance", "gain", "sigmaGain", "fitQuality", "warnings"):
        assert setup[key] == expected[key], key
    assert json.loads(out.read_text())["sourceResistance"] == setup["sourceResistance"]
    assert abs(setup["sourceResistance"] - t["R0"]) < 0.01

    record = PAIRS / "setup-000-c2-10n.json"
    from_file = coilfit.analyse(record, setup=out).to_dict()["physical"]
    from_dict = coilfit.analyse(record, setup=setup).to_dict()["physical"]
    _, analysed, _ = tool("analyse", record, "--json", "--setup", out)
    assert from_file == json.loads(analysed)["physical"]
    assert from_file["setup"]["file"] == str(out)
    assert from_dict["setup"]["file"] is None
    assert from_dict["L"] == from_file["L"]
    many = coilfit.analyse_many([record, record], setup=out)
    assert [a.to_dict()["physical"]["L"] for a in many] == [from_file["L"]] * 2


def test_the_reference_on_both_capacitors_gives_the_tools_setup(tmp_path):
    t = truth("setup-000-c1-10n.json")
    both = [PAIRS / "setup-000-c1-10n.json", PAIRS / "setup-000-c1-30n.json"]
    setup = coilfit.calibrate(both, known_inductance=t["L"], known_resistance=t["R"])
    _, printed, _ = tool("calibrate", *both, "--known-inductance", repr(t["L"]), "--known-resistance", repr(t["R"]),
                         "--out", tmp_path / "tool.json", "--json")
    expected = json.loads(printed)
    for key in ("sourceResistance", "sigmaSourceResistance", "gain", "sigmaGain", "fitQuality"):
        assert setup[key] == expected[key], key
    assert [r["file"] for r in setup["reference"]["records"]] == [str(p) for p in both]


def test_bad_input_is_refused_and_nothing_written(tmp_path):
    t = truth("setup-000-c1-10n.json")
    out = tmp_path / "setup.json"
    with pytest.raises(coilfit.InputError, match="not good"):
        coilfit.calibrate(PAIRS / "setup-000-c1-10n.json", known_inductance=1.05 * t["L"], known_resistance=t["R"],
                          out=out)
    with pytest.raises(coilfit.InputError, match="non-negative sigma"):
        coilfit.calibrate(PAIRS / "setup-000-c1-10n.json", known_inductance=t["L"], known_resistance=t["R"],
                          known_inductance_sigma=-1e-9, out=out)
    assert not out.exists()
    record = PAIRS / "setup-000-c2-10n.json"
    with pytest.raises(coilfit.InputError, match="cannot open"):
        coilfit.analyse(record, setup=tmp_path / "none.json")
    with pytest.raises(coilfit.InputError, match="sigmaGain"):
        coilfit.analyse(record, setup={"sourceResistance": 12.2, "gain": 1.0, "sigmaGain": -0.1})
    with pytest.raises(TypeError):
        coilfit.analyse(record, setup=12.2)


def test_a_reference_the_model_does_not_describe_warns():
    t = truth("setup-lead-000-c1-10n.json")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        setup = coilfit.calibrate(PAIRS / "setup-lead-000-c1-10n.json", known_inductance=t["L"],
                                  known_resistance=t["R"])
    assert len(setup["warnings"]) == 1
    assert [str(w.message) for w in caught] == setup["warnings"]


def test_a_series_takes_the_setup_for_every_pulse():
    records = sorted((SOURCE_DIR / "tests" / "series" / "records" / "repeat-000").glob("*.json"))
    series = coilfit.analyse_series(records, setup={"sourceResistance": 12.25, "sigmaSourceResistance": 0.002,
                                                    "gain": 1.0})
    assert series["setup"] == {"file": None, "sourceResistance": 12.25, "sigmaSourceResistance": 0.002,
                               "gain": 1.0, "sigmaGain": 0.0}
    assert "setup" not in coilfit.analyse_series(records)
