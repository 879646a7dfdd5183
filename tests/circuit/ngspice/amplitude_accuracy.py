#!/usr/bin/python3
"""How often the charge check of the circuit fit flags a pulse, per kind of record.

Every record is analysed with its own set-up as a calibrated one: the true
gain with the sigma --sigma-gain and the true source resistance, both from the
record's truth (gain 1 and 12 ohm where it has none). Records of the shortfall
set (make_records.py --set shortfall) hold the share their charge fell short
in truth.shortfall; every other record was charged as declared.

    amplitude_accuracy.py COILFIT DIR... [--sigma-gain 1e-4] [--csv FILE] [--jobs N]

It prints, per kind and shortfall, the records, how many were flagged
amplitude-off-target, how many had their amplitude not judged, and the median
amplitude read. --csv writes one row per record. Standard library only.
"""

import argparse
import concurrent.futures
import csv
import json
import os
import statistics
import subprocess
import sys

OFF_TARGET = "amplitude-off-target"
NOT_JUDGED = "amplitude-not-judged"


def records_of(folders):
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if name.endswith(".json"):
                yield os.path.join(folder, name)


def analysed(tool, path, sigma_gain):
    with open(path) as f:
        truth = json.load(f).get("truth", {})
    gain, source = truth.get("gain", 1.0), truth.get("R0", 12.0)
    run = subprocess.run([tool, "analyse", path, "--gain", f"{gain!r},{sigma_gain!r}",
                          "--source-resistance", repr(source), "--json"], capture_output=True, text=True)
    row = dict(file=os.path.basename(path), kind=truth.get("kind", "?"), shortfall=truth.get("shortfall", 0.0))
    if run.returncode == 2:
        row["status"] = "refused"
        return row
    physical = json.loads(run.stdout)["physical"]
    codes = [w["code"] for w in physical["verdict"]["warnings"]]
    row.update(status=physical["status"], verdict=physical["verdict"]["code"], fitQuality=physical["fitQuality"],
               chiSquare=physical["chiSquare"], amplitudeChiSquare=physical.get("amplitudeChiSquare"),
               amplitudeLossChiSquare=physical.get("amplitudeLossChiSquare"),
               degreesOfFreedom=physical["degreesOfFreedom"], amplitude=physical["amplitude"],
               sigmaAmplitude=physical["sigmaAmplitude"], flagged=OFF_TARGET in codes,
               notJudged=NOT_JUDGED in codes)
    return row


def summary(rows):
    groups = {}
    for row in rows:
        groups.setdefault((row["kind"], row["shortfall"]), []).append(row)
    print(f"{'kind':<12} {'short':>6} {'records':>7} {'flagged':>7} {'not judged':>10} {'amplitude median':>16}")
    for (kind, short), group in sorted(groups.items()):
        read = [r["amplitude"] for r in group if r.get("amplitude") is not None]
        median = f"{statistics.median(read):.4f}" if read else "-"
        flagged = sum(1 for r in group if r.get("flagged"))
        unjudged = sum(1 for r in group if r.get("notJudged"))
        print(f"{kind:<12} {100 * short:>5.1f}% {len(group):>7} {flagged:>7} {unjudged:>10} {median:>16}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tool")
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--sigma-gain", type=float, default=1e-4)
    parser.add_argument("--csv")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    paths = list(records_of(args.folders))
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        rows = list(pool.map(lambda p: analysed(args.tool, p, args.sigma_gain), paths))
    if args.csv:
        keys = sorted({k for row in rows for k in row})
        with open(args.csv, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=keys)
            writer.writeheader()
            writer.writerows(rows)
    summary(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
