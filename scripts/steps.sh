# shellcheck shell=bash
# Numbered steps for run-example.sh and run-tests.sh (sourced, not run):
# each step's whole output goes to the log, the screen gets one progress line
# per step and the time of each step and of each phase inside it, never the
# raw output (which has no colour codes either: it goes to a pipe).
#
#   steps_begin LOG COUNT      a fresh log, COUNT steps to come
#   step LABEL COMMAND...      runs COMMAND as the next step; returns its status
#                              and leaves STEP_SECONDS and STEP_TESTS (the tests
#                              CTest ran in it, 0 when none) behind
#   duration SECONDS           "42 s", "1 min 05 s"
#   show_parts BUILD_DIR       what configure decided to build there, and why not
#
# Inside a step, a line "NAME: what now" of one of our scripts (test-native:
# building) starts a phase; CMake's "[ 42%]" and CTest's "12/258 Test" lines
# move the progress line on.

# The progress line redraws on a terminal; in a log it is written again
# at most this often.
STEPS_LOG_INTERVAL=30

duration() {
    local s=$1
    if [ "$s" -ge 60 ]; then printf '%d min %02d s' $((s / 60)) $((s % 60)); else printf '%d s' "$s"; fi
}

show_parts() {
    awk -F'\t' '{ printf "      %-14s %-4s %s\n", $1, ($2 == "ON" ? "yes" : "no"), $3 }' "$1/coilfit-parts.txt" 2>/dev/null || true
}

steps_begin() {
    STEPS_LOG=$1
    STEPS_COUNT=$2
    STEPS_DONE=0
    # The progress line is cut to the terminal's width, so that \r redraws it.
    STEPS_WIDTH=$(($(tput cols 2>/dev/null || echo 100) - 1))
    mkdir -p "$(dirname "$STEPS_LOG")"
    : >"$STEPS_LOG"
    STEPS_STATE=$(mktemp)
    trap 'rm -f "$STEPS_STATE"' EXIT
}

# Reads a step's output: logs it, shows progress, times the phases and
# counts CTest's tests into STEPS_STATE.
steps_follow() {
    local prefix=$1 line phase="" status="" phase_start=$SECONDS shown=0 tests=0
    local terminal=""
    if [ -t 1 ]; then terminal=1; fi
    draw() {
        local text="$prefix${phase:+: $phase}${status:+ $status}"
        if [ -n "$terminal" ]; then
            printf '\r%-*.*s' "$STEPS_WIDTH" "$STEPS_WIDTH" "$text"
        elif [ $((SECONDS - shown)) -ge "$STEPS_LOG_INTERVAL" ]; then
            printf '%s\n' "$text"
            shown=$SECONDS
        fi
    }
    end_phase() {
        [ -n "$phase" ] || return 0
        local text
        text="$prefix: $phase, $(duration $((SECONDS - phase_start)))"
        if [ -n "$terminal" ]; then printf '\r%-*s\n' "$STEPS_WIDTH" "$text"; else printf '%s\n' "$text"; fi
    }
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$STEPS_LOG"
        if [[ $line =~ ^(test-[a-z-]+|readme-test):\ (.+)$ ]] && [[ $line != *passed* ]]; then
            end_phase
            phase=${BASH_REMATCH[2]}
            status=""
            phase_start=$SECONDS
            shown=0
        elif [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
            status="${BASH_REMATCH[1]} %"
        elif [[ $line =~ ^\ *([0-9]+)/([0-9]+)\ Test ]]; then
            status="test ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}"
        elif [[ $line =~ tests\ failed\ out\ of\ ([0-9]+) ]]; then
            tests=$((tests + BASH_REMATCH[1]))
            echo "$tests" >"$STEPS_STATE"
            continue
        else
            continue
        fi
        draw
    done
    end_phase
}

step() {
    local label=$1 start=$SECONDS status
    shift
    STEPS_DONE=$((STEPS_DONE + 1))
    local prefix="[$STEPS_DONE/$STEPS_COUNT] $label"
    printf '\n==== %s: %s\n' "$prefix" "$*" >>"$STEPS_LOG"
    echo 0 >"$STEPS_STATE"
    if [ -t 1 ]; then printf '%s' "$prefix"; else printf '%s\n' "$prefix"; fi
    set +e
    "$@" 2>&1 | steps_follow "$prefix"
    status=${PIPESTATUS[0]}
    set -e
    STEP_SECONDS=$((SECONDS - start))
    # shellcheck disable=SC2034  # read by the scripts that run the steps
    STEP_TESTS=$(cat "$STEPS_STATE")
    if [ -t 1 ]; then printf '\r%-*s\r' "$STEPS_WIDTH" ""; fi
    if [ "$status" -eq 0 ]; then
        printf '%s: done in %s\n' "$prefix" "$(duration "$STEP_SECONDS")"
    else
        printf '%s: failed after %s; the end of %s:\n' "$prefix" "$(duration "$STEP_SECONDS")" "$STEPS_LOG"
        tail -n 30 "$STEPS_LOG" | sed 's/^/    /'
    fi
    return "$status"
}
