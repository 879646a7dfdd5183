"""coilfit.analyse, read_record and simulate: the tool's results, JSON and messages."""

import json
import math
import pickle

import numpy as np
import pytest

import coilfit
from conftest import EXAMPLE, EXAMPLE_CONDITIONS, same_bits, tool, tool_json, tool_options


@pytest.mark.parametrize("name", ["example", "large_capacitor", "damped", "carries_conditions", "flat", "short"])
def test_json_is_what_the_tool_writes(records, name):
    path, conditions = records[name]
    expected = tool_json(path, **conditions)
    result = coilfit.analyse(str(path), **conditions)
    assert result.to_json() == expected
    assert result.to_dict() == json.loads(expected)
    # The same record read first, and given as samples (which carry no conditions).
    record = coilfit.read_record(path)
    assert coilfit.analyse(record, **conditions).to_json() == expected
    if conditions:
        assert coilfit.analyse(np.array(record.samples), name=str(path), **conditions).to_json() == expected


def test_result_fields_are_the_exported_result_and_views_of_the_json(c_library, records):
    result = coilfit.analyse(EXAMPLE, rate=200e6, voltage=1000, capacitor=10e-9, discharge_index=500)
    document = result.to_dict()
    for name in ("L", "R", "V0", "Cx", "error", "iterations"):
        assert getattr(result, name) == document["result"][name]
    record = coilfit.read_record(EXAMPLE)
    c = c_library.calc_l_r(500, 5, (1000.0, 1.0, 1.0), 10, record.samples)
    assert same_bits(result.waveform, c[6]) and same_bits(result.V0, c[0])
    assert not result.waveform.flags.writeable
    assert result.verdict.code == document["verdict"]["code"] and result.physical.verdict.code == "good-fit"
    assert result.trace.onset_index == document["trace"]["onsetIndex"] == result.trace["onsetIndex"]
    for view in (result.trace, result.conditions, result.physical):
        for key in view:  # every field under its Python spelling too
            assert coilfit._snake(key) in dir(view) and getattr(view, coilfit._snake(key)) == view[key], key
    assert result.conditions.sample_rate == 200e6
    assert result.sample_count == 4000 and len(result.smoothed) == 4000
    assert result.relative_residual == document["relativeResidual"]
    assert result.physical.L == document["physical"]["L"] and result.physical.sigma_L == document["physical"]["sigmaL"]
    again = pickle.loads(pickle.dumps(result))
    assert again.to_json() == result.to_json() and same_bits(again.waveform, result.waveform)
    assert pickle.loads(pickle.dumps(result.trace)) == result.trace


def test_model_uncertainty_is_the_tools_option():
    conditions = dict(rate=200e6, voltage=1000, capacitor=10e-9, discharge_index=500)
    plain = coilfit.analyse(EXAMPLE, **conditions).physical
    for declared in (0.001, "0.1%"):
        widened = coilfit.analyse(EXAMPLE, model_uncertainty=declared, **conditions)
        assert widened.to_json() == tool_json(EXAMPLE, **conditions, model_uncertainty="0.1%")
        assert widened.physical.L == plain.L
        assert widened.physical.sigma_L == pytest.approx(math.hypot(plain.sigma_L, 0.001 * plain.L), rel=1e-12)
    [many] = coilfit.analyse_many([EXAMPLE], model_uncertainty=0.001, **conditions)
    assert many.physical.sigma_R == pytest.approx(math.hypot(plain.sigma_R, 0.001 * plain.R), rel=1e-12)
    for bad in (-0.1, 2.0, "x%"):
        with pytest.raises(coilfit.InputError, match="model"):
            coilfit.analyse(EXAMPLE, model_uncertainty=bad, **conditions)
    with pytest.raises(TypeError):
        coilfit.analyse(EXAMPLE, model_uncertainty=[0.1], **conditions)


def test_excluded_spans_are_the_circuit_fits(records):
    # Three samples held at the peak are clipping to the circuit fit, which
    # says so; a sample far beyond the charge is left out as not usable.
    samples = np.array(coilfit.read_record(EXAMPLE).samples)
    peak = int(np.argmax(samples))
    samples[peak - 1] = samples[peak + 1] = samples[peak]
    samples[3000] = 1e9
    result = coilfit.analyse(samples, rate=200e6, voltage=1000, capacitor=10e-9, discharge_index=500)
    assert result.excluded_spans == [(peak - 1, peak + 1, "saturated"), (3000, 3000, "not-usable")]
    assert result.physical.saturated_samples == 3 and "clipped" in result.verdict.text
    assert pickle.loads(pickle.dumps(result)).excluded_spans == result.excluded_spans


