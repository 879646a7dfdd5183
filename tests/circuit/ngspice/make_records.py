#!/usr/bin/python3
"""Records of the physical test circuit, simulated by ngspice.

Each case is a netlist of the discharge test: the source capacitor charged to
the charging voltage, 12 ohm to the coil terminal, the coil as L in series
with R, the load capacitance across the terminals, and the instrument's front
end (a buffered first-order RC or a two-pole low pass) whose output the
digitiser samples. ngspice integrates it from the switch instant; the output
is interpolated onto the exact sample grid, then the pre-trigger baseline,
the offset, seeded Gaussian noise, quantisation and clipping are added.

Every record is a JSON record file the tool reads, with the simulated truth
under the key "truth" (the reader ignores keys it does not know); truth.csv
lists the same for all records of a set.

    make_records.py --set full --out DIR [--jobs N]   the accuracy set
    make_records.py --set ci --out DIR                the small test set
    make_records.py --set setups|lossy|pairs --split dev|held-out|ci --out DIR
                                                      set-ups and lossy coils, each coil on 10 nF and 30 nF
    make_records.py --set shortfall --split dev|held-out|ci --out DIR
                                                      the same coils charged 0-3 % below the declared voltage
    make_records.py --series ci|dev|held-out --out DIR  series of pulses on one coil
    make_records.py --check                           ngspice against the closed form
    make_records.py --example FILE                    the bundled example record

Standard library only; needs ngspice on PATH.
"""

import argparse
import bisect
import concurrent.futures
import csv
import json
import math
import os
import random
import subprocess
import sys
import tempfile

SOURCE_RESISTANCE = 12.0                       # ohm
RATES = {1: 10e6, 2: 20e6, 3: 50e6, 4: 100e6, 5: 200e6}   # rate code -> Hz
CAPACITORS = {10: 10e-9, 30: 30e-9}            # capacitor code -> F
MAX_SAMPLES = 8192
MIN_SAMPLES_PER_PERIOD = 450                   # the measurable range of the analyses
STEPS_PER_SAMPLE = 32                          # largest ngspice step: 1/32 of a sample
BUFFER_RESISTANCE = 1e3                        # ohm, the front end's RC behind an ideal buffer
TWO_POLE_CAPACITANCE = 100e-12                 # F, shunt capacitor of the two-pole front end
GAP_RESISTANCE = 10.0                          # ohm, a partial-discharge gap while it conducts
GAP_CAPACITANCE = 20e-12                       # F, the gap itself
GAP_LAG_TIME = 0.5e-9                          # s, of the gap switch's control
GAP_LAG_RESISTANCE = 1e3                       # ohm


def front_end_tau(bandwidth):
    """Time constant of a first-order front end of the given -3 dB bandwidth."""
    return 1.0 / (2.0 * math.pi * bandwidth)


# What each kind of record is made of: the front end, noise (fraction of the
# charging voltage, 1 sigma), digitiser bits, and what goes wrong on purpose.
# Ranges are (low, high) drawn uniformly per record.
KINDS = {
    "clean":          dict(front="rc", bandwidth=(100e6, 400e6), noise=0.0, bits=None),
    "realistic":      dict(front="rc", bandwidth=(50e6, 50e6), noise=0.001, bits=(10, 12)),
    "noisy":          dict(front="rc", bandwidth=(20e6, 20e6), noise=0.01, bits=(8, 8)),
    "clipping":       dict(front="rc", bandwidth=(50e6, 50e6), noise=0.001, bits=(10, 12), clip=(0.7, 0.9)),
    "offset":         dict(front="rc", bandwidth=(50e6, 50e6), noise=0.001, bits=(10, 12), offset=(0.005, 0.03)),
    "late-switch":    dict(front="rc", bandwidth=(50e6, 50e6), noise=0.001, bits=(10, 12), late=(2, 25)),
    "second-order":   dict(front="two-pole", bandwidth=(30e6, 100e6), q=(0.5, 0.8), noise=0.001, bits=(10, 12)),
    "wrong-capacitor": dict(front="rc", bandwidth=(50e6, 50e6), noise=0.001, bits=(10, 12), swap_capacitor=True),
    "critical":       dict(front="rc", bandwidth=(50e6, 50e6), noise=0.001, bits=(10, 12), damping=(0.9, 1.0)),
    "short":          dict(front="rc", bandwidth=(50e6, 50e6), noise=0.001, bits=(10, 12), cut=(0.25, 0.45)),
}

# Records per kind: the accuracy set measures coverage over >= 100 noisy and
# >= 100 realistic records; the test set keeps a few of each.
SETS = {
    "full": {"clean": 60, "realistic": 120, "noisy": 120, "clipping": 20, "offset": 20, "late-switch": 20,
             "second-order": 40, "wrong-capacitor": 10, "critical": 10, "short": 10},
    "ci": {"clean": 8, "realistic": 8, "noisy": 6, "clipping": 2, "offset": 2, "late-switch": 2,
           "second-order": 2, "wrong-capacitor": 1, "critical": 1, "short": 1},
}
SET_SEEDS = {"full": 20261224, "ci": 1224}
CI_MAX_SAMPLES = 4000   # keeps the committed fixtures small


def loop_period(L, R, Cs, Cx=0.0):
    """Damped period of the series loop (Cx only through charge sharing); inf when not ringing."""
    C = Cs * (1.0 + Cx / Cs) if Cx else Cs
    alpha = (R + SOURCE_RESISTANCE) / (2.0 * L)
    w2 = 1.0 / (L * C) - alpha * alpha
    return 2.0 * math.pi / math.sqrt(w2) if w2 > 0 else math.inf


def measurable_rates(period, switch, count):
    """Rate codes that give enough samples per period and the first trough inside the record."""
    rates = []
    for rate_code, rate in sorted(RATES.items()):
        per_period = period * rate
        trough = switch + 0.5 * per_period
        if per_period >= MIN_SAMPLES_PER_PERIOD and trough + 0.1 * per_period < count:
            rates.append(rate_code)
    return rates


