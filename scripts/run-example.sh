#!/usr/bin/env bash
# Installs what is missing, builds the coilfit tool, analyses the bundled
# example record and draws the fit:  run-example.sh [PLOT.png|PLOT.svg]
# It says what each step is doing; the output of the installer and of the
# build goes to a log, whose end is shown when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD_DIR:-build}
PLOT=${1:-$BUILD/example-fit.png}
LOG=$BUILD/run-example.log
RECORD=examples/discharge_100uH.txt
START=$SECONDS

mkdir -p "$BUILD"
: >"$LOG"

elapsed() {
    local s=$((SECONDS - START))
    if [ "$s" -ge 60 ]; then printf '%d min %02d s' $((s / 60)) $((s % 60)); else printf '%d s' "$s"; fi
}

fail() {
    echo >&2
    echo "run-example: $1 failed after $(elapsed); the end of $LOG:" >&2
    tail -n 30 "$LOG" >&2
    echo "run-example: the whole output is in $LOG" >&2
    exit 1
}

# Shows cmake's "[ 42%]" lines as one progress line and logs everything.
show_progress() {
    local line percent shown=-1
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$LOG"
        [[ $line =~ ^\[\ *([0-9]+)%\] ]] || continue
        percent=${BASH_REMATCH[1]}
        if [ -t 1 ]; then
            printf '\r[3/4] building the coilfit tool: %3d %%' "$percent"
        elif [ $((percent / 25)) -gt $((shown / 25)) ]; then
            printf ' %d %%' "$percent"  # a log, not a terminal: quarters only
        fi
        shown=$percent
    done
}

echo "run-example: installs what is missing, builds the coilfit tool and analyses $RECORD."
if [ ! -x "$BUILD/cli/coilfit" ]; then
    echo "The first run takes about 2 minutes on a fresh machine (packages, then the build), about 1 minute where"
    echo "the packages are installed already; later runs take a few seconds."
fi

echo "[1/4] packages: checking what the tool needs (Debian's CMake, g++, Eigen, Ceres, CLI11, nlohmann-json, PLplot)"
bash scripts/install-deps.sh core circuit cli 2>>"$LOG" | tee -a "$LOG" | sed 's/^/      /' || fail "installing packages"

echo "[2/4] configuring the build in $BUILD/"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >>"$LOG" 2>&1 || fail "configuring"

printf '[3/4] building the coilfit tool:'
cmake --build "$BUILD" -j "$(nproc)" --target coilfit_tool 2>&1 | show_progress || fail "building"
if [ -t 1 ]; then printf '\r[3/4] building the coilfit tool: done'; else printf ', done'; fi
printf ' after %s\n' "$(elapsed)"

# The test conditions of the record, as its header gives them.
echo "[4/4] analysing $RECORD"
echo
"$BUILD/cli/coilfit" analyse "$RECORD" --explain --plot "$PLOT"
echo "plot        $PLOT"
echo
echo "run-example: done in $(elapsed); the build's output is in $LOG"
