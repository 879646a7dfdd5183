#!/usr/bin/python3
"""Pairs of records of one coil, on the 10 nF and the 30 nF source capacitor, simulated by ngspice.

The coils: lumped (L + R), skin effect (Lm + Rdc in series with Rac || Lac,
the corner at 0.3-3 times the ringing frequency), a three-section ladder
(R rising about as the square root of the frequency), core loss (Rp across
the coil, 5-30 % less Q) and skin effect with core loss together. The test
circuit, the front end, noise and digitiser are those of the "realistic"
records of tests/circuit/ngspice/make_records.py, whose simulation this
script reuses with the coil replaced by its network.

    make_pairs.py --set ci|dev|held-out --out DIR [--jobs N]

Each pair is DIR/<kind>-<n>-10n.json and -30n.json with the coil's network
under truth.coil; pairs.csv lists the pairs. Standard library only; needs
ngspice on PATH.
"""

import argparse
import concurrent.futures
import csv
import json
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "circuit", "ngspice"))
import make_records as base  # noqa: E402

KINDS = ("lumped", "skin", "ladder", "core-loss", "skin-core")
SETS = {
    "ci": ({"lumped": 1, "skin": 1}, 2500, 1907),
    "dev": ({kind: 12 for kind in KINDS}, base.MAX_SAMPLES, 20270107),
    "held-out": ({kind: 20 for kind in KINDS}, base.MAX_SAMPLES, 7011972),
}
LADDER_SPACING = 4.0   # between the corners of the ladder's sections
# Losses a single record still reads with a good lumped fit: the parallel
# inductances at most this share of L.
MAX_PARALLEL_SHARE = 0.1
# The ringing of a lossy coil is faster than its DC inductance gives.
PERIOD_MARGIN = 1.1


def coil_lines(coil):
    """The coil between the terminal nx and ground as netlist lines."""
    sections = coil.get("sections", [])
    nodes = ["nx"] + [f"n{i}" for i in range(1, len(sections) + 3)]
    nodes[-1] = "0"
    lines = [f"Lcoil nx n1 {coil['Lm']!r} IC=0", f"Rcoil n1 {nodes[2]} {coil['Rdc']!r}"]
    for i, (r, l) in enumerate(sections):
        a, b = nodes[i + 2], nodes[i + 3]
        lines += [f"Rs{i} {a} {b} {r!r}", f"Ls{i} {a} {b} {l!r} IC=0"]
    if coil.get("Rp"):
        lines.append(f"Rp nx 0 {coil['Rp']!r}")
    return lines


def patched_netlist(case, output):
    text = base_netlist(case, output)
    kept = [line for line in text.split("\n") if not line.startswith(("Lcoil ", "Rcoil "))]
    at = kept.index(next(line for line in kept if line.startswith("R0 "))) + 1
    return "\n".join(kept[:at] + coil_lines(case["coil"]) + kept[at:])


base_netlist = base.netlist
base.netlist = patched_netlist


def impedance(coil, omega):
    z = complex(coil["Rdc"], omega * coil["Lm"])
    for r, l in coil.get("sections", []):
        zl = complex(0.0, omega * l)
        z += r * zl / (r + zl)
    if coil.get("Rp"):
        z = z * coil["Rp"] / (z + coil["Rp"])
    return z


