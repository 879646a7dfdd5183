"""coilfit.history(): the results database as the tool's history --json gives it."""

import json

import pytest

import coilfit
from conftest import tool

CONDITIONS = ["--rate", "200M", "--voltage", "1000", "--capacitor", "10n", "--discharge-index", "500"]


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    folder = tmp_path_factory.mktemp("history")
    records = []
    for k in range(6):
        path = folder / f"coil-{k}.txt"
        coilfit.simulate(inductance=100e-6 * (1 + 0.002 * (k - 3)), noise=0.5, seed=k + 1, out=path)
        records.append(str(path))
    db = folder / "results.db"
    tool("batch", *records, *CONDITIONS, "--history", db, "--product", "P", "--lot", "A", "--station", "S1",
         "--out", folder / "a.csv", check_status=(0,))
    return db


def test_rows_and_charts_are_the_tools(database):
    expected = json.loads(tool("history", database, "--json", check_status=(0,))[1])
    rows = coilfit.history(database)
    assert rows == expected["records"]
    assert len(rows) == 6 and rows[0]["lot"] == "A" and rows[0]["station"] == "S1"
    assert set(rows[0]["rules"]) == {"L", "R", "Cx", "V0"}
    whole = coilfit.history(str(database), charts=True)
    assert whole["charts"]["L"]["phase"] == "selection"
    assert whole == expected
    assert coilfit.history(database, lot="B") == []
    assert len(coilfit.history(database, since="2000-01-01", until="2999-12-31")) == 6


def test_as_frame(database):
    import pandas  # Debian's python3-pandas: bash scripts/install-deps.sh database
    frame = coilfit.history(database, as_frame=True)
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame["L"]) == [row["L"] for row in coilfit.history(database)]


@pytest.mark.parametrize("arguments, says", [
    (dict(since="last week"), "--since"),
    (dict(until="2026-02-30"), "--until"),
    (dict(limits="/nonexistent/limits.txt"), "limits"),
])
def test_bad_input(database, arguments, says):
    with pytest.raises(coilfit.InputError, match=says):
        coilfit.history(database, **arguments)


@pytest.mark.parametrize("jobs", [True, 0, 2.5])
def test_jobs_must_be_a_count(database, jobs):
    with pytest.raises((TypeError, ValueError)):
        coilfit.history(database, jobs=jobs)


def test_no_database(tmp_path):
    with pytest.raises(coilfit.InputError, match="no such results database"):
        coilfit.history(tmp_path / "none.db")
    with pytest.raises(TypeError):
        coilfit.history(tmp_path / "none.db", product=3)