def draw_case(rng, kind, index, max_samples):
    """One record's parameters, redrawn until the ringing is measurable at some rate."""
    recipe = KINDS[kind]
    while True:
        code = rng.choice(sorted(CAPACITORS))
        Cs = CAPACITORS[code]
        L = math.exp(rng.uniform(math.log(10e-6), math.log(10e-3)))
        if "damping" in recipe:
            # Total loop resistance a fraction of critical: the ringing barely shows.
            R = rng.uniform(*recipe["damping"]) * 2.0 * math.sqrt(L / Cs) - SOURCE_RESISTANCE
            if R <= 0.0:
                continue
        else:
            R = math.exp(rng.uniform(math.log(0.05), math.log(20.0)))
        Cx = 0.0 if rng.random() < 0.15 else rng.uniform(0.0, 300e-12)
        period = loop_period(L, R, Cs, Cx)
        if "damping" in recipe:
            period = 2.0 * math.pi * math.sqrt(L * Cs)   # what a trough would need
        count = rng.randint(4000, max_samples) if max_samples > 4000 else max_samples
        discharge = rng.randint(300, 700)
        late = rng.randint(*recipe["late"]) * rng.choice([1, 1, -1]) if "late" in recipe else 0
        rates = measurable_rates(period, discharge + late, count)
        if rates:
            break
    rate_code = rng.choice(rates)
    rate = RATES[rate_code]
    if "cut" in recipe:
        count = int(discharge + late + rng.uniform(*recipe["cut"]) * period * rate)
    bandwidth = rng.uniform(*recipe["bandwidth"])
    q = rng.uniform(*recipe["q"]) if "q" in recipe else None
    bits = rng.randint(*recipe["bits"]) if recipe["bits"] else None
    voltage = rng.randint(200, 1000)
    case = dict(
        name=f"{kind}-{index:03d}", kind=kind, L=L, R=R, Cx=Cx, Cs=Cs, chargeVoltage=voltage,
        V0=voltage * Cs / (Cs + Cx), capacitanceCode=code, rateCode=rate_code, sampleRate=rate, count=count,
        dischargeIndex=discharge,
        # The true switch instant, in samples: the declared index, a late (or
        # early) switch, and a sub-sample delay.
        switchInstant=discharge + late + rng.random(),
        frontEnd=recipe["front"], bandwidth=bandwidth, q=q,
        noise=recipe["noise"] * voltage, bits=bits,
        fullScale=rng.uniform(1.05, 1.2) * voltage, clipped=False,
        offset=0.0, seed=rng.getrandbits(32),
    )
    if "clip" in recipe:
        case["fullScale"] = rng.uniform(*recipe["clip"]) * voltage
        case["clipped"] = True
    if "offset" in recipe:
        case["offset"] = rng.uniform(*recipe["offset"]) * voltage * rng.choice([1, -1])
    if recipe.get("swap_capacitor"):
        case["capacitanceCode"] = 30 if code == 10 else 10
    if recipe["front"] == "rc":
        case["tau"] = front_end_tau(bandwidth)
    else:
        # H(s) = 1 / (1 + s Rf Cf + s^2 Lf Cf): its delay at low frequency is Rf Cf.
        w0 = 2.0 * math.pi * bandwidth
        Lf = 1.0 / (w0 * w0 * TWO_POLE_CAPACITANCE)
        Rf = math.sqrt(Lf / TWO_POLE_CAPACITANCE) / q
        case["tau"] = Rf * TWO_POLE_CAPACITANCE
        case["frontL"], case["frontR"] = Lf, Rf
    return case


def netlist(case, output):
    """The discharge from the switch instant on: t = 0 is the switch instant."""
    lines = [
        f"* {case['name']}",
        # A charger that fell short charges Cs below the declared voltage.
        f"Cs nc 0 {case['Cs']!r} IC={case.get('chargedTo', case['chargeVoltage'])!r}",
    ]
    source = case.get("R0", SOURCE_RESISTANCE)
    if case.get("leadInductance"):
        lines += [f"R0 nc na {source!r}", f"Llead na nx {case['leadInductance']!r} IC=0"]
    else:
        lines.append(f"R0 nc nx {source!r}")
    lines += coil_elements(case.get("coil") or dict(Lm=case["L"], Rdc=case["R"]))
    if case["Cx"] > 0.0:
        lines.append(f"Cx nx 0 {case['Cx']!r} IC=0")
    lines += fault_elements(case)
    # The front end sees the coil terminal through an ideal buffer, so it does
    # not load the circuit.
    lines.append("Ebuf nb 0 nx 0 1")
    if case["frontEnd"] == "rc" and case["tau"] > 0.0:
        lines += [f"Rf nb nf {BUFFER_RESISTANCE!r}", f"Cf nf 0 {case['tau'] / BUFFER_RESISTANCE!r} IC=0"]
        probe = "v(nf)"
    elif case["frontEnd"] == "two-pole":
        lines += [f"Rf nb nm {case['frontR']!r}", f"Lf nm nf {case['frontL']!r} IC=0",
                  f"Cf nf 0 {TWO_POLE_CAPACITANCE!r} IC=0"]
        probe = "v(nf)"
    else:
        probe = "v(nx)"
    step = 1.0 / (case["sampleRate"] * STEPS_PER_SAMPLE)
    stop = (case["count"] - case["switchInstant"] + 2.0) / case["sampleRate"]
    lines += [
        # Gear's second order damps the fast modes of small Cx and tau that the
        # trapezoidal rule would leave ringing; the tight truncation tolerance
        # resolves the first nanoseconds, where vx charges Cx through R0.
        ".options method=gear maxord=2 reltol=1e-7 abstol=1e-15 vntol=1e-10 chgtol=1e-22 trtol=0.001"
        if not case.get("relaxed") else
        # A switching fault that stalls the integrator at the tight tolerances.
        ".options method=gear maxord=2 reltol=1e-6 abstol=1e-12 vntol=1e-7 chgtol=1e-18 trtol=1",
        f".tran {step!r} {stop!r} 0 {step!r} uic",
        ".control",
        "set numdgt=16",
        "run",
        f"wrdata {output} {probe} v(nx)",
        "quit 0",
        ".endc",
        ".end",
    ]
    return "\n".join(lines) + "\n"


def run_ngspice(case):
    """Times (s after the switch) and front-end output (V) as ngspice computed them; a fault's
    switch that stalls the integrator gets a second run at looser tolerances."""
    try:
        return run_ngspice_once(case)
    except RuntimeError:
        if case.get("relaxed") or not (case.get("breakdownVoltage") or case.get("inceptionVoltage")):
            raise
        case["relaxed"] = True
        return run_ngspice_once(case)


def run_ngspice_once(case):
    with tempfile.TemporaryDirectory(prefix="coilfit-ngspice-") as folder:
        output = os.path.join(folder, "out.txt")
        text = netlist(case, output)
        path = os.path.join(folder, "case.cir")
        with open(path, "w") as f:
            f.write(text)
        run = subprocess.run(["ngspice", "-b", path], capture_output=True, text=True)
        if run.returncode != 0 or not os.path.exists(output):
            raise RuntimeError(f"ngspice failed on {case['name']}:\n{run.stdout[-2000:]}\n{run.stderr[-2000:]}")
        times, values = [0.0], [initial_output(case)]
        peak = 0.0
        with open(output) as f:
            for line in f:
                fields = line.split()
                t = float(fields[0])
                peak = max(peak, abs(float(fields[3])))
                if t > times[-1]:
                    times.append(t)
                    values.append(float(fields[1]))
    stop = (case["count"] - case["switchInstant"]) / case["sampleRate"]
    if times[-1] < stop:
        raise RuntimeError(f"ngspice stopped at {times[-1]:.6g} s of {stop:.6g} s on {case['name']}:\n{run.stdout[-2000:]}")
    case["terminalPeak"] = peak
    return times, values


