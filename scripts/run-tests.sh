#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite: the
# native build and its CTest suite (the Python package's tests, the README's
# commands and the installed tree among them), pip install of the Python
# package, the Windows DLL under Wine and the sanitizer suites. It ends with
# a table of the suites and fails when one failed or could not run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

BUILD=${BUILD_DIR:-build}
LOG=$BUILD/run-tests.log
PACKAGE_GROUPS=(core circuit cli man python browser database windows sanitizers)

echo "run-tests: builds everything and runs every test suite: about 5 minutes on 15 cores, 8 on 6, 10 on 2."
echo "It installs the Debian packages it needs when they are missing (bash scripts/install-deps.sh ${PACKAGE_GROUPS[*]}):"
echo "the build tools and libraries, Python with pytest, pip, Dask and pandas, chromium, the PostgreSQL server the"
echo "database tests start (and stop) as this user, clang-14, mingw-w64 and Wine;"
echo "for Wine's 32-bit packages it adds the i386 architecture to dpkg. A fresh machine takes a few minutes more for them."
missing=$(bash scripts/install-deps.sh --list "${PACKAGE_GROUPS[@]}" | paste -sd ' ')
if [ -n "$missing" ]; then echo "Missing here: $missing"; else echo "Every package is installed already."; fi
echo "The output of every step goes to $LOG."
echo

# One row of the table per suite: name, result, tests, time.
ROWS=()
row() { ROWS+=("$(printf '%-34s %-8s %6s  %s' "$1" "$2" "$3" "$4")"); }
FAILED=0

steps_begin "$LOG" 5
if ! step "packages" bash scripts/install-deps.sh "${PACKAGE_GROUPS[@]}"; then
    echo "run-tests: the packages could not be installed; nothing was tested" >&2
    exit 1
fi

# The native suite, with the Python package required: it is promised below.
if ! step "native build and CTest suite" env COILFIT_BUILD_PYTHON=ON BUILD_DIR="$BUILD" bash scripts/test-native.sh; then
    native=failed
elif [ "$STEP_TESTS" -eq 0 ]; then
    native="no tests ran"
else
    native=passed
fi
[ "$native" = passed ] || FAILED=1
show_parts "$BUILD"
row "native build and CTest suite" "$native" "$STEP_TESTS" "$(duration "$STEP_SECONDS")"

# Suites inside the CTest run, each promised: present with at least one test.
part_reason() {  # why configure left a part out, from its summary
    awk -F'\t' -v part="$1" '$1 == part && $2 == "OFF" { print $3 }' "$BUILD/coilfit-parts.txt" 2>/dev/null
}
for promised in "Python package (pytest)|^Python\.|python" "README commands|^Readme\.|tests" \
                 "installed tree|^Install\.|install-test"; do
    IFS='|' read -r name pattern part <<<"$promised"
    count=$(ctest --test-dir "$BUILD" -N -R "$pattern" 2>/dev/null | sed -n 's/^Total Tests: //p')
    if [ "${count:-0}" -gt 0 ]; then
        row "  in it: $name" "$native" "$count" ""
    else
        reason=$(part_reason "$part")
        row "  in it: $name" "not run: ${reason:-no such tests in $BUILD}" 0 ""
        FAILED=1
    fi
done

if step "pip install of the Python package" env BUILD_DIR="$BUILD" bash scripts/test-pip.sh; then
    row "pip install" passed 1 "$(duration "$STEP_SECONDS")"
else
    row "pip install" failed 1 "$(duration "$STEP_SECONDS")"
    FAILED=1
fi

for suite in "Windows DLL under Wine|scripts/test-windows.sh" "sanitizers (ASan+UBSan, TSan)|scripts/test-sanitizers.sh"; do
    IFS='|' read -r name script <<<"$suite"
    if [ ! -f "$script" ]; then
        row "$name" "not run: no $script" 0 ""
        FAILED=1
    elif step "$name" bash "$script"; then
        row "$name" passed "$STEP_TESTS" "$(duration "$STEP_SECONDS")"
    else
        row "$name" failed "$STEP_TESTS" "$(duration "$STEP_SECONDS")"
        FAILED=1
    fi
done

echo
printf '%-34s %-8s %6s  %s\n' "suite" "result" "tests" "time"
printf '%s\n' "${ROWS[@]}"
echo
if [ "$FAILED" -ne 0 ]; then
    echo "run-tests: a suite failed or could not run (above); the whole output is in $LOG" >&2
    exit 1
fi
echo "run-tests: all suites passed in $(duration "$SECONDS"); the whole output is in $LOG"
