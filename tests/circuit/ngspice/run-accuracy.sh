#!/usr/bin/env bash
# The circuit fit's accuracy on ngspice records of the physical circuit:
# generates the accuracy set (once, into the build folder), builds the
# harness, runs it and writes RESULTS.md beside this script.
#     bash tests/circuit/ngspice/run-accuracy.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${1:-$root/build}"
records="$build/ngspice-records"

command -v ngspice >/dev/null || { echo "run-accuracy: ngspice is missing (apt-get install ngspice)" >&2; exit 2; }
if [ ! -f "$records/truth.csv" ] || [ "$here/make_records.py" -nt "$records/truth.csv" ]; then
    rm -rf "$records"
    /usr/bin/python3 "$here/make_records.py" --set full --out "$records" --jobs 6 2>/dev/null
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j 6 --target coilfit_circuit_accuracy >/dev/null
harness="$(find "$build" -name coilfit_circuit_accuracy -type f -perm -u+x | head -n 1)"

tables="$(mktemp)"
trap 'rm -f "$tables"' EXIT
{
    echo "Made by \`bash tests/circuit/ngspice/run-accuracy.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'),"
    changes=""
    git -C "$root" diff --quiet HEAD -- . ":!tests/circuit/ngspice/RESULTS.md" 2>/dev/null || changes=" with local changes"
    echo "commit $(git -C "$root" rev-parse --short HEAD)$changes,"
    echo "$(ngspice --version 2>/dev/null | grep -m1 -o 'ngspice-[0-9]*'), $(ls "$records"/*.json | wc -l) records."
    echo "Errors are fitted minus true; σ is the fit's own one-sigma uncertainty."
    echo
    "$harness" --csv "$build/ngspice-accuracy.csv" "$records"
} > "$tables"

# The tables replace what lies between the two markers; the notes around them stay.
results="$here/RESULTS.md"
begin="<!-- tables: written by run-accuracy.sh -->"
end="<!-- end of tables -->"
if ! grep -qF "$begin" "$results" 2>/dev/null; then
    printf '# Circuit fit on ngspice records of the physical circuit\n\n%s\n%s\n' "$begin" "$end" > "$results"
fi
awk -v begin="$begin" -v end="$end" -v tables="$tables" '
    $0 == begin { print; while ((getline line < tables) > 0) print line; skip = 1; next }
    $0 == end { skip = 0 }
    !skip { print }' "$results" > "$results.new"
mv "$results.new" "$results"
echo "run-accuracy: wrote $results (per record: $build/ngspice-accuracy.csv)"
