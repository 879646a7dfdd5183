#!/usr/bin/python3
"""The series analysis against the truth of generated ngspice series.

    validate_series.py COILFIT SERIES_DIR [--jobs N]

SERIES_DIR is what `make_records.py --series SET --out SERIES_DIR` wrote (one
folder per series and series.csv). Runs `COILFIT series --json` on every
series and prints, per kind: detections, the voltage found against the
truth, false alarms; the repeatability ratios pooled over the repeat series;
the per-pulse accuracy of L and R on pulses without a short or a discharge;
and the time of a series against one analysis. Standard library only.
"""

import argparse
import concurrent.futures
import csv
import glob
import json
import math
import os
import statistics
import subprocess
import sys
import time


def run_series(coilfit, folder):
    files = sorted(glob.glob(os.path.join(folder, "pulse-*.json")))
    start = time.perf_counter()
    run = subprocess.run([coilfit, "series", "--json", *files], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if run.returncode not in (0, 1):
        raise RuntimeError(f"{folder}: exit {run.returncode}: {run.stderr}")
    return json.loads(run.stdout), run.returncode, seconds, files


def one_analysis_seconds(coilfit, path):
    start = time.perf_counter()
    subprocess.run([coilfit, "analyse", path], capture_output=True)
    return time.perf_counter() - start


def number(text):
    return float(text) if text not in ("", None) else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("coilfit")
    parser.add_argument("folder")
    parser.add_argument("--jobs", type=int, default=6)
    args = parser.parse_args()
    with open(os.path.join(args.folder, "series.csv")) as f:
        truth = list(csv.DictReader(f))
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        outcomes = list(pool.map(lambda t: run_series(args.coilfit, os.path.join(args.folder, t["series"])), truth))

    kinds = {}
    accuracy = {"pulses": 0, "L ok": 0, "R ok": 0, "L errors": [], "R errors": []}
    pooled = {"repeat": [[], [], [], []], "drift": [[], [], [], []]}   # sdL^2, sigmaL, sdR^2, sigmaR
    flagged = {"repeat": 0, "drift": 0}
    timing = []
    for t, (result, status, seconds, files) in zip(truth, outcomes):
        k = kinds.setdefault(t["kind"], dict(series=0, breakdown=0, exact=0, bd_other=[], pd=0, pd_ok=0,
                                             pd_other=[], exit1=0))
        k["series"] += 1
        k["exit1"] += status == 1
        bd, pd = result["breakdown"], result["partialDischarge"]
        expected_bd = number(t["firstBrokenVoltage"])
        expected_pd = number(t["firstDischargingVoltage"])
        voltages = [p["chargeVoltage"] for p in result["pulses"]]
        if bd["detected"]:
            k["breakdown"] += 1
            if expected_bd is not None and bd["atVoltage"] == expected_bd:
                k["exact"] += 1
            else:
                k["bd_other"].append(f"{t['series']}: found {bd['atVoltage']:g} V, truth {t['firstBrokenVoltage'] or 'none'}")
        elif expected_bd is not None:
            k["bd_other"].append(f"{t['series']}: missed, truth {expected_bd:g} V")
        if pd["detected"]:
            k["pd"] += 1
            found = voltages.index(pd["inceptionVoltage"])
            if expected_pd is not None and found - voltages.index(expected_pd) in (0, 1):
                k["pd_ok"] += 1
            else:
                k["pd_other"].append(f"{t['series']}: found {pd['inceptionVoltage']:g} V, truth {t['firstDischargingVoltage'] or 'none'}")
        elif expected_pd is not None:
            k["pd_other"].append(f"{t['series']}: missed, truth {expected_pd:g} V")
        if t["kind"] in pooled and result["repeatability"]:
            r = result["repeatability"]
            pooled[t["kind"]][0].append(r["sdL"] ** 2 / r["meanSigmaL"] ** 2)
            pooled[t["kind"]][2].append(r["sdR"] ** 2 / r["meanSigmaR"] ** 2)
            flagged[t["kind"]] += r["ratioL"] > 2 or r["ratioR"] > 2
        # Per pulse against the truth, on pulses the fault did not reach.
        for path, p in zip(files, result["pulses"]):
            with open(path) as f:
                pt = json.load(f)["truth"]
            if pt.get("broken") or pt.get("discharging") or p["L"] is None:
                continue
            eL = abs(p["L"] / pt["L"] - 1.0) * 100.0
            eR = abs(p["R"] - pt["R"])
            accuracy["pulses"] += 1
            accuracy["L ok"] += eL <= 0.05
            accuracy["R ok"] += eR <= 0.01 + 0.01 * pt["R"]
            accuracy["L errors"].append(eL)
            accuracy["R errors"].append(eR)
        if len(files) == 8 and len(timing) < 10:
            one = min(one_analysis_seconds(args.coilfit, files[0]) for _ in range(3))
            timing.append((seconds, one))

    print("| kind | series | breakdown claimed | at the first step at or above the truth | PD claimed | PD at the first step or one later | exit 1 |")
    print("|---|---|---|---|---|---|---|")
    for kind, k in kinds.items():
        print(f"| {kind} | {k['series']} | {k['breakdown']} | {k['exact']} | {k['pd']} | {k['pd_ok']} | {k['exit1']} |")
    print()
    for kind, k in kinds.items():
        for line in k["bd_other"] + k["pd_other"]:
            print(f"- {kind}: {line}")
    print()
    for kind, (l2, _, r2, _) in pooled.items():
        if l2:
            print(f"{kind}: pooled ratio L {math.sqrt(statistics.mean(l2)):.3f}, R {math.sqrt(statistics.mean(r2)):.3f} "
                  f"over {len(l2)} series; flagged {flagged[kind]} of {len(l2)}")
    a = accuracy
    if a["pulses"]:
        print(f"per pulse without a fault: {a['pulses']} pulses, L within 0.05 %: {a['L ok']}, "
              f"R within 0.01 ohm + 1 %: {a['R ok']}; worst L {max(a['L errors']):.3g} %, worst R {max(a['R errors']):.3g} ohm")
    if timing:
        ratios = [s / o for s, o in timing]
        print(f"time of an 8-pulse series over one analysis (the whole tool run each): median {statistics.median(ratios):.2f}, "
              f"largest {max(ratios):.2f} over {len(ratios)} series")
    return 0


if __name__ == "__main__":
    sys.exit(main())
