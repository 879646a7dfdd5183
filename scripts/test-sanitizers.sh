#!/usr/bin/env bash
# The sanitizer suites, built with clang:
#  - every native test under AddressSanitizer + UndefinedBehaviorSanitizer
#    (LeakSanitizer included), which also replays the regression corpus of the
#    CALC_L_R fuzz target, halting on the first report;
#  - the concurrency test and the tool's plotting batch (a plot thread beside
#    the workers) under ThreadSanitizer.
#
#   test-sanitizers.sh                   both suites (run-tests.sh runs this)
#   test-sanitizers.sh fuzz SECONDS [N [FLAGS...]]
#                                        instead, fuzz CALC_L_R for SECONDS on N
#                                        processes, with further libFuzzer FLAGS;
#                                        new inputs and findings go to
#                                        build-fuzz/, never to the corpus
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh core circuit cli sanitizers

JOBS=${JOBS:-$(nproc)}
ASAN_BUILD=${ASAN_BUILD_DIR:-build-asan}
TSAN_BUILD=${TSAN_BUILD_DIR:-build-tsan}
FUZZ_BUILD=${FUZZ_BUILD_DIR:-build-fuzz}

# -O1 keeps the instrumented analysis fast enough; frame pointers give full stacks.
COMMON_FLAGS="-O1 -g -fno-omit-frame-pointer"
ASAN_FLAGS="$COMMON_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all"
TSAN_FLAGS="$COMMON_FLAGS -fsanitize=thread"

# The sanitizers name the frames of a report, and match the leak and race
# suppressions, through llvm-symbolizer; without one they warn on stderr.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
export TSAN_SYMBOLIZER_PATH=$ASAN_SYMBOLIZER_PATH
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/robustness/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/robustness/tsan.supp"

# The sanitizer runtime is linked into the programs; the shared library,
# linked with --no-undefined, is allowed to leave its runtime calls to them.
# C programs (the host example) also take the runtime's C++ part, which the
# checks inside the C++ library call.
# Left out: the Python package and the installed-tree test (an uninstrumented
# interpreter or host cannot load instrumented libraries) and the man page
# (made by running the tool during the build, outside the ASLR setting below).
configure() {  # configure DIR FLAGS [cmake options...]
    local dir=$1 flags=$2
    shift 2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE= \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags -fsanitize-link-c++-runtime -lstdc++" -DCMAKE_SHARED_LINKER_FLAGS="$flags -Wl,-z,undefs" \
        -DCOILFIT_BUILD_BENCHMARKS=OFF -DCOILFIT_BUILD_PYTHON:STRING=OFF -DCOILFIT_TEST_INSTALL=OFF \
        -DCOILFIT_BUILD_MAN_PAGE=OFF "$@" >/dev/null
}

# The sanitizers of this clang (14) cannot map their shadow memory when the
# kernel randomises mmap with more than 28 bits; run the tests without ASLR then.
NOASLR=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    NOASLR=(setarch "$(uname -m)" -R)
fi

if [ "${1:-}" = fuzz ]; then
    seconds=${2:?usage: test-sanitizers.sh fuzz SECONDS [PROCESSES]}
    processes=${3:-1}
    shift $(($# < 3 ? $# : 3))
    configure "$FUZZ_BUILD" "$ASAN_FLAGS" -DCOILFIT_BUILD_FUZZER=ON -DCOILFIT_BUILD_CLI=OFF -DCOILFIT_BUILD_EXAMPLES=OFF
    cmake --build "$FUZZ_BUILD" -j "$JOBS" --target coilfit_fuzz_calc_l_r
    mkdir -p "$FUZZ_BUILD/corpus" "$FUZZ_BUILD/findings"
    fork=()
    if [ "$processes" -gt 1 ]; then fork=(-fork="$processes"); fi
    # An instrumented call takes milliseconds: 10 s means it hangs.
    "${NOASLR[@]}" "$FUZZ_BUILD/tests/robustness/coilfit_fuzz_calc_l_r" "${fork[@]}" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=2048 -print_final_stats=1 \
        -artifact_prefix="$FUZZ_BUILD/findings/" "$@" "$FUZZ_BUILD/corpus" tests/robustness/corpus
    exit 0
fi

echo "test-sanitizers: native tests under AddressSanitizer + UndefinedBehaviorSanitizer ($ASAN_BUILD)"
configure "$ASAN_BUILD" "$ASAN_FLAGS"
cmake --build "$ASAN_BUILD" -j "$JOBS"
echo "test-sanitizers: testing under AddressSanitizer + UndefinedBehaviorSanitizer"
"${NOASLR[@]}" ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$JOBS"

echo "test-sanitizers: concurrency test and plotting batch under ThreadSanitizer ($TSAN_BUILD)"
# TSan is slow: 8 threads of 4 calls each still interleave every stage. The
# batch plot tests run the instrumented tool, whose report fails them.
configure "$TSAN_BUILD" "$TSAN_FLAGS" -DCOILFIT_BUILD_EXAMPLES=OFF \
    -DCOILFIT_CONCURRENCY_THREADS=8 -DCOILFIT_CONCURRENCY_CALLS=4
cmake --build "$TSAN_BUILD" -j "$JOBS" --target coilfit_concurrency_tests coilfit_cli_tests
echo "test-sanitizers: testing under ThreadSanitizer"
"${NOASLR[@]}" ctest --test-dir "$TSAN_BUILD" --output-on-failure -R '^(Concurrency|BatchPlots)\.'

echo "test-sanitizers: all sanitizer suites passed"
