#!/usr/bin/env bash
# install_test.sh BUILD_DIR WORK_DIR C_COMPILER CXX_COMPILER PYTHON
# Installs BUILD_DIR into WORK_DIR/prefix and checks what a user gets there.
set -euo pipefail
build=$1 work=$2 cc=$3 cxx=$4 python=$5
source_dir=${COILFIT_SOURCE_DIR:?}
# The ideal-loop record the golden outputs are pinned on: its values are known to the last digit.
example="$source_dir/tests/golden/ideal_loop_100uH.txt"
host="$source_dir/examples/host_example.c"
circuit_host="$source_dir/examples/circuit_example.cpp"
circuit_c_host="$source_dir/examples/circuit_host.c"
prefix="$work/prefix"
fail() { echo "install-test: $*" >&2; exit 1; }
logged() {  # logged LOG COMMAND...: runs it with its output in LOG, shown when it fails
    local log=$1
    shift
    "$@" >>"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

rm -rf "$work"
mkdir -p "$work"
logged "$work/install.log" cmake --install "$build" --prefix "$prefix"

pc=$(find "$prefix" -name coilfit.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "no coilfit.pc installed"
libdir=$(dirname "$(dirname "$pc")")

# The libraries under their sonames, with the development links.
for lib in libcoilfit libcoilfit_circuit; do
    [ "$(readlink "$libdir/$lib.so")" = $lib.so.1 ] || fail "$lib.so does not link to the soname"
    [ -f "$libdir/$lib.so.1.2.0" ] || fail "no $lib.so.1.2.0"
    [ "$(readlink "$libdir/$lib.so.1")" = $lib.so.1.2.0 ] || fail "the soname of $lib does not link to the library"
done
# libcoilfit_circuit exports the three functions of circuit_fit.h and the two of
# coilfit_circuit.h, and nothing of Eigen or the solver.
exported=$(nm -D --defined-only "$libdir/libcoilfit_circuit.so.1" | awk '$2 != "A" {print $3}' | LC_ALL=C sort | tr '\n' ' ')
expected="_ZN7coilfit7circuit10FitCircuitERKNS0_14CircuitProblemERKNS0_14CircuitOptionsE"
expected+=" _ZN7coilfit7circuit17CircuitStatusCodeENS0_13CircuitStatusE"
expected+=" _ZN7coilfit7circuit19ExclusionReasonCodeENS0_15ExclusionReasonE coilfit_circuit_status_text coilfit_fit_circuit "
[ "$exported" = "$expected" ] || fail "libcoilfit_circuit exports: $exported"
# The parts this build has (COILFIT_WITH_*: CMake's truth values).
with() { case "${!1:-OFF}" in ON|on|1|TRUE|true|YES|yes) return 0 ;; *) return 1 ;; esac; }
files=(include/coilfit.h include/coilfit_circuit.h include/coilfit/circuit/circuit_fit.h)
if with COILFIT_WITH_TOOL; then files+=(bin/coilfit); fi
if with COILFIT_WITH_TOOL && with COILFIT_WITH_MAN_PAGE; then files+=(share/man/man1/coilfit.1); fi
if with COILFIT_WITH_PYTHON; then
    files+=(lib/python3/dist-packages/coilfit/__init__.py lib/python3/dist-packages/coilfit/__init__.pyi)
fi
for file in "${files[@]}"; do
    [ -f "$prefix/$file" ] || fail "$file not installed"
done

expect_host_output() {  # a host program's output for the ideal-loop record
    local program=$1 out
    out=$(env -u LD_LIBRARY_PATH "$program" "$example" 5 1000 10 500) || fail "$program failed"
    grep -q '^coilfit 1\.2\.0\.0, 4000 samples$' <<<"$out" || fail "$program printed: $out"
    grep -q '^L 99\.99[0-9]* uH' <<<"$out" || fail "$program printed: $out"
    # It must run against the installed library, not the build tree's.
    local loaded
    loaded=$(env -u LD_LIBRARY_PATH ldd "$program")
    grep -q "$libdir/libcoilfit.so.1" <<<"$loaded" || fail "$program does not load $libdir: $loaded"
}