def draw_coil(rng, kind):
    """A coil and the rate and length of its pair, redrawn until both records are measurable."""
    while True:
        L = math.exp(rng.uniform(math.log(30e-6), math.log(10e-3)))
        R = math.exp(rng.uniform(math.log(0.1), math.log(10.0)))
        Cx = 0.0 if rng.random() < 0.15 else rng.uniform(0.0, 300e-12)
        w10 = 1.0 / math.sqrt(L * 10e-9)
        w30 = 1.0 / math.sqrt(L * 30e-9)
        middle = math.sqrt(w10 * w30)
        coil = {"Lm": L, "Rdc": R}
        if kind in ("skin", "skin-core"):
            corner = middle * math.exp(rng.uniform(math.log(0.3), math.log(3.0)))
            rac = R * rng.uniform(0.3, 1.5)
            coil["sections"] = [(rac, rac / corner)]
        if kind == "ladder":
            corner = middle * math.exp(rng.uniform(math.log(0.5), math.log(2.0)))
            # Steps of R doubling every factor four in frequency: about sqrt(f).
            rac = R * rng.uniform(0.15, 0.5)
            coil["sections"] = [(rac * 2 ** i, rac * 2 ** i / (corner * LADDER_SPACING ** (i - 1))) for i in range(3)]
        if kind in ("core-loss", "skin-core"):
            # Q lower by the share q at the middle frequency: w^2 L^2 / Rp = R q / (1 - q).
            q = rng.uniform(0.05, 0.3)
            z = impedance(coil, middle)
            coil["Rp"] = (middle * L) ** 2 * (1.0 - q) / (z.real * q)
        lac = sum(l for _, l in coil.get("sections", []))
        if lac > MAX_PARALLEL_SHARE * L:
            continue
        coil["Lm"] = L - lac   # L at DC stays the drawn L
        # Samples per period on the faster (10 nF) record; the 30 nF record's trough inside.
        count = rng.randint(4000, MAX_SAMPLES[0]) if MAX_SAMPLES[0] > 4000 else MAX_SAMPLES[0]
        discharge = rng.randint(300, 700)
        rates = []
        for code, rate in sorted(base.RATES.items()):
            per10 = 2.0 * math.pi / w10 * rate
            per30 = 2.0 * math.pi / w30 * rate
            if per10 >= PERIOD_MARGIN * base.MIN_SAMPLES_PER_PERIOD and discharge + 0.6 * per30 < count and \
               discharge + 2.0 * per10 < count:
                rates.append(code)
        # Both records must ring: the loop far from critical damping at 30 nF.
        if rates and (impedance(coil, w30).real + base.SOURCE_RESISTANCE) < 1.0 * math.sqrt(L / 30e-9):
            return coil, Cx, rng.choice(rates), count, discharge


MAX_SAMPLES = [base.MAX_SAMPLES]


def cases_of_pair(rng, kind, index):
    coil, Cx, rate_code, count, discharge = draw_coil(rng, kind)
    bandwidth = 50e6
    bits = rng.randint(10, 12)
    voltage = rng.randint(200, 1000)
    cases = []
    for code in (10, 30):
        Cs = base.CAPACITORS[code]
        cases.append(dict(
            name=f"{kind}-{index:03d}-{code}n", kind=kind, L=coil["Lm"], R=coil["Rdc"], coil=coil, Cx=Cx, Cs=Cs,
            chargeVoltage=voltage, V0=voltage * Cs / (Cs + Cx), capacitanceCode=code, rateCode=rate_code,
            sampleRate=base.RATES[rate_code], count=count, dischargeIndex=discharge,
            switchInstant=discharge + rng.random(), frontEnd="rc", bandwidth=bandwidth, q=None,
            tau=base.front_end_tau(bandwidth), noise=0.001 * voltage, bits=bits,
            fullScale=rng.uniform(1.05, 1.2) * voltage, clipped=False, offset=0.0, seed=rng.getrandbits(32)))
    return cases


def build(case, folder):
    samples = base.make_record(case)
    truth = base.truth_of(case)
    truth["coil"] = case["coil"]
    case["truthOverride"] = truth
    base.write_record(case, samples, folder)
    return case["name"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--set", choices=sorted(SETS), required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    counts, MAX_SAMPLES[0], seed = SETS[args.set]
    rng = random.Random(seed)
    pairs = []
    for kind, number in counts.items():
        for i in range(number):
            pairs.append(cases_of_pair(rng, kind, i))
    os.makedirs(args.out, exist_ok=True)
    cases = [case for pair in pairs for case in pair]
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        for name in pool.map(build, cases, [args.out] * len(cases)):
            print(name, file=sys.stderr)
    with open(os.path.join(args.out, "pairs.csv"), "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["kind", "a", "b", "coil"])
        for a, b in pairs:
            writer.writerow([a["kind"], a["name"] + ".json", b["name"] + ".json", json.dumps(a["coil"])])


if __name__ == "__main__":
    main()
