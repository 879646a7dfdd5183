#!/usr/bin/python3
"""Re-analyse an archive of records on a Dask cluster into one CSV table.

    archive_dask.py ROOT... --out results.csv [--workers N | --scheduler ADDRESS]
                    [--partition-size 500] [--pattern '*.json' ...] [conditions]

Every record file under the ROOT folders (walked in sorted order, matching
--pattern) is analysed by coilfit on the workers: the files are cut into
partitions of --partition-size, and each partition is one task that reads and
analyses its files with coilfit.analyse_many. The table has the columns of
`coilfit batch` (file, verdict, L_H, R_ohm, ... message), one row per file in
walk order, so for the same files it is the table `coilfit batch` writes; a
file that cannot be read or analysed keeps its message in its row (verdict
input-error) and the archive goes on.

Without --scheduler, a LocalCluster of --workers processes runs on this
machine; with it, the tasks go to that cluster, whose workers must have the
coilfit package (cmake --install ... puts it in lib/python3/dist-packages)
and see the ROOT folders under the same paths. Only a bounded number of
partitions is in flight and finished rows are written as soon as every row
before them is, so an archive of any size needs little memory; the table is
written as OUT.partial and renamed to OUT once complete.

Test conditions (--rate, --voltage, --voltage-factors, --capacitor,
--discharge-index, --column) are given as to `coilfit batch`; records that
carry their own (JSON) need none. Exit status: 0 done, 1 some files could not
be analysed (their rows say why), 2 bad options.
"""

from __future__ import annotations

import argparse
import fnmatch
import itertools
import os
import sys
import time
from collections.abc import Iterator

import coilfit

DEFAULT_PATTERNS = ("*.txt", "*.csv", "*.json")


def record_files(roots: list[str], patterns: list[str]) -> Iterator[str]:
    """Every matching file under the roots, folders and files in sorted order, without listing all first."""
    for root in roots:
        if os.path.isfile(root):
            yield root
            continue
        for folder, subfolders, files in os.walk(root):
            subfolders.sort()
            for name in sorted(files):
                if any(fnmatch.fnmatch(name, pattern) for pattern in patterns):
                    yield os.path.join(folder, name)


def partitions(paths: Iterator[str], size: int) -> Iterator[list[str]]:
    while chunk := list(itertools.islice(paths, size)):
        yield chunk


def analyse_partition(paths: list[str], conditions: dict, column: str | None, jobs: int) -> tuple[str, dict]:
    """On a worker: the partition's CSV rows (no header) and the counts of the batch's lot summary."""
    results = coilfit.analyse_many(paths, jobs=jobs, errors="keep", column=column, waveforms=False, **conditions)
    return coilfit.batch_csv(results, header=False), coilfit.lot_counts(results)


class Progress:
    """Records done and their rate on standard error: redrawn on a terminal, a line now and then in a log."""

    def __init__(self, interval: float):
        self.terminal = sys.stderr.isatty()
        self.interval = 0.2 if self.terminal else interval
        self.start = time.monotonic()
        self.shown = 0.0

    def show(self, done: int, failed: int, walking: bool, final: bool = False) -> None:
        now = time.monotonic()
        if not final and now - self.shown < self.interval:
            return
        self.shown = now
        elapsed = now - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        text = (f"{done} records analysed, {failed} failed, {rate:.0f} records/s, {elapsed:.1f} s"
                f"{', still finding files' if walking else ''}")
        if self.terminal:
            sys.stderr.write("\r" + text.ljust(78) + ("\n" if final else ""))
        elif final or self.interval > 0:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()


def conditions_from(options: argparse.Namespace) -> dict:
    conditions = dict(rate=options.rate, voltage=options.voltage, capacitor=options.capacitor,
                      discharge_index=options.discharge_index, voltage_factors=options.voltage_factors)
    return {name: value for name, value in conditions.items() if value is not None}


class InOrder:
    """Writes partitions' rows in walk order as they finish, holding only those that finish early."""

    def __init__(self, table):
        self.table = table
        self.waiting: dict[int, str] = {}
        self.next = 0

    def finish(self, partition: int, rows: str) -> None:
        self.waiting[partition] = rows
        while self.next in self.waiting:
            self.table.write(self.waiting.pop(self.next))
            self.next += 1


