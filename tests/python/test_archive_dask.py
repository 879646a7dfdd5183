"""examples/archive_dask.py on a LocalCluster of 2 workers: the table of `coilfit batch`."""

import re
import subprocess
import sys

import pytest

import coilfit
from conftest import SOURCE_DIR, tool

SCRIPT = SOURCE_DIR / "examples" / "archive_dask.py"
CONDITIONS = ["--rate", "200M", "--voltage", "1000", "--capacitor", "10n", "--discharge-index", "500"]


def make_archive(root):
    """200 simulated records of varied coils in a folder tree, one unreadable file and one that is no record."""
    paths = []
    for k in range(200):
        folder = root / f"line{k % 3}" / f"week{k % 5}"
        folder.mkdir(parents=True, exist_ok=True)
        suffix = ".json" if k % 2 else ".txt"
        path = folder / f"record{k:03d}{suffix}"
        coilfit.simulate(inductance=(90 + 0.1 * k) * 1e-6, resistance=0.4 + 0.001 * k, noise=0.5, seed=k, out=path)
        paths.append(str(path))
    broken = root / "line1" / "week2" / "broken.txt"
    broken.write_text("not a number\n")
    (root / "line0" / "week0" / "notes.md").write_text("not a record\n")
    # Files within each leaf folder, leaf folders in sorted order: the walk order.
    return sorted(paths + [str(broken)])


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """The archive and the table `coilfit batch` writes for its files."""
    root = tmp_path_factory.mktemp("archive")
    files = make_archive(root / "records")
    batch = root / "batch.csv"
    summary = tool("batch", *files, *CONDITIONS, "--jobs", "2", "--out", batch)[1]
    return root / "records", batch.read_text(), counts(summary, r"lot +(.*)\n", r"circuit fit (\d+) good fits")


def counts(summary, lot, circuit):
    """The numbers of a lot summary line and its circuit-fit good fits."""
    return re.findall(r"\d+", re.search(lot, summary).group(1)) + [re.search(circuit, summary).group(1)]


def run_script(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True)


# Debian's distributed starts its event loop in a way its tornado deprecates.
@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
@pytest.mark.parametrize("where", ["local cluster", "scheduler address"])
def test_rows_are_those_of_the_batch(tmp_path, archive, where):
    records, expected, expected_counts = archive
    out = tmp_path / "archive.csv"
    options = [records, "--partition-size", "16", "--out", out, *CONDITIONS]
    if where == "local cluster":
        done = run_script(*options, "--workers", "2")
    else:
        from distributed import LocalCluster
        with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
            done = run_script(*options, "--scheduler", cluster.scheduler_address)
    assert done.returncode == 1, done.stderr  # the broken file
    assert counts(done.stdout, r"archive +(.*);", r"circuit fit (\d+) good fits") == expected_counts
    assert expected_counts[0] == "201" and expected_counts[4] == "1"
    assert "201 records analysed, 1 failed" in done.stderr
    assert out.read_text() == expected
    assert not (tmp_path / "archive.csv.partial").exists()


def test_bad_options_stop_before_a_cluster_starts(tmp_path):
    done = run_script(tmp_path, "--out", tmp_path / "x.csv", "--rate", "7M")
    assert done.returncode == 2
    assert "archive_dask: --rate '7M': unknown sampling rate" in done.stderr
