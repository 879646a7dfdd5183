"""examples/archive_dask.py on a LocalCluster of 2 workers: the table of `coilfit batch`."""

import os
import subprocess
import sys

import coilfit
from conftest import SOURCE_DIR, tool

SCRIPT = SOURCE_DIR / "examples" / "archive_dask.py"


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


def test_rows_are_those_of_the_batch(tmp_path):
    files = make_archive(tmp_path / "archive")
    conditions = ["--rate", "200M", "--voltage", "1000", "--capacitor", "10n", "--discharge-index", "500"]
    out = tmp_path / "archive.csv"
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path / "archive"), "--workers", "2",
                           "--partition-size", "16", "--out", str(out), *conditions],
                          capture_output=True, text=True, env=dict(os.environ))
    assert done.returncode == 1, done.stderr  # the broken file
    assert "201 records: 200 good fits, 0 poor fits, 0 without a result, 1 unreadable" in done.stdout
    assert "201 records analysed, 1 failed" in done.stderr
    batch = tmp_path / "batch.csv"
    tool("batch", *files, *conditions, "--jobs", "2", "--out", batch)
    assert out.read_text() == batch.read_text()
    assert not (tmp_path / "archive.csv.partial").exists()


def test_bad_options_stop_before_a_cluster_starts(tmp_path):
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path), "--out", str(tmp_path / "x.csv"),
                           "--rate", "7M"], capture_output=True, text=True)
    assert done.returncode == 2
    assert "archive_dask: --rate '7M': unknown sampling rate" in done.stderr