def test_a_record_without_a_fit_reads_as_not_a_number(records):
    path, conditions = records["flat"]
    result = coilfit.analyse(str(path), **conditions)
    assert result.verdict.code == "no-pulse"
    assert math.isnan(result.relative_residual) and result.to_dict()["relativeResidual"] is None


@pytest.mark.parametrize("numbers, spellings", [
    (dict(rate=200e6, capacitor=10e-9, voltage=1000.0), dict(rate="200MHz", capacitor="10nF", voltage="1k")),
    (dict(rate=200_000_000, capacitor=30e-9, voltage=1000), dict(rate="5", capacitor="30", voltage="1000V")),
    (dict(rate=2e8, voltage_factors=(500.0, 2.0, 1.0), capacitor=10e-9), dict(rate="200M", voltage_factors="500,2,1",
                                                                               capacitor="10n")),
])
def test_conditions_as_numbers_or_as_the_tool_spells_them(numbers, spellings):
    a = coilfit.analyse(EXAMPLE, discharge_index=500, **numbers)
    b = coilfit.analyse(EXAMPLE, discharge_index="500", **spellings)
    assert a.to_json() == b.to_json()


def tool_message(*args):
    status, _, stderr = tool(*args, check_status=(2,))
    assert stderr.startswith("coilfit: ")
    return stderr[len("coilfit: "):].rstrip("\n")


def test_bad_input_raises_the_tools_message(tmp_path, records):
    missing = tmp_path / "missing.txt"
    bare = records["flat"][0]  # a record without conditions
    cases = [
        ((str(bare),), {}, ("analyse", bare)),
        ((str(missing),), EXAMPLE_CONDITIONS, ("analyse", missing, *tool_options(**EXAMPLE_CONDITIONS))),
        ((EXAMPLE,), dict(EXAMPLE_CONDITIONS, rate="7M"), ("analyse", EXAMPLE,
                                                           *tool_options(**dict(EXAMPLE_CONDITIONS, rate="7M")))),
    ]
    for args, conditions, tool_args in cases:
        with pytest.raises(coilfit.InputError) as raised:
            coilfit.analyse(*args, **conditions)
        assert str(raised.value) == tool_message(*tool_args)
    assert raised.value.path is None  # an option, not a record
    with pytest.raises(coilfit.InputError) as raised:
        coilfit.read_record(missing)
    assert str(raised.value) == tool_message("analyse", missing, *tool_options(**EXAMPLE_CONDITIONS))
    assert raised.value.path == str(missing) and isinstance(raised.value, ValueError)


@pytest.mark.parametrize("samples, conditions, message", [
    (np.array([1.0, np.inf, 2.0]), EXAMPLE_CONDITIONS, "<array>: samples[1] is not a number"),
    (np.zeros(8193), EXAMPLE_CONDITIONS, "<array>: 8193 samples; at most 8192 can be analysed"),
    # Refused by its length, before a copy of 8 GB is made.
    (np.broadcast_to(0.0, (2**30,)), EXAMPLE_CONDITIONS, "<array>: 1073741824 samples; at most 8192 can be analysed"),
    (np.zeros(0), EXAMPLE_CONDITIONS, "<array>: no samples found"),
    ([], EXAMPLE_CONDITIONS, "<array>: no samples found"),
    (np.zeros(4000), dict(EXAMPLE_CONDITIONS, rate=5), "rate 5: unknown sampling rate"),
    (np.zeros(4000), dict(EXAMPLE_CONDITIONS, capacitor=20e-9), "capacitor 2e-08: unknown source capacitor"),
    (np.zeros(4000), dict(EXAMPLE_CONDITIONS, voltage=float("nan")), "voltage nan: not a voltage"),
    (np.zeros(4000), dict(EXAMPLE_CONDITIONS, voltage=None, voltage_factors=(1, 2)), "give three finite numbers"),
    (np.zeros(4000), dict(EXAMPLE_CONDITIONS, discharge_index=-1), "discharge_index -1: give a sample index"),
    (np.zeros(4000), dict(EXAMPLE_CONDITIONS, discharge_index=None), "<array>: no discharge index"),
])
def test_samples_and_conditions_are_refused_as_the_tool_refuses_them(samples, conditions, message):
    with pytest.raises(coilfit.InputError, match=message.replace("[", r"\[").replace("]", r"\]")):
        coilfit.analyse(samples, **conditions)