def coil_elements(coil):
    """The coil between nx and ground: Lm and Rdc in series with the R||L sections (none for a
    lumped coil), and Rp across the whole when the core has losses."""
    lines = [f"Lcoil nx nr {coil['Lm']!r} IC=0"]
    sections = coil.get("sections", [])
    nodes = [f"ns{k}" for k in range(len(sections))] + ["0"]
    lines.append(f"Rcoil nr {nodes[0]} {coil['Rdc']!r}")
    for k, (r, l) in enumerate(sections):
        lines += [f"Rac{k} {nodes[k]} {nodes[k + 1]} {r!r}", f"Lac{k} {nodes[k]} {nodes[k + 1]} {l!r} IC=0"]
    if coil.get("Rp"):
        lines.append(f"Rp nx 0 {coil['Rp']!r}")
    return lines


def fault_elements(case):
    """A turn-to-turn breakdown or a partial-discharge gap at the coil terminal, when the case has one.

    Breakdown: a small winding coupled to the coil, open until |v(nx)| first
    reaches the breakdown voltage, then closed through the arc resistance for
    the rest of the pulse (the switch turns off below 0 V, which |v| never is).
    Partial discharge: a gap capacitance Cg in series with Cb across the
    terminal; its switch closes when the gap's voltage reaches its inception
    and opens again below a fifth of it, so the gap discharges each time the
    terminal has moved by the inception voltage since the last discharge.
    """
    lines = []
    if case.get("breakdownVoltage"):
        v = case["breakdownVoltage"]
        lines += [
            f"Lsec ns 0 {case['secondaryL']!r} IC=0",
            f"Kturn Lcoil Lsec {case['coupling']!r}",
            "Bbd nbd 0 V=sqrt(v(nx)*v(nx)+1)",   # |v| without the kink at zero
            "Sarc ns 0 nbd 0 arc",
            f".model arc sw vt={0.5 * v!r} vh={0.5 * v!r} ron={case['arcResistance']!r} roff=1e9",
        ]
    if case.get("inceptionVoltage"):
        vg = case["inceptionVoltage"] * case["Cb"] / (case["Cb"] + case["Cg"])
        lines += [
            f"Cb nx ng {case['Cb']!r} IC=0",
            f"Cg ng 0 {case['Cg']!r} IC=0",
            # The switch sees the gap's voltage through a short lag: controlled
            # directly, it would hold the gap at its threshold instead of
            # discharging it.
            # |v| rounded off at 1 V: the kink of abs() at zero stalls the integrator.
            "Bpd npd 0 V=sqrt(v(ng)*v(ng)+1)",
            f"Rlag npd nlag {GAP_LAG_RESISTANCE!r}",
            f"Clag nlag 0 {GAP_LAG_TIME / GAP_LAG_RESISTANCE!r} IC=0",
            "Sgap ng 0 nlag 0 gap",
            f".model gap sw vt={0.6 * vg!r} vh={0.4 * vg!r} ron={GAP_RESISTANCE!r} roff=1e12",
        ]
    return lines


def initial_output(case):
    """Front-end output at the switch instant: the coil terminal only without Cx and front end."""
    if case["frontEnd"] == "rc" and case["tau"] == 0.0 and case["Cx"] == 0.0:
        return float(case["chargeVoltage"])
    return 0.0


def interpolate(times, values, t):
    """Cubic Lagrange interpolation through the four points around t."""
    j = bisect.bisect_right(times, t) - 2
    j = max(0, min(j, len(times) - 4))
    xs, ys = times[j:j + 4], values[j:j + 4]
    total = 0.0
    for a in range(4):
        weight = 1.0
        for b in range(4):
            if b != a:
                weight *= (t - xs[b]) / (xs[a] - xs[b])
        total += weight * ys[a]
    return total


def make_record(case):
    times, values = run_ngspice(case)
    rng = random.Random(case["seed"])
    rate = case["sampleRate"]
    step = 2.0 * case["fullScale"] / 2 ** case["bits"] if case["bits"] else 0.0
    samples = []
    for k in range(case["count"]):
        s = (k - case["switchInstant"]) / rate
        v = interpolate(times, values, s) if s > 0.0 else 0.0
        v = v * case.get("gain", 1.0) + case["offset"]
        if case["noise"] > 0.0:
            v += rng.gauss(0.0, case["noise"])
        if step:
            # A digitiser of `bits` bits over +-fullScale: the extreme codes hold clipped values.
            top = 2 ** (case["bits"] - 1)
            code = max(-top, min(top - 1, round(v / step)))
            v = code * step
        elif case["clipped"]:
            v = max(-case["fullScale"], min(case["fullScale"], v))
        samples.append(v)
    return samples


def truth_of(case):
    keys = ["kind", "L", "R", "Cx", "Cs", "chargeVoltage", "V0", "tau", "offset", "switchInstant",
            "dischargeIndex", "capacitanceCode", "sampleRate", "count", "frontEnd", "bandwidth", "q",
            "noise", "bits", "fullScale", "clipped", "seed"]
    truth = {k: case[k] for k in keys}
    truth["trueCapacitanceCode"] = 10 if case["Cs"] == 10e-9 else 30
    return truth


def sample_text(v, quantised):
    # Quantised samples are short decimal multiples of the step; clean ones keep 10 digits.
    return format(v, ".10g") if not quantised else format(v, ".7g")


def write_record(case, samples, folder):
    quantised = case["bits"] is not None
    path = os.path.join(folder, case["name"] + ".json")
    head = {
        "dischargeIndex": case["dischargeIndex"],
        "rateCode": case["rateCode"],
        "voltageFactor1": case["chargeVoltage"],
        "voltageFactor2": 1,
        "voltageFactor3": 1,
        "capacitanceCode": case["capacitanceCode"],
        "truth": case.get("truthOverride") or truth_of(case),
    }
    body = json.dumps(head, indent=1)[:-2]
    with open(path, "w") as f:
        f.write(body)
        f.write(',\n "samples": [')
        f.write(",".join(sample_text(v, quantised) for v in samples))
        f.write("]\n}\n")
    return path


def build_case(case, folder):
    write_record(case, make_record(case), folder)
    return case["name"]


def cases_of(set_name):
    rng = random.Random(SET_SEEDS[set_name])
    max_samples = CI_MAX_SAMPLES if set_name == "ci" else MAX_SAMPLES
    cases = []
    for kind, number in SETS[set_name].items():
        for i in range(number):
            cases.append(draw_case(rng, kind, i, max_samples))
    return cases