# pkg-config, as the README gives it.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c99 -o "$work/host_pkg_config" "$host" $(pkg-config --cflags --libs coilfit)
expect_host_output "$work/host_pkg_config"
[ "$(pkg-config --modversion coilfit)" = 1.2.0.0 ] || fail "pkg-config gives version $(pkg-config --modversion coilfit)"

# find_package(coilfit): coilfit::coilfit, and coilfit::circuit for C++.
logged "$work/consumer.log" cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCOILFIT_HOST_SOURCE="$host" \
    -DCOILFIT_CIRCUIT_HOST_SOURCE="$circuit_host" -DCOILFIT_CIRCUIT_C_HOST_SOURCE="$circuit_c_host"
logged "$work/consumer.log" cmake --build "$work/consumer"
expect_host_output "$work/consumer/host"
circuit=$(env -u LD_LIBRARY_PATH "$work/consumer/circuit_host" "$example" 200e6 1000 10e-9 500) || fail "circuit_host: $circuit"
# The ideal-loop record reads as 99.0 uH to the circuit fit (its load only lowered V0).
grep -q '^L 99\.0[0-9]* +- 0\.[01][0-9]* uH' <<<"$circuit" || fail "circuit_host printed: $circuit"

# The circuit fit's C interface from a C host, found by CMake and by pkg-config.
expect_circuit_c_output() {
    local out
    out=$(env -u LD_LIBRARY_PATH "$1" "$example" 200e6 1000 10e-9 500) || fail "$1 failed: $out"
    grep -q '^L 99\.0[0-9]* +- 0\.[01][0-9]* uH$' <<<"$out" || fail "$1 printed: $out"
    grep -qx 'good-fit: good fit' <<<"$out" || fail "$1 printed: $out"
    # ldd's output whole first: grep -q stops reading at the match, and under
    # pipefail ldd's broken pipe would fail the test now and then.
    local loaded
    loaded=$(env -u LD_LIBRARY_PATH ldd "$1")
    grep -q "$libdir/libcoilfit_circuit.so.1" <<<"$loaded" || fail "$1 does not load $libdir: $loaded"
}
expect_circuit_c_output "$work/consumer/circuit_c_host"
# shellcheck disable=SC2046
"$cc" -std=c90 -pedantic -Werror -o "$work/circuit_c_pkg_config" "$circuit_c_host" \
    $(pkg-config --cflags --libs coilfit-circuit)
expect_circuit_c_output "$work/circuit_c_pkg_config"

# The circuit fit through pkg-config, as a C++20 program.
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$work/circuit_pkg_config" "$circuit_host" \
    $(pkg-config --cflags --libs coilfit-circuit)
[ "$(env -u LD_LIBRARY_PATH "$work/circuit_pkg_config" "$example" 200e6 1000 10e-9 500)" = "$circuit" ] ||
    fail "the circuit host built with pkg-config differs"

# The installed tool and Python package.
if with COILFIT_WITH_TOOL; then
    "$prefix/bin/coilfit" --version | grep -qx 'coilfit 1\.2\.0\.0' || fail "the installed tool does not run"
    # The plots come from the installed plotting module, found from the tool's own place.
    [ -f "$libdir/coilfit/coilfit-plot.so" ] || fail "no $libdir/coilfit/coilfit-plot.so installed"
    logged "$work/plot.log" env -u LD_LIBRARY_PATH "$prefix/bin/coilfit" analyse "$example" --rate 200M \
        --voltage 1000 --capacitor 10n --discharge-index 500 --plot "$work/fit.png"
    [ "$(head -c 4 "$work/fit.png" | tail -c 3)" = PNG ] || fail "the installed tool drew no PNG"
fi
if with COILFIT_WITH_PYTHON; then
    PYTHONPATH="$prefix/lib/python3/dist-packages" "$python" -c '
import sys, coilfit
assert coilfit.__file__.startswith(sys.argv[1]), coilfit.__file__
result = coilfit.analyse(sys.argv[2], rate="200M", voltage=1000, capacitor="10n", discharge_index=500)
assert (result.sample_count, result.iterations) == (4000, 190), result
' "$prefix" "$example" || fail "the installed Python package does not work"
fi

echo "install-test: passed"