def run(client, options: argparse.Namespace) -> int:
    from distributed import as_completed

    conditions = conditions_from(options)
    threads = max(1, sum(client.nthreads().values()))
    in_flight_limit = max(2, options.in_flight * threads)
    # Workers elsewhere do not share this directory: they get absolute paths.
    roots = [os.path.abspath(root) for root in options.roots] if options.scheduler else options.roots
    pending = enumerate(partitions(record_files(roots, options.pattern or list(DEFAULT_PATTERNS)),
                                   options.partition_size))
    progress = Progress(options.progress_interval)
    partition_of: dict[str, int] = {}  # task key -> place of its partition in the walk
    totals = dict.fromkeys(("records", "good_fits", "usable_outside_range", "poor_fits", "without_result",
                            "unreadable", "good_circuit_fits"), 0)
    futures = as_completed()

    def submit_more() -> bool:
        """Keeps in_flight_limit partitions queued; False once the walk is over."""
        while futures.count() < in_flight_limit:
            place, chunk = next(pending, (None, None))
            if chunk is None:
                return False
            future = client.submit(analyse_partition, chunk, conditions, options.column, options.jobs_per_task,
                                   pure=False)
            partition_of[future.key] = place
            futures.add(future)
        return True

    partial = options.out + ".partial"
    with open(partial, "w", encoding="utf-8", newline="") as table:
        table.write(",".join(coilfit.BATCH_COLUMNS) + "\n")
        writer = InOrder(table)
        walking = submit_more()
        for future in futures:
            rows, counts = future.result()
            writer.finish(partition_of.pop(future.key), rows)
            for name, count in counts.items():
                totals[name] += count
            walking = walking and submit_more()
            progress.show(totals["records"], totals["unreadable"], walking)
    os.replace(partial, options.out)
    done, failed = totals["records"], totals["unreadable"]
    progress.show(done, failed, walking=False, final=True)
    # As the tool's lot summary: results usable outside the range only where there are any.
    outside = totals["usable_outside_range"]
    outside_text = f"{outside} usable outside the range, " if outside else ""
    print(f"archive     {done} records: {totals['good_fits']} good fits, {outside_text}"
          f"{totals['poor_fits']} poor fits, "
          f"{totals['without_result']} without a result, {failed} unreadable; "
          f"circuit fit {totals['good_circuit_fits']} good fits")
    elapsed = time.monotonic() - progress.start
    print(f"time        {elapsed:.2f} s on {threads} worker threads ({done / elapsed:.0f} records/s)")
    return 1 if failed else 0


def parse_options(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("roots", nargs="+", metavar="ROOT", help="folders (or files) of records")
    parser.add_argument("--out", required=True, help="the CSV table to write")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a Dask scheduler (tcp://host:8786)")
    where.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                       help="processes of the LocalCluster when no scheduler is given (default: all cores)")
    parser.add_argument("--partition-size", type=int, default=500, help="files per task (default 500)")
    parser.add_argument("--jobs-per-task", type=int, default=1,
                        help="threads of analyse_many within a task (default 1: the workers' threads run tasks)")
    parser.add_argument("--in-flight", type=int, default=4,
                        help="partitions queued per worker thread (default 4)")
    parser.add_argument("--pattern", action="append",
                        help=f"file name pattern, repeatable (default {' '.join(DEFAULT_PATTERNS)})")
    parser.add_argument("--progress-interval", type=float, default=30.0,
                        help="seconds between progress lines when standard error is not a terminal (0: none)")
    for name, text in (("rate", "sampling rate: code 1 to 5, or 10M ... 200M"),
                       ("voltage", "charging voltage in volts"),
                       ("voltage-factors", "the three voltage factors F1,F2,F3 instead of --voltage"),
                       ("capacitor", "source capacitor: 10n or 30n, or a capacitor code"),
                       ("discharge-index", "sample index at which the discharge starts"),
                       ("column", "column of the samples in a CSV record")):
        parser.add_argument("--" + name, help=text)
    options = parser.parse_args(argv)
    for name in ("workers", "partition_size", "jobs_per_task", "in_flight"):
        if getattr(options, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")
    return options


def main(argv: list[str]) -> int:
    options = parse_options(argv)
    from distributed import Client, LocalCluster

    try:
        # Checked here, so that a bad option stops the run before any cluster starts.
        coilfit.analyse_many([], **conditions_from(options))
    except coilfit.InputError as error:
        print(f"archive_dask: {error}", file=sys.stderr)
        return 2
    if options.scheduler:
        with Client(options.scheduler) as client:
            return run(client, options)
    with LocalCluster(n_workers=options.workers, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        return run(client, options)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