def write_set(set_name, folder, jobs):
    os.makedirs(folder, exist_ok=True)
    cases = cases_of(set_name)
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        for name in pool.map(build_case, cases, [folder] * len(cases)):
            print(name, file=sys.stderr)
    with open(os.path.join(folder, "truth.csv"), "w", newline="") as f:
        writer = csv.writer(f)
        keys = list(truth_of(cases[0]).keys())
        writer.writerow(["file"] + keys)
        for case in cases:
            t = truth_of(case)
            writer.writerow([case["name"] + ".json"] + [repr(t[k]) if isinstance(t[k], float) else t[k] for k in keys])


# Series of pulses on one coil: ramps of rising charging voltage (healthy, with
# a turn-to-turn breakdown, with partial discharge) and repeat series at one
# voltage (with and without a slow drift of L and R, as warming gives). Each
# coil is drawn like a realistic record; partial discharge needs a digitiser
# fast enough to catch its bursts, so those coils are sampled at 200 MHz.
SERIES_KINDS = {
    "healthy-ramp": dict(ramp=True),
    "breakdown": dict(ramp=True, breakdown=True),
    "partial-discharge": dict(ramp=True, discharge=True, rates=(5,)),
    "repeat": dict(ramp=False),
    "drift": dict(ramp=False, drift=(0.003, 0.01)),   # L and R rise by these fractions across the shots
}
RAMP_PULSES = 8
REPEAT_SHOTS = 6
# "dev" tunes the analysis; "held-out" (another seed) decides the goals; "ci"
# is the committed fixture set.
SERIES_SETS = {
    "dev": {kind: 12 for kind in SERIES_KINDS},
    "held-out": {kind: 20 for kind in SERIES_KINDS},
    "ci": {kind: 1 for kind in SERIES_KINDS},
}
SERIES_SEEDS = {"dev": 20270101, "held-out": 31415926, "ci": 2101}
CI_SERIES_MAX_SAMPLES = 2500


def threshold_between(rng, levels, first, last):
    """A voltage strictly between two consecutive levels, the lower one drawn from first..last."""
    i = rng.randint(first, last)
    return levels[i] + rng.uniform(0.2, 0.8) * (levels[i + 1] - levels[i])


def draw_series(rng, kind, index, max_samples):
    recipe = SERIES_KINDS[kind]
    while True:
        coil = draw_case(rng, "realistic", index, max_samples)
        if coil["rateCode"] in recipe.get("rates", RATES):
            break
    name = f"{kind}-{index:03d}"
    if recipe["ramp"]:
        start, step = rng.randint(200, 300), rng.randint(90, 100)
        voltages = [start + k * step for k in range(RAMP_PULSES)]
    else:
        voltages = [rng.randint(400, 1000)] * REPEAT_SHOTS
    share = coil["Cs"] / (coil["Cs"] + coil["Cx"])
    levels = [v * share for v in voltages]   # the terminal's first peak, about
    fault = {}
    omega = 2.0 * math.pi / loop_period(coil["L"], coil["R"], coil["Cs"], coil["Cx"])
    if recipe.get("breakdown"):
        # A shorted fraction of the turns: it takes k^2 of L with a low-ohm arc,
        # and adds loss with a high-ohm one.
        coupling = math.sqrt(math.exp(rng.uniform(math.log(0.005), math.log(0.05))))
        secondary = rng.uniform(0.02, 0.1) ** 2 * coil["L"]
        fault = dict(breakdownVoltage=threshold_between(rng, levels, 1, 5), coupling=coupling, secondaryL=secondary,
                     arcResistance=math.exp(rng.uniform(math.log(0.1), math.log(10.0))) * omega * secondary)
    if recipe.get("discharge"):
        # Cb sized for a burst of `height` noise rms at the front end's output:
        # the gap's voltage falls by 3/4 of Vg within a fraction of a ns, which
        # draws Cb 3/4 Vg from the terminal; R0 refills it within R0 Cx, and the
        # front end spreads it over tau.
        inception = threshold_between(rng, levels, 1, 5)
        height = rng.uniform(30.0, 60.0)
        spread = coil["tau"] + SOURCE_RESISTANCE * coil["Cx"]
        q = height * 0.001 * spread / SOURCE_RESISTANCE / 0.75   # charge per volt of inception
        cb = 0.5 * (q + math.sqrt(q * q + 4.0 * q * GAP_CAPACITANCE))
        fault = dict(inceptionVoltage=inception, Cb=cb, Cg=GAP_CAPACITANCE, burstHeight=height)
    drift = recipe.get("drift", (0.0, 0.0))
    pulses = []
    for k, voltage in enumerate(voltages):
        case = dict(coil)
        scale = voltage / coil["chargeVoltage"]
        along = k / (len(voltages) - 1)
        case.update(fault)
        case.update(
            name=f"{name}/pulse-{k + 1:02d}", kind=kind, series=name, pulse=k + 1, chargeVoltage=voltage,
            L=coil["L"] * (1.0 + drift[0] * along), R=coil["R"] * (1.0 + drift[1] * along),
            V0=voltage * share, noise=coil["noise"] * scale, fullScale=coil["fullScale"] * scale,
            switchInstant=coil["dischargeIndex"] + rng.random(), seed=rng.getrandbits(32))
        pulses.append(case)
    return pulses


def series_truth(case):
    truth = truth_of(case)
    for key in ("series", "pulse", "breakdownVoltage", "coupling", "secondaryL", "arcResistance",
                "inceptionVoltage", "Cb", "Cg", "burstHeight", "terminalPeak"):
        if key in case:
            truth[key] = case[key]
    # Whether this pulse reached the fault's voltage, read off the simulated terminal.
    truth["broken"] = bool(case.get("breakdownVoltage")) and case["terminalPeak"] >= case["breakdownVoltage"]
    truth["discharging"] = bool(case.get("inceptionVoltage")) and case["terminalPeak"] >= case["inceptionVoltage"]
    return truth


def build_pulse(case, folder):
    samples = make_record(case)
    truth = series_truth(case)
    case["truthOverride"] = truth
    write_record(case, samples, folder)
    return truth


def first_pulse(truths, key):
    for t in truths:
        if t[key]:
            return t["pulse"], t["chargeVoltage"]
    return "", ""