def test_read_record_gives_the_files_conditions_and_samples(tmp_path):
    path = tmp_path / "record.json"
    path.write_text(json.dumps({"dischargeIndex": 20, "rateCode": 4, "voltageFactor1": 500, "voltageFactor2": 2,
                                "voltageFactor3": 1, "capacitanceCode": 30, "auxInt3": 9, "auxReal2": 0.5,
                                "samples": [0.0, 1.5, -2.25, 3.0], "sampleCount": 3}))
    record = coilfit.read_record(path)
    assert record.path == str(path) and len(record) == 3
    assert record.samples.tolist() == [0.0, 1.5, -2.25] and not record.samples.flags.writeable
    assert (record.discharge_index, record.rate_code, record.capacitance_code) == (20, 4, 30)
    assert record.voltage_factors == (500.0, 2.0, 1.0)
    assert record.aux_ints == (0, 9, 0) and record.aux_reals == (0.0, 0.5, 0.0, 0.0)
    csv = tmp_path / "two.csv"
    csv.write_text("time,volts\n0,1.5\n1,2.5\n")
    assert coilfit.read_record(csv, column="volts").samples.tolist() == [1.5, 2.5]
    # A text record's conditions come from its comment header, when it has one.
    text = coilfit.read_record(EXAMPLE)
    assert (text.rate_code, text.voltage_factors, text.capacitance_code, text.discharge_index) == \
        (5, (1000.0, 1.0, 1.0), 10, 500)
    bare = tmp_path / "bare.txt"
    bare.write_text("0.5\n1.5\n")
    assert coilfit.read_record(bare).rate_code is None and coilfit.read_record(bare).voltage_factors is None


@pytest.mark.parametrize("suffix", [".txt", ".json"])
def test_simulate_writes_the_tools_record(tmp_path, suffix):
    ours, theirs = tmp_path / ("ours" + suffix), tmp_path / ("theirs" + suffix)
    record = coilfit.simulate(inductance=47e-6, resistance=0.8, load=150e-12, voltage="900", capacitor="30n",
                              rate=100e6, count=3000, discharge_index=250, noise=0.5, seed=9, quantise=0.25,
                              out=ours)
    tool("simulate", "--inductance", "47u", "--resistance", "0.8", "--load", "150p", "--voltage", "900",
         "--capacitor", "30n", "--rate", "100M", "--count", "3000", "--discharge-index", "250", "--noise", "0.5",
         "--seed", "9", "--quantise", "0.25", "--out", theirs, check_status=(0,))
    assert ours.read_bytes() == theirs.read_bytes()
    assert same_bits(record.samples, coilfit.read_record(theirs).samples)
    assert (record.rate_code, record.capacitance_code, record.discharge_index) == (4, 30, 250)
    # The record carries its conditions, so it analyses as the file does with them.
    assert coilfit.analyse(record).L == coilfit.analyse(theirs, rate="100M", voltage=900, capacitor="30n",
                                                        discharge_index=250).L


@pytest.mark.parametrize("ours, theirs", [
    (dict(front_end=3e-9), ["--front-end", "3n"]),
    (dict(ideal=True), ["--ideal"]),
    (dict(V0=950.0), ["--V0", "950"]),
])
def test_simulate_takes_the_tools_models(tmp_path, ours, theirs):
    mine, tools = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    coilfit.simulate(noise=0.5, seed=3, out=mine, **ours)
    tool("simulate", "--noise", "0.5", "--seed", "3", "--out", tools, *theirs, check_status=(0,))
    assert mine.read_bytes() == tools.read_bytes()


@pytest.mark.parametrize("arguments, message", [
    (dict(front_end=1e-9, ideal=True), "front_end: the ideal loop has no front end"),
    (dict(inductance=0.0), "inductance 0: give a positive number"),
    (dict(resistance=-1.0), "resistance -1: give a non-negative number"),
    (dict(noise=float("nan")), "noise nan: give a non-negative number"),
    (dict(count=0), "count 0: give 1 to 1000000"),
    (dict(rate="7M"), "--rate '7M': unknown sampling rate"),
])
def test_simulate_refuses_what_the_tool_refuses(arguments, message):
    with pytest.raises(coilfit.InputError, match=message):
        coilfit.simulate(**arguments)


@pytest.mark.parametrize("arguments", [dict(count=True), dict(discharge_index=True), dict(count=4000.0)])
def test_simulate_takes_whole_numbers_only(arguments):
    with pytest.raises(TypeError, match="give an integer, not"):
        coilfit.simulate(**arguments)


