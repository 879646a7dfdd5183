#!/usr/bin/python3
"""The tool's accuracy on ngspice records of real set-ups and lossy coils:

    accuracy_physical.py --tool build/cli/coilfit FOLDER [--csv PER_RECORD.csv] [--jobs N]

FOLDER holds a set that `make_records.py --set setups|lossy|pairs` wrote. Every
record is analysed alone (`coilfit analyse --json`); where the tool has them,
each set-up is calibrated on the 10 nF record of its first coil with that
coil's true L and R (`coilfit calibrate`) and its other records analysed with
that set-up (`--setup`), and each coil's two records are fitted together
(`coilfit pair`, with the set-up where there is one). Markdown tables per
kind of record go to standard output. Errors are fitted minus true, against
the coil's effective series L and R at each record's ringing frequency.

Standard library only.
"""

import argparse
import concurrent.futures
import csv
import json
import math
import os
import subprocess
import sys
import tempfile

# Kinds in the order the tables list them.
KIND_ORDER = ["nominal", "setup", "setup-lead", "lumped", "skin", "ladder", "core", "skin-core"]
LOSSY_KINDS = ("skin", "ladder", "core", "skin-core")
REFERENCE_COIL = "c1"             # the coil of each set-up that calibrates it, on 10 nF


def read_truth(path):
    with open(path) as f:
        return json.load(f)["truth"]


def run_json(command):
    """(exit status, the JSON object printed or None, standard error)."""
    done = subprocess.run(command, capture_output=True, text=True)
    try:
        value = json.loads(done.stdout) if done.stdout.strip() else None
    except json.JSONDecodeError:
        value = None
    return done.returncode, value, done.stderr.strip()


def has_command(tool, name):
    """Whether the tool's help lists the subcommand (an unknown one's --help prints the tool's help)."""
    text = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
    listed = text.split("Subcommands:", 1)[-1]
    return any(line.split(",")[0].split()[:1] == [name] for line in listed.splitlines())


def median(values):
    v = sorted(values)
    if not v:
        return math.nan
    n = len(v)
    return v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2])


def percentile(values, p):
    """Nearest rank."""
    v = sorted(values)
    if not v:
        return math.nan
    rank = math.ceil(p / 100.0 * len(v))
    return v[min(len(v) - 1, max(rank, 1) - 1)]


def num(v, digits=3):
    return "–" if v is None or not math.isfinite(v) else f"{v:.{digits}g}"


def cell(v, unit):
    """A table cell with its unit, or a dash."""
    return "–" if v is None or not math.isfinite(v) else f"{num(v)} {unit}"


def share(part, whole):
    return "–" if whole == 0 else f"{100.0 * part / whole:.0f} %"


def fit_row(name, truth, physical, extra=None):
    """One fitted record's errors against its truth; None where the fit gave no values."""
    if not physical or physical.get("L") is None or physical.get("R") is None:
        return None
    L, R, Cx = physical["L"], physical["R"], physical.get("Cx")
    sL, sR = physical.get("sigmaL"), physical.get("sigmaR")
    row = dict(file=name, kind=truth["kind"], capacitor=truth["capacitanceCode"], L_true=truth["L"],
               R_true=truth["R"], L=L, R=R, sigma_L=sL, sigma_R=sR,
               L_err_percent=(L - truth["L"]) / truth["L"] * 100.0, R_err_ohm=R - truth["R"],
               Cx_err_pF=(Cx - truth["Cx"]) * 1e12 if Cx is not None else math.nan,
               z_L=(L - truth["L"]) / sL if sL else math.inf, z_R=(R - truth["R"]) / sR if sR else math.inf,
               L_pole_err_percent=(L - truth["rootL"]) / truth["rootL"] * 100.0, R_pole_err_ohm=R - truth["rootR"],
               fit_quality=physical.get("fitQuality"),
               verdict=(physical.get("verdict") or {}).get("code"))
    row.update(extra or {})
    return row


def analyse_single(tool, folder, name, truth, setup=None):
    command = [tool, "analyse", os.path.join(folder, name), "--json"]
    if setup:
        command += ["--setup", setup]
    status, report, error = run_json(command)
    row = fit_row(name, truth, report.get("physical") if report else None)
    return row or dict(file=name, kind=truth["kind"], capacitor=truth["capacitanceCode"],
                       failed=error.replace(folder + os.sep, "") or f"exit status {status}")


def calibrate(tool, folder, name, truth, out):
    """The calibrated set-up of the reference record, or None with the tool's message."""
    status, report, error = run_json([
        tool, "calibrate", os.path.join(folder, name), "--known-inductance", repr(truth["L"]),
        "--known-resistance", repr(truth["R"]), "--out", out, "--json"])
    if status != 0 or not report:
        return None, error or f"exit status {status}"
    return report, ""


