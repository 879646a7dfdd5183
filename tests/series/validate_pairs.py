#!/usr/bin/python3
"""`coilfit pair` against the truth of ngspice pairs of lossy coils.

    validate_pairs.py COILFIT PAIRS_DIR [--jobs N] [--csv FILE]

PAIRS_DIR is what `tests/circuit/ngspice/make_records.py --set lossy --split
SPLIT --out PAIRS_DIR` wrote: each coil on 10 nF and 30 nF, its network in
truth.csv; or a folder of pairs listed in pairs.csv (kind, a, b and the coil
network as JSON). Runs `COILFIT pair --json` on every pair and prints, per kind of
coil: pairs analysed and refused, the model chosen, how often a dispersion
was detected, the median and 95th percentile of |L error| (percent) and
|R error| (ohm) at both frequencies, of the pair and of each record alone,
and how often 2 sigma of the pair covers the truth. The truth is the coil
network's series L and R at the ringing frequency the pair reports for that
record. The time per pair is the wall time of the command (one process per
pair, `--jobs` at a time). Standard library only.
"""

import argparse
import concurrent.futures
import csv
import json
import math
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "circuit", "ngspice"))
from make_records import effective_series  # noqa: E402


def run_pair(coilfit, folder, row):
    start = time.perf_counter()
    run = subprocess.run([coilfit, "pair", "--json", os.path.join(folder, row["a"]), os.path.join(folder, row["b"])],
                         capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if run.returncode == 0:
        return json.loads(run.stdout), seconds, ""
    return None, seconds, run.stderr.strip().splitlines()[-1] if run.stderr.strip() else f"exit {run.returncode}"


def read_pairs(folder):
    """The pairs of FOLDER: from pairs.csv (kind, a, b, coil) where there is one, else from the records of
    truth.csv, paired by their "pair" column."""
    listed = os.path.join(folder, "pairs.csv")
    if os.path.exists(listed):
        with open(listed) as f:
            return [dict(row) for row in csv.DictReader(f)]
    pairs = {}
    with open(os.path.join(folder, "truth.csv")) as f:
        for record in csv.DictReader(f):
            pairs.setdefault(record["pair"], []).append(record)
    rows = []
    for records in pairs.values():
        records.sort(key=lambda r: float(r["Cs"]))
        rows.append({"kind": records[0]["kind"], "a": records[0]["file"], "b": records[1]["file"],
                     "coil": records[0]["network"]})
    return rows


def percentile(values, p):
    if not values:
        return math.nan
    values = sorted(values)
    return values[min(len(values) - 1, max(0, math.ceil(p * len(values)) - 1))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("coilfit")
    parser.add_argument("folder")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--csv")
    args = parser.parse_args()
    rows = read_pairs(args.folder)
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        outcomes = list(pool.map(lambda r: run_pair(args.coilfit, args.folder, r), rows))

    kinds = {}
    lines = []
    for row, (result, seconds, error) in zip(rows, outcomes):
        k = kinds.setdefault(row["kind"], {"pairs": 0, "refused": [], "detected": 0, "models": {}, "seconds": [],
                                           "pair L": [], "pair R": [], "single L": [], "single R": [],
                                           "cover L": 0, "cover R": 0, "values": 0})
        k["pairs"] += 1
        k["seconds"].append(seconds)
        if result is None:
            k["refused"].append(f"{row['a']}: {error}")
            continue
        coil = json.loads(row["coil"])
        k["detected"] += result["dispersion"]["detected"]
        k["models"][result["model"]] = k["models"].get(result["model"], 0) + 1
        for record in result["records"]:
            L, R = effective_series(coil, 2.0 * math.pi * record["ringingFrequency"])
            errors = (100.0 * (record["L"] / L - 1.0), record["R"] - R,
                      100.0 * (record["single"]["L"] / L - 1.0), record["single"]["R"] - R)
            k["pair L"].append(abs(errors[0]))
            k["pair R"].append(abs(errors[1]))
            k["single L"].append(abs(errors[2]))
            k["single R"].append(abs(errors[3]))
            k["values"] += 1
            k["cover L"] += abs(record["L"] - L) <= 2.0 * record["sigmaL"]
            k["cover R"] += abs(record["R"] - R) <= 2.0 * record["sigmaR"]
            bic = {m["name"]: m["bic"] for m in result["models"]}
            lines.append([row["kind"], record["file"], result["model"], result["dispersion"]["detected"],
                          result["dispersion"]["zL"], result["dispersion"]["zR"], *errors, seconds,
                          bic.get("lumped"), bic.get("core-loss"), bic.get("skin")])

    print("| coil | pairs | refused | dispersion detected | models chosen | L pair median / p95 % | "
          "R pair median / p95 Ω | L alone median / p95 % | R alone median / p95 Ω | 2σ covers L / R | "
          "time per pair median / max |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for kind, k in kinds.items():
        analysed = k["pairs"] - len(k["refused"])
        models = ", ".join(f"{name} {n}" for name, n in sorted(k["models"].items()))
        values = max(k["values"], 1)
        print(f"| {kind} | {k['pairs']} | {len(k['refused'])} | {k['detected']}/{analysed} | {models} | "
              f"{statistics.median(k['pair L']) if k['pair L'] else math.nan:.4f} / {percentile(k['pair L'], 0.95):.4f} | "
              f"{statistics.median(k['pair R']) if k['pair R'] else math.nan:.4f} / {percentile(k['pair R'], 0.95):.4f} | "
              f"{statistics.median(k['single L']) if k['single L'] else math.nan:.3f} / {percentile(k['single L'], 0.95):.3f} | "
              f"{statistics.median(k['single R']) if k['single R'] else math.nan:.4f} / {percentile(k['single R'], 0.95):.4f} | "
              f"{k['cover L'] / values:.2f} / {k['cover R'] / values:.2f} | "
              f"{1e3 * statistics.median(k['seconds']):.0f} / {1e3 * max(k['seconds']):.0f} ms |")
    for kind, k in kinds.items():
        for refusal in k["refused"]:
            print(f"refused ({kind}): {refusal}", file=sys.stderr)
    if args.csv:
        with open(args.csv, "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(["kind", "file", "model", "detected", "zL", "zR", "pairLPercent", "pairROhm",
                             "singleLPercent", "singleROhm", "seconds", "bicLumped", "bicCoreLoss", "bicSkin"])
            writer.writerows(lines)


if __name__ == "__main__":
    main()
