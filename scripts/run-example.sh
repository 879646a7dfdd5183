#!/usr/bin/env bash
# Installs what is missing, builds the coilfit tool, analyses the bundled
# example record and draws the fit:  run-example.sh [PLOT.png|PLOT.svg]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh core circuit cli
BUILD=${BUILD_DIR:-build}
PLOT=${1:-$BUILD/example-fit.png}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target coilfit_tool >/dev/null
# The record's header carries its test conditions.
"$BUILD/cli/coilfit" analyse examples/discharge_100uH.txt --explain --plot "$PLOT"
echo "plot        $PLOT"