def write_series_set(set_name, folder, jobs):
    rng = random.Random(SERIES_SEEDS[set_name])
    max_samples = CI_SERIES_MAX_SAMPLES if set_name == "ci" else MAX_SAMPLES
    series = []
    for kind, number in SERIES_SETS[set_name].items():
        for i in range(number):
            series.append(draw_series(rng, kind, i, max_samples))
    cases = [case for pulses in series for case in pulses]
    for pulses in series:
        os.makedirs(os.path.join(folder, pulses[0]["series"]), exist_ok=True)
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        truths = list(pool.map(build_pulse, cases, [folder] * len(cases)))
    by_series = {}
    for t in truths:
        by_series.setdefault(t["series"], []).append(t)
    with open(os.path.join(folder, "series.csv"), "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["series", "kind", "pulses", "voltages", "L", "R", "sampleRate", "breakdownVoltage",
                         "firstBrokenPulse", "firstBrokenVoltage", "inceptionVoltage", "firstDischargingPulse",
                         "firstDischargingVoltage"])
        for name, pulses in by_series.items():
            first = pulses[0]
            writer.writerow([name, first["kind"], len(pulses), " ".join(str(t["chargeVoltage"]) for t in pulses),
                             repr(first["L"]), repr(first["R"]), pulses[0]["sampleRate"],
                             first.get("breakdownVoltage", ""), *first_pulse(pulses, "broken"),
                             first.get("inceptionVoltage", ""), *first_pulse(pulses, "discharging")])
            print(name, file=sys.stderr)


# Physical set-ups and lossy coils, each coil recorded on both source
# capacitors. A set-up adds to the 12 ohm a switch resistance, a probe gain
# error and a lead inductance between the source and the coil terminal; every
# set-up is measured with several lumped coils (any of them may serve as the
# reference). The lossy coils sit on the nominal set-up:
#   skin       Lm + Rdc in series with (Rac || Lac), its corner 0.3-3x the ringing frequency
#   ladder     Lm + Rdc and three R||L sections, corners a factor 6 apart, R rising close to sqrt(f)
#   core       a lumped coil with a parallel Rp that takes 5-30 % of its Q
#   skin-core  both
# "The ringing frequency" of a coil is the geometric mean of its two records'
# ringing frequencies; the losses are sized there. Each record's truth holds the
# coil's effective series L and R at that record's own ringing frequency.
PHYSICAL_KINDS = {
    "nominal":    dict(group="setups", network="lumped"),
    "setup":      dict(group="setups", network="lumped", extra=(0.05, 0.5), gain=0.005),
    "setup-lead": dict(group="setups", network="lumped", extra=(0.05, 0.5), gain=0.005, lead=(50e-9, 200e-9)),
    "lumped":     dict(group="lossy", network="lumped"),
    "skin":       dict(group="lossy", network="skin"),
    "ladder":     dict(group="lossy", network="ladder"),
    "core":       dict(group="lossy", network="core"),
    "skin-core":  dict(group="lossy", network="skin-core"),
}
SKIN_CORNER = (0.3, 3.0)          # corner / ringing frequency, log-uniform
RESISTANCE_RISE = (0.1, 1.0)      # (R at the ringing frequency - Rdc) / Rdc, log-uniform
CORE_Q_LOSS = (0.05, 0.30)        # fraction of the coil's Q that the core takes
LADDER_SPACING = 6.0              # between the sections' corners
# The sections' resistances, lowest corner first: the local slope of log(R - Rdc)
# over log f stays within 0.5 +- 0.05 from 0.35 to 2.85 times the middle corner.
LADDER_WEIGHTS = (1.1, 1.0, 4.3)
LADDER_CENTRE = (0.5, 2.0)        # middle corner / ringing frequency, log-uniform
MAX_SECTION_INDUCTANCE = 0.1      # of the DC inductance, in the R||L sections together
# Set-up groups for the "setups" kinds, coils for the "lossy" kinds.
PHYSICAL_SETS = {
    "dev": {"nominal": 10, "setup": 30, "setup-lead": 20,
            "lumped": 40, "skin": 40, "ladder": 40, "core": 40, "skin-core": 40},
    "held-out": {"nominal": 10, "setup": 30, "setup-lead": 20,
                 "lumped": 40, "skin": 40, "ladder": 40, "core": 40, "skin-core": 40},
    "ci": {kind: 1 for kind in PHYSICAL_KINDS},
}
PHYSICAL_SEEDS = {"dev": 20270219, "held-out": 27182818, "ci": 219}
SETUP_COILS = {"dev": 3, "held-out": 3, "ci": 2}   # coils measured on each set-up
LEAD_MIN_LOAD = 20e-12            # F, the least Cx behind a lead


def coil_impedance(coil, s):
    """Impedance of the coil network at the complex frequency s (rad/s)."""
    z = s * coil["Lm"] + coil["Rdc"]
    for r, l in coil.get("sections", []):
        z += 1.0 / (1.0 / r + 1.0 / (s * l))
    if coil.get("Rp"):
        z = z * coil["Rp"] / (z + coil["Rp"])
    return z


def effective_series(coil, w):
    """Effective series L and R of the coil at the angular frequency w."""
    z = coil_impedance(coil, 1j * w)
    return z.imag / w, z.real


def dc_values(coil):
    """The coil's L and R at DC (the limits of the effective series values)."""
    w = 1e-4 / math.sqrt(coil["Lm"] * CAPACITORS[30])   # far below any corner the kinds draw
    return effective_series(coil, w)


def ringing_root(coil, Cs, Cx, R0, lead):
    """The ringing pole s = -alpha + j w of the whole loop (Cs, R0, lead, Cx || coil), by Newton."""
    def loop(s):
        terminal = 1.0 / (1.0 / coil_impedance(coil, s) + s * Cx)
        return 1.0 / (s * Cs) + R0 + s * lead + terminal

    L, R = dc_values(coil)
    s = complex(-(R + R0) / (2.0 * (L + lead)), 1.0 / math.sqrt((L + lead) * (Cs + Cx)))
    for _ in range(100):
        h = 1e-7 * abs(s)
        step = loop(s) / ((loop(s + h) - loop(s - h)) / (2.0 * h))
        s -= step
        if abs(step) < 1e-14 * abs(s):
            break
    if s.imag <= 0.0:
        raise RuntimeError("the loop does not ring")
    return s


def log_uniform(rng, low, high):
    return math.exp(rng.uniform(math.log(low), math.log(high)))


def core_resistance(coil, w, q_loss):
    """The parallel Rp that lowers the coil's Q at w by the fraction q_loss (bisection in log Rp)."""
    z = coil_impedance(coil, 1j * w)
    target = (1.0 - q_loss) * z.imag / z.real
    low, high = math.log(abs(z)), math.log(abs(z)) + 40.0
    for _ in range(200):
        middle = 0.5 * (low + high)
        zp = coil_impedance(dict(coil, Rp=math.exp(middle)), 1j * w)
        if zp.imag / zp.real < target:
            low = middle
        else:
            high = middle
    return math.exp(0.5 * (low + high))


