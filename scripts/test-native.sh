#!/usr/bin/env bash
# The native build (Release) and its whole CTest suite. Every part of the
# suite is switched on explicitly, so a build tree that an earlier configure
# left with a part off (run-example.sh builds the tool alone) gets all of it;
# COILFIT_BUILD_PYTHON=ON makes a missing pybind11 an error rather than a
# suite left out (run-tests.sh sets it), the default AUTO builds the Python
# package when pybind11 is there.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
echo "test-native: configuring $BUILD/"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCOILFIT_BUILD_TESTS=ON -DCOILFIT_BUILD_BENCHMARKS=ON \
    -DCOILFIT_BUILD_CLI=ON -DCOILFIT_BUILD_EXAMPLES=ON -DCOILFIT_BUILD_MAN_PAGE=ON -DCOILFIT_TEST_INSTALL=ON \
    -DCOILFIT_BUILD_PYTHON="${COILFIT_BUILD_PYTHON:-AUTO}"
echo "test-native: building"
cmake --build "$BUILD" -j "$JOBS"
echo "test-native: testing"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
