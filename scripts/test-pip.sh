#!/usr/bin/env bash
# The Python package as pip installs it (pyproject.toml): a virtual
# environment over Debian's packages, `pip install --no-build-isolation
# --no-index .` offline, then the installed package analyses the golden
# outputs' ideal-loop record from outside the source tree. The module is built in the native
# build tree (BUILD_DIR, default build/, which test-native.sh made), so only
# the Python target is brought up to date; COILFIT_BUILD_DIR= (empty) makes
# pip configure and build it from nothing instead, as a user's pip does.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
PYTHON=${PYTHON:-/usr/bin/python3}
export COILFIT_BUILD_DIR=${COILFIT_BUILD_DIR-$PWD/$BUILD}
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "test-pip: creating a virtual environment over Debian's packages"
"$PYTHON" -m venv --system-site-packages "$work/v"
echo "test-pip: pip install --no-build-isolation --no-index ."
"$work/v/bin/pip" install --no-build-isolation --no-index --no-cache-dir .
echo "test-pip: the installed package"
example=$PWD/tests/golden/ideal_loop_100uH.txt   # the golden outputs' record: 190 iterations
(cd "$work" && v/bin/python - "$example" <<'PY'
import pathlib, sys
import coilfit
where = pathlib.Path(coilfit.__file__).resolve()
assert "site-packages" in where.parts, f"coilfit imported from {where}, not from the environment"
result = coilfit.analyse(sys.argv[1], rate="200M", voltage=1000, capacitor="10n", discharge_index=500)
assert (result.sample_count, result.iterations) == (4000, 190), result
print(f"test-pip: passed: coilfit from {where.parent} analyses the example in {result.iterations} iterations")
PY
)