def draw_coil(rng, network):
    """A coil of the given network, its losses sized at its ringing frequency on the two capacitors."""
    while True:
        Ldc = log_uniform(rng, 10e-6, 10e-3)
        Rdc = log_uniform(rng, 0.05, 20.0)
        w = 1.0 / math.sqrt(Ldc * math.sqrt(CAPACITORS[10] * CAPACITORS[30]))
        sections = []
        if network in ("skin", "skin-core"):
            corner = log_uniform(rng, *SKIN_CORNER) * w
            rise = log_uniform(rng, *RESISTANCE_RISE) * Rdc
            # Re(Rac || j w Lac) with Rac = corner Lac is Lac corner u^2 / (1 + u^2), u = w / corner.
            u = w / corner
            Lac = rise * (1.0 + u * u) / (corner * u * u)
            sections = [(corner * Lac, Lac)]
        elif network == "ladder":
            centre = log_uniform(rng, *LADDER_CENTRE) * w
            corners = [centre * LADDER_SPACING ** (k - 1) for k in range(len(LADDER_WEIGHTS))]
            unit = [(r, r / c) for r, c in zip(LADDER_WEIGHTS, corners)]
            scale = log_uniform(rng, *RESISTANCE_RISE) * Rdc / effective_series(
                dict(Lm=0.0, Rdc=0.0, sections=unit), w)[1]
            sections = [(r * scale, l * scale) for r, l in unit]
        if sum(l for _, l in sections) > MAX_SECTION_INDUCTANCE * Ldc:
            continue
        coil = dict(network=network, Lm=Ldc - sum(l for _, l in sections), Rdc=Rdc, sections=sections)
        if network in ("core", "skin-core"):
            coil["qLoss"] = rng.uniform(*CORE_Q_LOSS)
            coil["Rp"] = core_resistance(coil, w, coil["qLoss"])
        return coil


def draw_setup(rng, kind):
    recipe = PHYSICAL_KINDS[kind]
    extra = rng.uniform(*recipe["extra"]) if "extra" in recipe else 0.0
    gain = 1.0 + rng.uniform(-recipe["gain"], recipe["gain"]) if "gain" in recipe else 1.0
    lead = rng.uniform(*recipe["lead"]) if "lead" in recipe else 0.0
    return dict(R0=SOURCE_RESISTANCE + extra, extraResistance=extra, gain=gain, leadInductance=lead)


def place_record(rng, coil, setup, code, Cx, max_samples):
    """The record's root, length, declared index and rate; None when no rate measures its ringing."""
    root = ringing_root(coil, CAPACITORS[code], Cx, setup["R0"], setup["leadInductance"])
    period = 2.0 * math.pi / root.imag
    count = rng.randint(4000, max_samples) if max_samples > 4000 else max_samples
    discharge = rng.randint(300, 700)
    rates = measurable_rates(period, discharge, count)
    if not rates:
        return None
    return dict(root=root, count=count, dischargeIndex=discharge, rateCode=rng.choice(rates))


def draw_pair(rng, kind, name, setup_id, setup, max_samples):
    """One coil on both capacitors with one set-up and one digitiser; redrawn until both ring measurably."""
    recipe = KINDS["realistic"]
    while True:
        this = draw_coil(rng, PHYSICAL_KINDS[kind]["network"])
        unloaded = rng.random()
        if unloaded >= 0.15:
            Cx = rng.uniform(0.0, 300e-12)
        elif setup["leadInductance"]:
            # Two inductors alone at the coil terminal stall ngspice: a lead always sees some load,
            # drawn from the same number (the other records keep their draws).
            Cx = LEAD_MIN_LOAD + unloaded / 0.15 * (300e-12 - LEAD_MIN_LOAD)
        else:
            Cx = 0.0
        places = {code: place_record(rng, this, setup, code, Cx, max_samples) for code in sorted(CAPACITORS)}
        if all(places.values()):
            break
    voltage = rng.randint(200, 1000)
    bandwidth = rng.uniform(*recipe["bandwidth"])
    bits = rng.randint(*recipe["bits"])
    full_scale = rng.uniform(1.05, 1.2) * voltage
    Ldc, Rdc = dc_values(this)
    w_pair = math.sqrt(places[10]["root"].imag * places[30]["root"].imag)
    cases = []
    for code, place in places.items():
        Cs = CAPACITORS[code]
        root = place["root"]
        L, R = effective_series(this, root.imag)
        # The lumped L and R whose loop has the same pole (sL + R = Z(s)).
        z = coil_impedance(this, root)
        case = dict(
            name=f"{name}-{code}n", kind=kind, pair=name, setupId=setup_id,
            L=L, R=R, Ldc=Ldc, Rdc=Rdc, rootL=z.imag / root.imag, rootR=z.real - root.real * z.imag / root.imag,
            ringingFrequency=root.imag / (2.0 * math.pi), decayRate=-root.real,
            pairFrequency=w_pair / (2.0 * math.pi), network=this,
            Cx=Cx, Cs=Cs, chargeVoltage=voltage, V0=voltage * Cs / (Cs + Cx), capacitanceCode=code,
            rateCode=place["rateCode"], sampleRate=RATES[place["rateCode"]], count=place["count"],
            dischargeIndex=place["dischargeIndex"], switchInstant=place["dischargeIndex"] + rng.random(),
            frontEnd="rc", bandwidth=bandwidth, tau=front_end_tau(bandwidth), q=None,
            noise=recipe["noise"] * voltage, bits=bits, fullScale=full_scale, clipped=False, offset=0.0,
            seed=rng.getrandbits(32), coil=this, **setup)
        cases.append(case)
    return cases


PHYSICAL_TRUTH_KEYS = ["pair", "setupId", "Ldc", "Rdc", "rootL", "rootR", "ringingFrequency", "decayRate",
                       "pairFrequency", "R0", "extraResistance", "gain", "leadInductance", "network"]


def physical_truth(case):
    truth = truth_of(case)
    truth.update({k: case[k] for k in PHYSICAL_TRUTH_KEYS})
    return truth


def physical_cases(set_name, split):
    """The cases of the "setups", "lossy" or both ("pairs") kinds of one split, in a fixed order. Every
    kind is drawn and those of other groups left out, so "pairs" holds the records of the other two."""
    rng = random.Random(PHYSICAL_SEEDS[split])
    max_samples = CI_MAX_SAMPLES if split == "ci" else MAX_SAMPLES
    cases = []
    for kind, number in PHYSICAL_SETS[split].items():
        group = PHYSICAL_KINDS[kind]["group"]
        drawn = []
        for i in range(number):
            if group == "setups":
                setup = draw_setup(rng, kind)
                for j in range(SETUP_COILS[split]):
                    drawn += draw_pair(rng, kind, f"{kind}-{i:03d}-c{j + 1}", f"{kind}-{i:03d}", setup, max_samples)
            else:
                drawn += draw_pair(rng, kind, f"{kind}-{i:03d}", f"{kind}-{i:03d}", draw_setup(rng, kind), max_samples)
        if set_name in ("pairs", group):
            cases += drawn
    return cases


