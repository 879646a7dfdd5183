#!/usr/bin/env python3
"""Accuracy of calibrated set-ups on ngspice records (make_records.py --set setups).

For every set-up and capacitor, the first coil (c1) is the reference:
`coilfit calibrate` with its true L and R at its ringing frequency; the other
coils of that set-up on the same capacitor are then analysed with --setup and
without. With --references both, the reference's records on both capacitors
calibrate the set-up together, and every other coil of the set-up is analysed
with it. Prints, per kind, the median and 95th percentile of |L error|, the
95th percentile of |R error|, the coverage of +-2 sigma of L and R, the error
of the calibrated R0, and how many references warned or were refused.

    setup_accuracy.py COILFIT RECORD_DIR [--known-sigma-l REL] [--known-sigma-r OHM] [--references per-capacitor|both]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def percentile(values, q):
    values = sorted(values)
    if not values:
        return float("nan")
    k = (len(values) - 1) * q
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def truth(path):
    with open(path) as f:
        return json.load(f)["truth"]


def analyse(tool, path, setup, values=()):
    command = [tool, "analyse", path, "--json"] + (["--setup", setup] if setup else []) + list(values)
    done = subprocess.run(command, capture_output=True, text=True)
    return json.loads(done.stdout)["physical"] if done.stdout else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tool")
    parser.add_argument("records")
    parser.add_argument("--known-sigma-l", type=float, default=0.0, help="relative sigma of the known L")
    parser.add_argument("--known-sigma-r", type=float, default=0.0, help="sigma of the known R, ohm")
    parser.add_argument("--references", choices=["per-capacitor", "both"], default="per-capacitor",
                        help="calibrate on the reference's record on the same capacitor, or on both of its records")
    args = parser.parse_args()
    files = sorted(f for f in os.listdir(args.records) if f.endswith(".json"))
    groups = {}
    for f in files:
        stem = f[: -len(".json")]
        setup_id, coil, capacitor = stem.rsplit("-", 2)
        key = (setup_id, "both") if args.references == "both" else (setup_id, capacitor)
        name = f"{coil}-{capacitor}" if args.references == "both" else coil
        groups.setdefault(key, {})[name] = os.path.join(args.records, f)
    stats = {}
    scratch = tempfile.mkdtemp()
    for (setup_id, capacitor), coils in sorted(groups.items()):
        kind = setup_id.rsplit("-", 1)[0]
        s = stats.setdefault(kind, {"L": [], "R": [], "cL": [], "cR": [], "L0": [], "R0err": [], "Lt": [], "Rt": [], "warned": 0,
                                    "refused": 0, "references": 0})
        references = [coils.pop(c) for c in sorted(coils) if c.split("-")[0] == "c1"]
        if not references:
            continue
        t = truth(references[0])
        out = os.path.join(scratch, f"{setup_id}-{capacitor}.json")
        command = [args.tool, "calibrate", *references, "--known-inductance", repr(t["L"]), "--known-resistance",
                   repr(t["R"]), "--known-inductance-sigma", repr(args.known_sigma_l * t["L"]),
                   "--known-resistance-sigma", repr(args.known_sigma_r), "--out", out, "--json"]
        done = subprocess.run(command, capture_output=True, text=True)
        s["references"] += 1
        if done.returncode != 0:
            s["refused"] += 1
            continue
        calibration = json.loads(done.stdout)
        if calibration["warnings"]:
            s["warned"] += 1
        s["R0err"].append(abs(calibration["sourceResistance"] - t["R0"]))
        for coil, path in sorted(coils.items()):
            tc = truth(path)
            fit = analyse(args.tool, path, out)
            plain = analyse(args.tool, path, None)
            if not fit or fit["L"] is None or fit["verdict"]["code"] != "good-fit":
                continue
            dL, dR = fit["L"] - tc["L"], fit["R"] - tc["R"]
            s["L"].append(abs(dL) / tc["L"] * 100)
            s["R"].append(abs(dR))
            s["cL"].append(abs(dL) <= 2 * fit["sigmaL"])
            s["cR"].append(abs(dR) <= 2 * fit["sigmaR"])
            if plain and plain["L"] is not None:
                s["L0"].append(abs(plain["L"] - tc["L"]) / tc["L"] * 100)
            # The same coil with the true set-up: what the record alone allows.
            exact = analyse(args.tool, path, None, ["--source-resistance", repr(tc["R0"]), "--gain", repr(tc["gain"])])
            if exact and exact["L"] is not None:
                s["Lt"].append(abs(exact["L"] - tc["L"]) / tc["L"] * 100)
                s["Rt"].append(abs(exact["R"] - tc["R"]))
    print("| kind | coils | L median % | L p95 % | R p95 ohm | 2 sigma L | 2 sigma R | R0 err median / p95 / max ohm "
          "| R0 within 0.01 ohm | true set-up: L p95 %, R p95 ohm | uncalibrated L median % | references warned "
          "| refused |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for kind, s in sorted(stats.items()):
        n = len(s["L"])
        cover = lambda c: f"{100 * sum(c) / len(c):.0f} %" if c else "-"
        print(f"| {kind} | {n} | {statistics.median(s['L']) if n else float('nan'):.4f} | "
              f"{percentile(s['L'], 0.95):.4f} | {percentile(s['R'], 0.95):.4f} | {cover(s['cL'])} | "
              f"{cover(s['cR'])} | {percentile(s['R0err'], 0.5):.4f} / {percentile(s['R0err'], 0.95):.4f} / "
              f"{max(s['R0err']) if s['R0err'] else float('nan'):.4f} | "
              f"{cover([e <= 0.01 for e in s['R0err']])} | "
              f"{percentile(s['Lt'], 0.95):.4f}, {percentile(s['Rt'], 0.95):.4f} | "
              f"{statistics.median(s['L0']) if s['L0'] else float('nan'):.4f} | "
              f"{s['warned']}/{s['references']} | {s['refused']}/{s['references']} |")


if __name__ == "__main__":
    sys.exit(main())
