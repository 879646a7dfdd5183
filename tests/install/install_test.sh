#!/usr/bin/env bash
# install_test.sh BUILD_DIR WORK_DIR C_COMPILER PYTHON
# Installs BUILD_DIR into WORK_DIR/prefix and checks what a user gets there.
set -euo pipefail
build=$1 work=$2 cc=$3 python=$4
source_dir=${COILFIT_SOURCE_DIR:?}
example="$source_dir/examples/discharge_100uH.txt"
host="$source_dir/examples/host_example.c"
prefix="$work/prefix"
fail() { echo "install-test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

pc=$(find "$prefix" -name coilfit.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "no coilfit.pc installed"
libdir=$(dirname "$(dirname "$pc")")

# The library under its soname, with the development link.
[ "$(readlink "$libdir/libcoilfit.so")" = libcoilfit.so.1 ] || fail "libcoilfit.so does not link to the soname"
[ -f "$libdir/libcoilfit.so.1.2.0" ] || fail "no libcoilfit.so.1.2.0"
[ "$(readlink "$libdir/libcoilfit.so.1")" = libcoilfit.so.1.2.0 ] || fail "the soname does not link to the library"
for file in include/coilfit.h bin/coilfit share/man/man1/coilfit.1 \
            lib/python3/dist-packages/coilfit/__init__.py lib/python3/dist-packages/coilfit/__init__.pyi; do
    [ -f "$prefix/$file" ] || fail "$file not installed"
done

expect_host_output() {  # a host program's output for the bundled example
    local program=$1 out
    out=$(env -u LD_LIBRARY_PATH "$program" "$example" 5 1000 10 500) || fail "$program failed"
    grep -q '^coilfit 1\.2\.0\.0, 4000 samples$' <<<"$out" || fail "$program printed: $out"
    grep -q '^L 99\.99[0-9]* uH' <<<"$out" || fail "$program printed: $out"
    # It must run against the installed library, not the build tree's.
    env -u LD_LIBRARY_PATH ldd "$program" | grep -q "$libdir/libcoilfit.so.1" || fail "$program does not load $libdir"
}

# pkg-config, as the README gives it.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c99 -o "$work/host_pkg_config" "$host" $(pkg-config --cflags --libs coilfit)
expect_host_output "$work/host_pkg_config"
[ "$(pkg-config --modversion coilfit)" = 1.2.0.0 ] || fail "pkg-config gives version $(pkg-config --modversion coilfit)"

# find_package(coilfit) and coilfit::coilfit.
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCOILFIT_HOST_SOURCE="$host" >"$work/consumer.log"
cmake --build "$work/consumer" >>"$work/consumer.log"
expect_host_output "$work/consumer/host"

# The installed tool and Python package.
"$prefix/bin/coilfit" --version | grep -qx 'coilfit 1\.2\.0\.0' || fail "the installed tool does not run"
PYTHONPATH="$prefix/lib/python3/dist-packages" "$python" -c '
import sys, coilfit
assert coilfit.__file__.startswith(sys.argv[1]), coilfit.__file__
result = coilfit.analyse(sys.argv[2], rate="200M", voltage=1000, capacitor="10n", discharge_index=500)
assert result.verdict.code == "good-fit", result.verdict
' "$prefix" "$example" || fail "the installed Python package does not work"

echo "install-test: passed"