def build_physical(case, folder):
    case["truthOverride"] = physical_truth(case)
    write_record(case, make_record(case), folder)
    return case["name"]


def write_physical_set(set_name, split, folder, jobs):
    os.makedirs(folder, exist_ok=True)
    cases = physical_cases(set_name, split)
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        for name in pool.map(build_physical, cases, [folder] * len(cases)):
            print(name, file=sys.stderr)
    with open(os.path.join(folder, "truth.csv"), "w", newline="") as f:
        writer = csv.writer(f)
        keys = list(physical_truth(cases[0]).keys())
        writer.writerow(["file"] + keys)
        for case in cases:
            t = physical_truth(case)
            writer.writerow([case["name"] + ".json"] + [
                repr(t[k]) if isinstance(t[k], float) else json.dumps(t[k]) if isinstance(t[k], dict) else t[k]
                for k in keys])


# Pulses that fell short of their declared charge: coils of the lossy and
# set-up kinds (lumped and core-loss coils and skin effect on the nominal
# set-up, lumped coils behind a lead), each record made once at the declared
# charging voltage and once at each shortfall, with noise of its own. The
# declared voltage stays in the record; truth.csv holds the true charge.
SHORTFALL_KINDS = ("lumped", "core", "skin", "setup-lead")
SHORTFALLS = (0.0, 0.005, 0.01, 0.02, 0.03)    # share below the declared charging voltage
SHORTFALL_SETS = {"dev": 8, "held-out": 8, "ci": 1}   # coils per kind
SHORTFALL_SEEDS = {"dev": 20270301, "held-out": 16180339, "ci": 301}


def shortfall_cases(split):
    rng = random.Random(SHORTFALL_SEEDS[split])
    max_samples = CI_MAX_SAMPLES if split == "ci" else MAX_SAMPLES
    cases = []
    for kind in SHORTFALL_KINDS:
        for i in range(SHORTFALL_SETS[split]):
            name = f"{kind}-{i:03d}"
            for record in draw_pair(rng, kind, name, name, draw_setup(rng, kind), max_samples):
                for share in SHORTFALLS:
                    case = dict(record, name=f"{record['name']}-short{100.0 * share:.1f}", shortfall=share,
                                chargedTo=record["chargeVoltage"] * (1.0 - share), seed=rng.getrandbits(32))
                    cases.append(case)
    return cases


def shortfall_truth(case):
    truth = physical_truth(case)
    truth.update(shortfall=case["shortfall"], chargedTo=case["chargedTo"])
    return truth


def build_shortfall(case, folder):
    case["truthOverride"] = shortfall_truth(case)
    write_record(case, make_record(case), folder)
    return case["name"]


def write_shortfall_set(split, folder, jobs):
    os.makedirs(folder, exist_ok=True)
    cases = shortfall_cases(split)
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        for name in pool.map(build_shortfall, cases, [folder] * len(cases)):
            print(name, file=sys.stderr)
    with open(os.path.join(folder, "truth.csv"), "w", newline="") as f:
        writer = csv.writer(f)
        keys = list(shortfall_truth(cases[0]).keys())
        writer.writerow(["file"] + keys)
        for case in cases:
            t = shortfall_truth(case)
            writer.writerow([case["name"] + ".json"] + [
                repr(t[k]) if isinstance(t[k], float) else json.dumps(t[k]) if isinstance(t[k], dict) else t[k]
                for k in keys])


# The bundled example: a 100 uH coil with 0.5 ohm and 100 pF across it, on
# 10 nF charged to 1000 V through the nominal 12 ohm, a 50 MHz front end, and a
# 12-bit digitiser over +-1024 V at 200 MHz, the switch 0.4 sample after the
# declared index.
EXAMPLE = dict(
    name="example", kind="example", L=100e-6, R=0.5, Cx=100e-12, Cs=CAPACITORS[10], chargeVoltage=1000,
    V0=1000 * CAPACITORS[10] / (CAPACITORS[10] + 100e-12), capacitanceCode=10, rateCode=5, sampleRate=RATES[5],
    count=4000, dischargeIndex=500, switchInstant=500.4, frontEnd="rc", bandwidth=50e6, tau=front_end_tau(50e6),
    q=None, noise=0.5, bits=12, fullScale=1024.0, clipped=False, offset=0.0, seed=100, R0=SOURCE_RESISTANCE,
    gain=1.0, leadInductance=0.0)


def write_example(path):
    """The bundled example as a text record, its truth in the header comment."""
    case = dict(EXAMPLE)
    samples = make_record(case)
    root = ringing_root(dict(Lm=case["L"], Rdc=case["R"]), case["Cs"], case["Cx"], case["R0"], 0.0)
    step = 2.0 * case["fullScale"] / 2 ** case["bits"]
    header = [
        f"# ngspice, the physical test circuit: coil L {case['L'] * 1e6:g} uH, R {case['R']:g} ohm (lumped),"
        f" load Cx {case['Cx'] * 1e12:g} pF across it",
        f"# source {case['Cs'] * 1e9:g} nF charged to {case['chargeVoltage']} V through {case['R0']:g} ohm"
        f" (no lead, probe gain 1); V0 after charge sharing {case['V0']:.2f} V; ringing at"
        f" {root.imag / (2e3 * math.pi):.3f} kHz",
        f"# front end: buffer and first-order RC, {case['bandwidth'] / 1e6:g} MHz (tau {case['tau'] * 1e9:.3f} ns);"
        f" switch at sample {case['switchInstant']:g}",
        f"# noise {case['noise']:g} V rms (seed {case['seed']}), {case['bits']}-bit digitiser over"
        f" +-{case['fullScale']:g} V (steps of {step:g} V); made by make_records.py --example",
        "# conditions: --rate 200M --voltage 1000 --capacitor 10n --discharge-index 500",
        f"# {case['count']} samples, one per line, in volts",
    ]
    with open(path, "w") as f:
        f.write("\n".join(header) + "\n")
        f.write("".join(sample_text(v, True) + "\n" for v in samples))


def closed_form(L, R, Cs, V, t):
    """Coil-terminal voltage of the ideal series loop (no Cx, no front end), underdamped."""
    alpha = (R + SOURCE_RESISTANCE) / (2.0 * L)
    w = math.sqrt(1.0 / (L * Cs) - alpha * alpha)
    beta = alpha - SOURCE_RESISTANCE / L
    return V * math.exp(-alpha * t) * (math.cos(w * t) + beta / w * math.sin(w * t))


