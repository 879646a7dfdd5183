#!/usr/bin/env bash
# configure_test.sh SOURCE_DIR WORK_DIR
# The Python package is decided at every configure: a tree first configured
# without pybind11 (as before pybind11 is installed) gets the package and its
# tests at the next configure, an explicit OFF or ON stays as given, and a
# tree whose cache holds the automatic OFF of an older configure is mended.
set -euo pipefail
source_dir=$1 work=$2
# pybind11's CMake package, out of sight as on a machine without it.
hidden="-DCMAKE_IGNORE_PATH=/usr/lib/cmake/pybind11;/lib/cmake/pybind11;/usr/share/cmake/pybind11"
quick=(-DCOILFIT_BUILD_BENCHMARKS=OFF -DCOILFIT_BUILD_MAN_PAGE=OFF -DCOILFIT_BUILD_EXAMPLES=OFF)
fail() { echo "configure-test: $*" >&2; exit 1; }

python_part() {  # ON or OFF, from configure's summary
    awk -F'\t' '$1 == "python" { print $2 }' "$1/coilfit-parts.txt"
}
configure() {  # configure DIR OPTIONS...: quietly, its output kept for a failure
    local dir=$1
    shift
    cmake -S "$source_dir" -B "$dir" "${quick[@]}" "$@" >"$dir.log" 2>&1
}

# name | first configure's options | second configure's options | python after the second
cases=(
    "pybind11 installed after the first configure|$hidden|-UCMAKE_IGNORE_PATH|ON"
    "an explicit OFF kept at the next configure|-DCOILFIT_BUILD_PYTHON=OFF||OFF"
    "AUTO given again without pybind11|-DCOILFIT_BUILD_PYTHON=AUTO|$hidden|OFF"
)
rm -rf "$work"
mkdir -p "$work"
k=0
for row in "${cases[@]}"; do
    IFS='|' read -r name first second expected <<<"$row"
    k=$((k + 1))
    dir="$work/case-$k"
    configure "$dir" ${first:+"$first"} || { cat "$dir.log" >&2; fail "$name: the first configure failed"; }
    configure "$dir" ${second:+"$second"} || { cat "$dir.log" >&2; fail "$name: the second configure failed"; }
    [ "$(python_part "$dir")" = "$expected" ] || { cat "$dir.log" >&2; fail "$name: the Python package is $(python_part "$dir"), not $expected"; }
    grep -q "python .*\(yes\|no\)" "$dir.log" || fail "$name: configure does not say whether it builds the Python package"
done

# The first case's tree lists the Python tests.
count=$(ctest --test-dir "$work/case-1" -N -R '^Python\.' | sed -n 's/^Total Tests: //p')
[ "${count:-0}" -gt 0 ] || fail "no Python tests in a tree that builds the Python package"

# A cache of an older configure holds its automatic choice as a BOOL.
dir="$work/older-cache"
configure "$dir" -DCOILFIT_BUILD_PYTHON=AUTO || fail "older cache: the first configure failed"
sed -i 's/^COILFIT_BUILD_PYTHON:STRING=.*/COILFIT_BUILD_PYTHON:BOOL=OFF/' "$dir/CMakeCache.txt"
configure "$dir" || { cat "$dir.log" >&2; fail "older cache: the second configure failed"; }
[ "$(python_part "$dir")" = ON ] || fail "an older configure's automatic OFF stays in the cache"

# ON without pybind11 is an error that names what is missing.
dir="$work/required"
if configure "$dir" -DCOILFIT_BUILD_PYTHON=ON "$hidden"; then fail "COILFIT_BUILD_PYTHON=ON configured without pybind11"; fi
grep -q "COILFIT_BUILD_PYTHON=ON, but no pybind11" "$dir.log" || { cat "$dir.log" >&2; fail "ON without pybind11: no reason given"; }
[ "$(python_part "$dir")" = OFF ] || fail "ON without pybind11: the summary does not say the package is left out"

rm -rf "$work"
echo "configure-test: passed"
