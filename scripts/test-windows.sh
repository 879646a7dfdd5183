#!/usr/bin/env bash
# The Windows suite: cross-builds coilfit.dll and the test programs with
# mingw-w64 for 32-bit Windows and runs the CTest suite under Wine. A native
# build supplies the tool that records the Linux outputs, which the DLL's
# outputs are compared with bit for bit in the same run, and the results of
# the circuit fit's Linux library, which coilfit_circuit.dll must match.
#
#   test-windows.sh            (run-tests.sh runs this)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh core circuit windows

JOBS=${JOBS:-$(nproc)}
REF_BUILD=${WINREF_BUILD_DIR:-build-winref}
WIN_BUILD=${WIN_BUILD_DIR:-build-win}

cmake -S . -B "$REF_BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$REF_BUILD" -j "$JOBS" --target coilfit_calc_l_r_reference coilfit_circuit_reference

cmake -S . -B "$WIN_BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" \
    -DCOILFIT_LINUX_REFERENCE_TOOL="$PWD/$REF_BUILD/tests/windows/coilfit_calc_l_r_reference" \
    -DCOILFIT_LINUX_CIRCUIT_TOOL="$PWD/$REF_BUILD/tests/circuit_exports/coilfit_circuit_reference" >/dev/null
cmake --build "$WIN_BUILD" -j "$JOBS"

# A private prefix in the build tree, no debug output, and no offer to
# install the .NET and HTML runtimes on first start.
export WINEPREFIX="$PWD/$WIN_BUILD/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

# One persistent server for the whole run, so each test process does not pay
# Wine's start-up; the first program creates the prefix. The server belongs
# to this prefix alone and is stopped on the way out.
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1

# A test process that Wine itself crashes (seen twice in a loaded machine's
# runs, in trivial unit tests, never reproduced) gets one more run; a test
# that fails twice fails the suite, and its first failure stays in the log.
ctest --test-dir "$WIN_BUILD" --output-on-failure -j "$JOBS" --repeat until-pass:2
