#!/usr/bin/env bash
# Installs what is missing, builds the coilfit tool, analyses the bundled
# example record and draws the fit:  run-example.sh [PLOT.png|PLOT.svg]
# It says what each step is doing and how long it took; the output of the
# installer and of the build goes to a log, whose end is shown when a step
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

BUILD=${BUILD_DIR:-build}
PLOT=${1:-$BUILD/example-fit.png}
LOG=$BUILD/run-example.log
RECORD=examples/discharge_100uH.txt
# The tool alone: the compiler, CMake, Eigen and Ceres, and the tool's
# libraries; no test libraries, no man-page tools.
PACKAGE_GROUPS=(build circuit cli)

echo "run-example: installs what is missing, builds the coilfit tool and analyses $RECORD."
echo "It installs the Debian packages the tool needs when they are missing (bash scripts/install-deps.sh ${PACKAGE_GROUPS[*]}):"
echo "CMake, make, g++, Eigen, Ceres, CLI11, nlohmann-json, PLplot with its cairo driver, pkgconf, the DejaVu fonts,"
echo "and SQLite, PostgreSQL's client library, zlib and nettle for the results database."
missing=$(bash scripts/install-deps.sh --list "${PACKAGE_GROUPS[@]}" | paste -sd ' ')
if [ -n "$missing" ]; then echo "Missing here: $missing"; fi
if [ ! -x "$BUILD/cli/coilfit" ]; then
    echo "The first run takes about 2 minutes on a fresh machine (packages, then the build), 1 to 2 minutes where"
    echo "the packages are installed already (the build: about 1 minute on 6 cores, 2 on 2); later runs take seconds."
fi
echo

steps_begin "$LOG" 4
step "packages" bash scripts/install-deps.sh "${PACKAGE_GROUPS[@]}" || exit 1

# A fresh build tree is configured for the tool alone; one that exists keeps
# what it was configured with (run-tests.sh switches the tests on).
configure=(cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    configure+=(-DCOILFIT_BUILD_TESTS=OFF -DCOILFIT_BUILD_BENCHMARKS=OFF -DCOILFIT_BUILD_MAN_PAGE=OFF)
fi
step "configuring the build in $BUILD/" "${configure[@]}" || exit 1
# What configure decided, from its summary.
show_parts "$BUILD"

step "building the coilfit tool" cmake --build "$BUILD" -j "$(nproc)" --target coilfit_tool || exit 1

echo "[4/4] analysing $RECORD"
echo
"$BUILD/cli/coilfit" analyse "$RECORD" --explain --plot "$PLOT"
echo "plot        $PLOT"
echo
echo "run-example: done in $(duration "$SECONDS"); the output of the installer and of the build is in $LOG"