def analyse_pair(tool, folder, names, truths, setup=None):
    command = [tool, "pair", *(os.path.join(folder, n) for n in names), "--json"]
    if setup:
        command += ["--setup", setup]
    status, report, error = run_json(command)
    if status != 0 or not report:
        return [dict(file=n, kind=truths[n]["kind"], capacitor=truths[n]["capacitanceCode"],
                     failed=error.replace(folder + os.sep, "") or f"exit status {status}") for n in names]
    rows = []
    detected = bool((report.get("dispersion") or {}).get("detected"))
    for record in report.get("records", []):
        name = os.path.basename(record.get("file", ""))
        if name not in truths:
            continue
        rows.append(fit_row(name, truths[name], dict(record, fitQuality=None, verdict=None),
                            dict(detected=detected, model=report.get("model"))))
    return rows


def accuracy_table(title, rows, with_verdicts=True):
    """Per kind: L and R errors (median, p95), 2 sigma coverage, fit quality and verdict shares."""
    print(f"### {title}\n")
    verdicts = sorted({r.get("verdict") for r in rows if r.get("verdict")}) if with_verdicts else []
    head = ["kind", "records", "fitted", "L err median", "L err p95", "R err median", "R err p95",
            "L within ±2σ", "R within ±2σ", "σL median", "Cx err median", "fit quality median", "fit quality p95"]
    head += [f"{v}" for v in verdicts]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for kind in kinds_of(rows):
        of_kind = [r for r in rows if r["kind"] == kind]
        fitted = [r for r in of_kind if "failed" not in r]
        L = [abs(r["L_err_percent"]) for r in fitted]
        R = [abs(r["R_err_ohm"]) for r in fitted]
        quality = [r["fit_quality"] for r in fitted if r.get("fit_quality") is not None]
        sigma = [r["sigma_L"] / r["L"] * 100.0 for r in fitted if r.get("sigma_L")]
        cells = [kind, str(len(of_kind)), str(len(fitted)),
                 cell(median(L), "%"), cell(percentile(L, 95), "%"),
                 cell(median(R), "Ω"), cell(percentile(R, 95), "Ω"),
                 share(sum(abs(r["z_L"]) <= 2.0 for r in fitted), len(fitted)),
                 share(sum(abs(r["z_R"]) <= 2.0 for r in fitted), len(fitted)),
                 cell(median(sigma), "%"), cell(median([abs(r["Cx_err_pF"]) for r in fitted]), "pF"),
                 num(median(quality)), num(percentile(quality, 95))]
        cells += [share(sum(r.get("verdict") == v for r in of_kind), len(of_kind)) for v in verdicts]
        print("| " + " | ".join(cells) + " |")
    print()


def kinds_of(rows):
    present = {r["kind"] for r in rows}
    return [k for k in KIND_ORDER if k in present] + sorted(present - set(KIND_ORDER))


