#!/usr/bin/env bash
# The circuit fit's accuracy on ngspice records of the physical circuit:
# generates the record sets (once, into the build folder), builds the
# harnesses, runs them and writes their tables into RESULTS.md beside this
# script.
#     bash tests/circuit/ngspice/run-accuracy.sh [BUILD_DIR] [lumped|physical|all]
# lumped: the 430-record accuracy set of lumped coils on the nominal set-up
# (coilfit_circuit_accuracy); physical: the held-out set of real set-ups and
# lossy coils, each coil on both capacitors, through the tool
# (accuracy_physical.py: one record alone, and calibrate and pair where the
# tool has them). Default: all.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${1:-$root/build}"
what="${2:-all}"
jobs="${JOBS:-4}"
case "$what" in lumped|physical|all) ;; *) echo "run-accuracy: lumped, physical or all, not $what" >&2; exit 2 ;; esac

command -v ngspice >/dev/null || { echo "run-accuracy: ngspice is missing (apt-get install ngspice)" >&2; exit 2; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null

# make_records.py ARGS... FOLDER: the set, made again when the generator is newer.
generate() {
    local folder="${*: -1}"
    if [ ! -f "$folder/truth.csv" ] || [ "$here/make_records.py" -nt "$folder/truth.csv" ]; then
        rm -rf "$folder"
        /usr/bin/python3 "$here/make_records.py" "${@:1:$#-1}" --out "$folder" --jobs "$jobs" 2>/dev/null
    fi
}

# heading FOLDER: where the tables come from.
heading() {
    echo "Made by \`bash tests/circuit/ngspice/run-accuracy.sh BUILD_DIR $what\` on $(date -u '+%Y-%m-%d %H:%M UTC'),"
    local changes=""
    git -C "$root" diff --quiet HEAD -- . ":!tests/circuit/ngspice/RESULTS.md" 2>/dev/null || changes=" with local changes"
    echo "commit $(git -C "$root" rev-parse --short HEAD)$changes,"
    echo "$(ngspice --version 2>/dev/null | grep -m1 -o 'ngspice-[0-9]*'), $(find "$1" -maxdepth 1 -name '*.json' | wc -l) records."
}

# replace BEGIN END TABLES: the tables replace what lies between the two
# markers of RESULTS.md; the notes around them stay.
results="$here/RESULTS.md"
replace() {
    local begin=$1 end=$2 tables=$3
    if ! grep -qF "$begin" "$results" 2>/dev/null; then
        [ -f "$results" ] || printf '# Circuit fit on ngspice records of the physical circuit\n' > "$results"
        printf '\n%s\n%s\n' "$begin" "$end" >> "$results"
    fi
    awk -v begin="$begin" -v end="$end" -v tables="$tables" '
        $0 == begin { print; while ((getline line < tables) > 0) print line; skip = 1; next }
        $0 == end { skip = 0 }
        !skip { print }' "$results" > "$results.new"
    mv "$results.new" "$results"
}

tables="$(mktemp)"
trap 'rm -f "$tables"' EXIT

if [ "$what" != physical ]; then
    records="$build/ngspice-records"
    generate --set full "$records"
    cmake --build "$build" -j "$jobs" --target coilfit_circuit_accuracy >/dev/null
    harness="$(find "$build" -name coilfit_circuit_accuracy -type f -perm -u+x | head -n 1)"
    {
        heading "$records"
        echo "Errors are fitted minus true; σ is the fit's own one-sigma uncertainty."
        echo
        "$harness" --csv "$build/ngspice-accuracy.csv" "$records"
    } > "$tables"
    replace "<!-- tables: written by run-accuracy.sh -->" "<!-- end of tables -->" "$tables"
    echo "run-accuracy: wrote the lumped tables into $results (per record: $build/ngspice-accuracy.csv)"
fi

if [ "$what" != lumped ]; then
    records="$build/ngspice-physical-held-out"
    generate --set pairs --split held-out "$records"
    cmake --build "$build" -j "$jobs" --target coilfit_tool >/dev/null
    {
        heading "$records"
        echo "Errors are fitted minus true, against the coil's effective series L and R at each record's"
        echo "ringing frequency; σ is the tool's own one-sigma uncertainty; p95 is the 95th percentile."
        echo
        /usr/bin/python3 "$here/accuracy_physical.py" --tool "$build/cli/coilfit" --jobs "$jobs" \
            --csv "$build/ngspice-physical.csv" "$records"
    } > "$tables"
    replace "<!-- physical tables: written by run-accuracy.sh -->" "<!-- end of physical tables -->" "$tables"
    echo "run-accuracy: wrote the physical tables into $results (per record: $build/ngspice-physical.csv)"
fi
