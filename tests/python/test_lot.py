"""run_lot: the lot workflow of `coilfit batch` through the same library call, with the same tables and report."""

import importlib.util
import json

import pytest

import coilfit
from conftest import EXAMPLE_CONDITIONS, tool, tool_options


@pytest.fixture(scope="module")
def lot(tmp_path_factory):
    """A small lot: the master, coils a little apart, one cut off at its trough, one unreadable file."""
    folder = tmp_path_factory.mktemp("lot")
    coilfit.simulate(inductance=100e-6, noise=0.5, seed=1, out=folder / "master.txt")
    paths = []
    for k, L in enumerate([99.8e-6, 100.1e-6, 100.3e-6, 103e-6, 100e-6]):
        count = 1150 if k == 4 else 4000
        paths.append(str(folder / f"coil-{k}.txt"))
        coilfit.simulate(inductance=L, noise=0.5, seed=k + 2, count=count, out=paths[-1])
    broken = folder / "broken.txt"
    broken.write_text("1\n2\nx\n")
    paths.insert(2, str(broken))
    return folder, paths


CASES = {
    "batch": ({}, []),
    "master and limits": (dict(limit_L=2, limit_ear=50), ["--limit-l", "2", "--limit-ear", "50"]),
    "lot limits, by the exported analysis": (dict(lot_limits=True, lot_sigmas=4, exported_verdict=True),
                                             ["--lot-limits", "--lot-sigmas", "4", "--exported-verdict"]),
}


@pytest.mark.parametrize("name", CASES)
def test_tables_and_report_are_the_tools(lot, tmp_path, name):
    folder, paths = lot
    keywords, options = CASES[name]
    master = str(folder / "master.txt") if "limit_L" in keywords else None
    if master:
        options = options + ["--master", master]
    tool("batch", *paths, *tool_options(**EXAMPLE_CONDITIONS), *options, "--out", tmp_path / "tool.csv",
         "--report", tmp_path / "tool.html")
    tool("batch", *paths, *tool_options(**EXAMPLE_CONDITIONS), *options, "--out", tmp_path / "tool.json")
    result = coilfit.run_lot(paths, master=master, report=tmp_path / "lot.html", jobs=3, **keywords,
                             **EXAMPLE_CONDITIONS)
    assert result.csv == (tmp_path / "tool.csv").read_text()
    table = json.loads((tmp_path / "tool.json").read_text())
    assert result.records == table["records"]
    assert result.summary == table["summary"]
    assert (tmp_path / "lot.html").read_bytes() == (tmp_path / "tool.html").read_bytes()
    assert result.records[2]["verdict"]["code"] == "input-error"


@pytest.mark.parametrize("keywords, message", [
    (dict(limit_L=2), "need master"),
    (dict(lot_sigmas=4), "apply to lot_limits"),
    (dict(lot_limits=True, robust="median"), "give iqr or mad"),
    (dict(lot_limits=True, tolerance_R=(0.6, 0.4)), "lower not above upper"),
    (dict(master="coil-4.txt"), "the master has no good circuit fit"),
])
def test_settings_are_refused_as_the_tool_refuses_them(lot, keywords, message):
    folder, paths = lot
    if "master" in keywords:
        keywords = dict(keywords, master=folder / keywords["master"])
    with pytest.raises(coilfit.InputError, match=message):
        coilfit.run_lot(paths, **keywords, **EXAMPLE_CONDITIONS)


def test_the_summary_judges_by_the_fit_in_force(lot):
    _, paths = lot
    for exported, judged_by in ((False, "circuit fit"), (True, "exported analysis")):
        result = coilfit.run_lot(paths, exported_verdict=exported, **EXAMPLE_CONDITIONS)
        assert result.summary["judgedBy"] == judged_by
        header = result.csv.splitlines()[0].split(",")
        assert header[:5] == ["file", "verdict", "verdict_check", "exported_verdict", "physical_verdict"]
        assert header == list(coilfit.BATCH_COLUMNS)
        if not exported and importlib.util.find_spec("pandas"):
            frame = result.to_frame()
            assert list(frame["file"]) == [record["file"] for record in result.records]
            assert list(frame["verdict"]) == [record["physical"]["verdict"]["code"] if "physical" in record
                                              else record["verdict"]["code"] for record in result.records]
            assert list(frame["usable"]) == [record.get("answer", {}).get("usable", False)
                                             for record in result.records]