def capacitor_table(rows):
    """The single-record fit on the lossy coils, by source capacitor: where the losses show. Beside the
    errors against the coil at the ringing frequency, those against the lumped coil with the same pole."""
    print("### One record alone, by source capacitor\n")
    print("| kind | capacitor | records | L err median | L err p95 | R err median | R err p95 "
          "| L within ±2σ | R within ±2σ | L err to the pole's median | R err to the pole's median |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for kind in kinds_of(rows):
        for code in (10, 30):
            fitted = [r for r in rows if r["kind"] == kind and r["capacitor"] == code and "failed" not in r]
            if not fitted:
                continue
            L = [abs(r["L_err_percent"]) for r in fitted]
            R = [abs(r["R_err_ohm"]) for r in fitted]
            print(f"| {kind} | {code} nF | {len(fitted)} | {cell(median(L), '%')} | {cell(percentile(L, 95), '%')} | "
                  f"{cell(median(R), 'Ω')} | {cell(percentile(R, 95), 'Ω')} | "
                  f"{share(sum(abs(r['z_L']) <= 2.0 for r in fitted), len(fitted))} | "
                  f"{share(sum(abs(r['z_R']) <= 2.0 for r in fitted), len(fitted))} | "
                  f"{cell(median([abs(r['L_pole_err_percent']) for r in fitted]), '%')} | "
                  f"{cell(median([abs(r['R_pole_err_ohm']) for r in fitted]), 'Ω')} |")
    print()


def calibration_table(calibrations):
    print("### Calibration on the 10 nF record of each set-up's first coil\n")
    print("| kind | set-ups | calibrated | R0 err median | R0 err p95 | gain err median | gain err p95 "
          "| with warnings |")
    print("|---|---|---|---|---|---|---|---|")
    for kind in [k for k in KIND_ORDER if any(c["kind"] == k for c in calibrations)]:
        of_kind = [c for c in calibrations if c["kind"] == kind]
        done = [c for c in of_kind if c.get("report")]
        R0 = [abs(c["report"]["sourceResistance"] - c["truth"]["R0"]) for c in done]
        gain = [abs(c["report"]["gain"] - c["truth"]["gain"]) * 100.0 for c in done]
        warned = sum(bool(c["report"].get("warnings")) for c in done)
        print(f"| {kind} | {len(of_kind)} | {len(done)} | {cell(median(R0), 'Ω')} | {cell(percentile(R0, 95), 'Ω')} | "
              f"{cell(median(gain), '%')} | {cell(percentile(gain, 95), '%')} | {share(warned, len(done))} |")
    print()


def dispersion_table(rows):
    print("### Dispersion and the model chosen by the joint fit\n")
    print("| kind | pairs | dispersion detected | lumped | core-loss | skin |")
    print("|---|---|---|---|---|---|")
    for kind in kinds_of(rows):
        pairs = {}
        for r in rows:
            if r["kind"] == kind and "failed" not in r:
                pairs[r["file"].rsplit("-", 1)[0]] = r
        n = len(pairs)
        chosen = [r.get("model") for r in pairs.values()]
        print(f"| {kind} | {n} | {share(sum(r['detected'] for r in pairs.values()), n)} | "
              f"{share(chosen.count('lumped'), n)} | {share(chosen.count('core-loss'), n)} | "
              f"{share(chosen.count('skin'), n)} |")
    print()


def failure_list(rows):
    failed = [r for r in rows if "failed" in r]
    if failed:
        print("Refused or not fitted: " + "; ".join(f"{r['file']} ({r['failed'][:160]})" for r in failed[:20])
              + (f"; and {len(failed) - 20} more" if len(failed) > 20 else "") + "\n")


def write_csv(path, rows):
    keys = sorted({k for r in rows for k in r})
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["analysis"] + [k for k in keys if k != "analysis"])
        writer.writeheader()
        for r in rows:
            writer.writerow(r)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    parser.add_argument("--tool", required=True, help="the coilfit tool")
    parser.add_argument("--csv", help="per-record values")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()

    names = sorted(n for n in os.listdir(args.folder) if n.endswith(".json"))
    truths = {n: read_truth(os.path.join(args.folder, n)) for n in names}
    if not names:
        print(f"accuracy_physical: no records in {args.folder}", file=sys.stderr)
        return 1
    pairs = {}
    for n in names:
        pairs.setdefault(truths[n]["pair"], []).append(n)
    every = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool, \
            tempfile.TemporaryDirectory(prefix="coilfit-accuracy-") as scratch:
        single = list(pool.map(lambda n: analyse_single(args.tool, args.folder, n, truths[n]), names))
        every += [dict(r, analysis="single") for r in single]
        accuracy_table("One record alone (`coilfit analyse`)", single)
        capacitor_table([r for r in single if r["kind"] in LOSSY_KINDS + ("lumped",)])
        failure_list(single)

        setups = {}
        if has_command(args.tool, "calibrate"):
            references = [n for n in names if truths[n]["pair"] == f"{truths[n]['setupId']}-{REFERENCE_COIL}"
                          and truths[n]["capacitanceCode"] == 10]

            def calibrate_one(n):
                out = os.path.join(scratch, truths[n]["setupId"] + ".json")
                report, error = calibrate(args.tool, args.folder, n, truths[n], out)
                return dict(kind=truths[n]["kind"], setup=truths[n]["setupId"], truth=truths[n], report=report,
                            error=error, path=out if report else None)

            calibrations = list(pool.map(calibrate_one, references))
            calibration_table(calibrations)
            setups = {c["setup"]: c["path"] for c in calibrations if c["path"]}
            measured = [n for n in names if truths[n]["setupId"] in setups and
                        truths[n]["pair"] != f"{truths[n]['setupId']}-{REFERENCE_COIL}"]
            calibrated = list(pool.map(lambda n: analyse_single(args.tool, args.folder, n, truths[n],
                                                                setups[truths[n]["setupId"]]), measured))
            every += [dict(r, analysis="calibrated") for r in calibrated]
            accuracy_table("Calibrated: the set-up's other coils with `--setup`", calibrated)
            failure_list(calibrated)
        else:
            print("(`coilfit calibrate` is not in this tool: no calibrated tables.)\n")

        if has_command(args.tool, "pair"):
            # A reference coil's pair is left out where its own record calibrated the set-up.
            jobs = [sorted(members, key=lambda n: truths[n]["capacitanceCode"]) for pair, members in pairs.items()
                    if len(members) == 2 and not (truths[members[0]]["setupId"] in setups and
                                                  pair == f"{truths[members[0]]['setupId']}-{REFERENCE_COIL}")]
            paired = [r for rows in pool.map(lambda m: analyse_pair(args.tool, args.folder, m, truths,
                                                                    setups.get(truths[m[0]]["setupId"])), jobs)
                      for r in rows]
            every += [dict(r, analysis="pair") for r in paired]
            accuracy_table("Two records of one coil (`coilfit pair`), each record's L and R", paired,
                           with_verdicts=False)
            dispersion_table(paired)
            failure_list(paired)
        else:
            print("(`coilfit pair` is not in this tool: no pair tables.)\n")
    if args.csv:
        write_csv(args.csv, every)
    return 0


if __name__ == "__main__":
    sys.exit(main())