def test_simulate_writes_a_record_whole_or_not_at_all(tmp_path):
    with pytest.raises(coilfit.OutputError, match="missing"):
        coilfit.simulate(out=tmp_path / "missing" / "record.txt")
    assert not (tmp_path / "missing").exists()


def test_repr_and_answer_give_the_fit_in_force(records):
    result = coilfit.analyse(EXAMPLE, rate=200e6, voltage=1000, capacitor=10e-9, discharge_index=500)
    assert result.answer.fit == "circuit" and result.answer.usable is True
    assert (result.answer.L, result.answer.sigma_L) == (result.physical.L, result.physical.sigma_L)
    answer = result.answer
    assert repr(result) == (f"<coilfit.Analysis {str(EXAMPLE)!r}: L 99.02783 \u00b1 {answer.sigma_L * 1e6:.2g} uH, "
                            f"R 0.6120717 \u00b1 {answer.sigma_R:.2g} ohm by the circuit fit: good-fit, values usable>")
    path, conditions = records["flat"]
    flat = coilfit.analyse(str(path), **conditions)
    assert flat.answer.L is None and flat.answer.usable is False
    assert repr(flat).endswith(": no L and R by the circuit fit: %s, values not usable>" % flat.answer.verdict)


def test_to_frame_is_the_batch_table_in_pandas(records):
    pandas = pytest.importorskip("pandas")
    good = coilfit.analyse(EXAMPLE, rate=200e6, voltage=1000, capacitor=10e-9, discharge_index=500)
    path, conditions = records["flat"]
    results = coilfit.analyse_many([EXAMPLE, str(path), str(path) + ".missing"], errors="keep", rate=200e6,
                                   voltage=1000, capacitor=10e-9, discharge_index=500)
    frame = coilfit.to_frame(results)
    assert isinstance(frame, pandas.DataFrame) and list(frame.columns) == list(coilfit.BATCH_COLUMNS)
    assert list(frame["verdict"]) == ["good-fit", results[1].answer.verdict, "input-error"]
    assert frame["physical_L_H"][0] == good.physical.L and math.isnan(frame["physical_L_H"][2])
    assert list(frame["usable"]) == [True, False, False]
    engineering = good.to_frame(units="engineering")
    assert engineering["physical_L_uH"][0] == pytest.approx(good.physical.L * 1e6, rel=1e-15)
    assert engineering["Cx_pF"][0] == pytest.approx(good.Cx * 1e12, rel=1e-15)
    assert "L_H" not in engineering.columns and engineering["R_ohm"][0] == good.R
    with pytest.raises(ValueError, match="units='mks'"):
        good.to_frame(units="mks")


def test_to_frame_without_pandas_says_what_to_install(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "pandas", None)
    result = coilfit.analyse(EXAMPLE, rate=200e6, voltage=1000, capacitor=10e-9, discharge_index=500)
    with pytest.raises(ImportError, match="python3-pandas"):
        result.to_frame()


def test_fit_report_lists_every_fitted_parameter_and_the_correlations(records):
    result = coilfit.analyse(EXAMPLE, rate=200e6, voltage=1000, capacitor=10e-9, discharge_index=500)
    covariance = result.physical.covariance
    assert covariance.names[:3] == ["L", "R", "Cx"] and len(covariance.matrix) == len(covariance.names)
    report = result.fit_report()
    physical = result.physical
    # What the solver counted: its iterations, not the model's evaluations.
    assert f"    # iterations       = {physical['iterations']} (of the least-squares solver)\n" in report
    assert f"    # variables        = {len(covariance.names)}\n" in report
    assert f"    # data points      = {physical.degrees_of_freedom + len(covariance.names)}\n" in report
    assert f"    reduced chi-square = {physical.reduced_chi_square:.8g}\n" in report
    for name in covariance.names + ["V0"]:
        assert f"\n    {name + ':':<24}" in report, name
    assert f"    L:                      {physical.L:.8g} +/- {physical.sigma_L:.8g} H (" in report
    assert f"    {'C(L, R)':<40}= {physical.correlation_LR:+.4f}\n" in report
    assert report.endswith("[[Verdict]] good fit; values usable\n")
    # Only correlations of the size asked for, largest first.
    shown = [float(line.split("=")[1]) for line in report.splitlines() if line.startswith("    C(")]
    assert shown == sorted(shown, key=lambda c: -abs(c)) and all(abs(c) >= 0.1 for c in shown)
    fewer = result.fit_report(min_correlation=0.9).count("\n    C(")
    assert 0 < fewer < len(shown)
    path, conditions = records["flat"]
    assert "no values" in coilfit.analyse(str(path), **conditions).fit_report().splitlines()[0]
