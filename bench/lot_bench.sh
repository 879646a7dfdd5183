#!/usr/bin/env bash
# Times the lot workflow on a simulated lot: the batch alone, with a master,
# and with a master, lot limits and the HTML report.
#   lot_bench.sh [RECORDS [DIR]]     (the tool from $BUILD_DIR, default build;
#                                     a DIR that holds a lot already is reused;
#                                     $JOBS worker threads, all cores when unset)
# Every 100th record from the 50th on carries a planted fault: L +3 %, R x 2,
# Cx x 5, the 30 nF capacitor declared as 10 nF, or a clipped peak, in turn.
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT=${1:-1000}
DIR=${2:-$(mktemp -d)}
TOOL=${BUILD_DIR:-build}/cli/coilfit
mkdir -p "$DIR"

[ -f "$DIR/master.txt" ] || /usr/bin/python3 - "$TOOL" "$DIR" "$COUNT" <<'PY'
import random, subprocess, sys
tool, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(13)
faults = ["L+3%", "Rx2", "Cxx5", "wrong-capacitor", "clipped"]
def simulate(path, L, R, load, seed, capacitor="10n"):
    subprocess.run([tool, "simulate", "--inductance", repr(L), "--resistance", repr(R), "--load", repr(load),
                    "--noise", "0.5", "--seed", str(seed), "--capacitor", capacitor, "--out", path], check=True)
simulate(f"{folder}/master.txt", 100e-6, 0.5, 100e-12, 1)
for k in range(count):
    L = 100e-6 * (1 + 0.002 * random.gauss(0, 1))
    R = 0.5 * (1 + 0.01 * random.gauss(0, 1))
    load = 100e-12 * (1 + 0.05 * random.gauss(0, 1))
    fault = faults[(k // 100) % len(faults)] if k % 100 == 50 else ""
    name = f"{folder}/coil-{k:05d}{'-' + fault if fault else ''}.txt"
    if fault == "L+3%": L *= 1.03
    if fault == "Rx2": R *= 2
    if fault == "Cxx5": load *= 5
    simulate(name, L, R, load, k + 2, "30n" if fault == "wrong-capacitor" else "10n")
    if fault == "clipped":
        lines = open(name).read().split("\n")
        values = [float(v) for v in lines if v and not v.startswith("#")]
        top = 0.6 * max(values)
        open(name, "w").write("\n".join(l if not l or l.startswith("#") else repr(min(float(l), top)) for l in lines))
PY

CONDITIONS=(--rate 200M --voltage 1000 --capacitor 10n --discharge-index 500)
if [ -n "${JOBS:-}" ]; then CONDITIONS+=(--jobs "$JOBS"); fi
run() {  # run LABEL ARGS...: wall-clock and CPU seconds
    local label=$1
    shift
    local TIMEFORMAT="%R s wall, %U s user CPU"
    printf '%-28s ' "$label"
    { time "$TOOL" batch "$DIR"/coil-*.txt "${CONDITIONS[@]}" "$@" >"$DIR/summary-$label.txt"; } 2>&1
}
echo "lot of $(ls "$DIR" | grep -c '^coil-') records in $DIR, $(nproc) cores, jobs ${JOBS:-all}"
run batch --out "$DIR/plain.csv"
run master --out "$DIR/master.csv" --master "$DIR/master.txt" --limit-ear 20 --limit-l 2 --limit-r 10
run master+lot-limits+report --out "$DIR/lot.csv" --master "$DIR/master.txt" --limit-ear 20 --limit-l 2 \
    --limit-r 10 --lot-limits --report "$DIR/lot.html"
cat "$DIR/summary-master+lot-limits+report.txt"