def integrate(case, times):
    """The circuit's state equations by fourth-order Runge-Kutta, at `times` (s after the switch)."""
    Cs, Cx, L, R, tau = case["Cs"], case["Cx"], case["L"], case["R"], case["tau"]
    R0 = SOURCE_RESISTANCE

    def slope(x):
        vc, vx, i, vf = x
        return ((vx - vc) / (R0 * Cs), ((vc - vx) / R0 - i) / Cx, (vx - R * i) / L, (vx - vf) / tau)

    x, t, out = (float(case["chargeVoltage"]), 0.0, 0.0, 0.0), 0.0, []
    h = 0.05 * min(tau, R0 * Cx)
    for target in times:
        while t < target:
            dt = min(h, target - t)
            k1 = slope(x)
            k2 = slope(tuple(a + 0.5 * dt * b for a, b in zip(x, k1)))
            k3 = slope(tuple(a + 0.5 * dt * b for a, b in zip(x, k2)))
            k4 = slope(tuple(a + dt * b for a, b in zip(x, k3)))
            x = tuple(a + dt / 6.0 * (b1 + 2 * b2 + 2 * b3 + b4) for a, b1, b2, b3, b4 in zip(x, k1, k2, k3, k4))
            t += dt
        out.append(x[3])
    return out


def check():
    """ngspice's waveform on the sample grid against the closed form of the ideal loop, and
    against the circuit's state equations integrated here with Cx and the front end."""
    worst = 0.0
    for L, R, code, rate_code in [(10e-6, 0.05, 30, 5), (100e-6, 0.5, 10, 5), (1e-3, 5.0, 30, 2), (10e-3, 20.0, 10, 1)]:
        case = dict(name="check", L=L, R=R, Cx=0.0, Cs=CAPACITORS[code], chargeVoltage=1000, frontEnd="rc", tau=0.0,
                    sampleRate=RATES[rate_code], count=8192, switchInstant=500.25)
        times, values = run_ngspice(case)
        error = 0.0
        for k in range(501, 8192):
            s = (k - case["switchInstant"]) / case["sampleRate"]
            error = max(error, abs(interpolate(times, values, s) - closed_form(L, R, case["Cs"], 1000.0, s)))
        worst = max(worst, error)
        print(f"ideal loop, L {L:.3g} H  R {R:.3g} ohm  Cs {case['Cs']:.3g} F  rate {case['sampleRate']:.3g}:"
              f" largest difference {error:.3g} V of 1000 V")
    case = dict(name="check", L=100e-6, R=0.5, Cx=150e-12, Cs=10e-9, chargeVoltage=1000, frontEnd="rc",
                tau=front_end_tau(50e6), sampleRate=200e6, count=2000, switchInstant=500.25)
    times, values = run_ngspice(case)
    grid = [(k - case["switchInstant"]) / case["sampleRate"] for k in range(501, case["count"])]
    reference = integrate(case, grid)
    error = max(abs(interpolate(times, values, s) - r) for s, r in zip(grid, reference))
    worst = max(worst, error)
    print(f"with Cx 150 pF and a 50 MHz front end: largest difference {error:.3g} V of 1000 V")
    return max(worst, 100.0 * check_lossy_root())   # the pole within 1e-5


def check_lossy_root():
    """The ringing pole the truth is read at, against the zero crossings of ngspice's waveform of a
    skin-and-core coil behind a lead and a switch resistance; returns the relative difference."""
    # Without Cx and lead, a lumped coil's pole is the closed form's.
    L, R, Cs = 100e-6, 0.5, CAPACITORS[10]
    alpha = (R + SOURCE_RESISTANCE) / (2.0 * L)
    exact = complex(-alpha, math.sqrt(1.0 / (L * Cs) - alpha * alpha))
    lumped = abs(ringing_root(dict(Lm=L, Rdc=R), Cs, 0.0, SOURCE_RESISTANCE, 0.0) / exact - 1.0)
    print(f"lumped coil: the pole from Newton's method within {lumped:.2g} of the closed form")
    coil = dict(network="skin-core", Lm=97e-6, Rdc=0.4, sections=[(2.0, 3e-6)], Rp=5e4)
    case = dict(name="check", L=0.0, R=0.0, Cx=100e-12, Cs=CAPACITORS[30], chargeVoltage=1000, frontEnd="rc",
                tau=0.0, sampleRate=50e6, count=8000, switchInstant=0.0, coil=coil, R0=12.3,
                leadInductance=100e-9)
    root = ringing_root(coil, case["Cs"], case["Cx"], case["R0"], case["leadInductance"])
    times, values = run_ngspice(case)
    crossings = [t0 - v0 * (t1 - t0) / (v1 - v0)
                 for t0, v0, t1, v1 in zip(times, values, times[1:], values[1:]) if v0 * v1 < 0.0 and t0 > 0.0]
    half = (crossings[-1] - crossings[1]) / (len(crossings) - 2)
    error = abs(half * root.imag / math.pi - 1.0)
    print(f"skin and core loss behind 100 nH and 12.3 ohm: half period {half:.9g} s, from the pole"
          f" {math.pi / root.imag:.9g} s, relative difference {error:.2g}")
    return max(error, lumped)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--set", choices=sorted(SETS) + ["setups", "lossy", "pairs", "shortfall"], default="full",
                        help="full, ci: lumped coils on the nominal set-up; setups, lossy, pairs (both): "
                             "each coil on 10 nF and 30 nF, <id>-10n.json and <id>-30n.json; shortfall: "
                             "lumped, core-loss, skin and lead coils charged 0-3 %% below the declared voltage, "
                             "<id>-<cap>n-short<percent>.json")
    parser.add_argument("--split", choices=sorted(PHYSICAL_SETS), default="dev",
                        help="of the setups, lossy, pairs and shortfall sets: dev, held-out (another seed) "
                             "or ci (small)")
    parser.add_argument("--series", choices=sorted(SERIES_SETS),
                        help="write series of pulses on one coil instead: one folder per series, and series.csv")
    parser.add_argument("--out", help="folder for the records and truth.csv")
    parser.add_argument("--jobs", type=int, default=max(1, min(6, os.cpu_count() or 1)))
    parser.add_argument("--check", action="store_true", help="compare ngspice with the closed form and exit")
    parser.add_argument("--example", metavar="FILE", help="write the bundled example record to FILE and exit")
    args = parser.parse_args()
    if args.check:
        return 0 if check() < 1e-3 else 1
    if args.example:
        write_example(args.example)
        return 0
    if not args.out:
        parser.error("--out is required")
    if args.series:
        write_series_set(args.series, args.out, args.jobs)
    elif args.set in SETS:
        write_set(args.set, args.out, args.jobs)
    elif args.set == "shortfall":
        write_shortfall_set(args.split, args.out, args.jobs)
    else:
        write_physical_set(args.set, args.split, args.out, args.jobs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
