#!/usr/bin/env bash
# The results database's goals, measured with the built tool:
#   bench/history_goals.sh [BUILD_DIR]
#  - a batch of 10,000 records with and without --history (SQLite, PostgreSQL), with hyperfine;
#  - 8 concurrent writers x 1,000 records, on SQLite and on PostgreSQL: exact counts;
#  - 20 kills of a batch writing its history: integrity, and no complete run short of its records;
#  - the history report of 100,000 results opened in headless chromium.
# Everything goes to a temporary directory, removed at the end, with the
# PostgreSQL server that tests/history/postgres_server.sh starts there.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
TOOL=$PWD/$BUILD/cli/coilfit
JOBS=${JOBS:-6}
WORK=$(mktemp -d /tmp/coilfit-history-goals.XXXXXX)
chmod 755 "$WORK"  # the server's user must reach its directory inside
PG=$WORK/pg
trap 'bash tests/history/postgres_server.sh stop "$PG" >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
bash tests/history/postgres_server.sh start "$PG" >/dev/null
server() { echo "postgresql:///$1?host=$PG&user=coilfit"; }
newdb() { psql "$(server postgres)" -qc "CREATE DATABASE $1"; server "$1"; }
COND=(--rate 200M --voltage 1000 --capacitor 10n --discharge-index 500)

echo "== 10,000 records"
mkdir -p "$WORK/rec" "$WORK/bad"
seq 0 9999 | xargs -P "$JOBS" -I{} sh -c \
    "\"$TOOL\" simulate -L \$(awk 'BEGIN{srand({}+1); print 100e-6*(1+0.0034*(rand()-0.5))}') --noise 0.5 --seed {} --out \"$WORK/rec/r{}.txt\""
for k in $(seq 0 19999); do echo x > "$WORK/bad/b$k.txt"; done

echo "== cost of the history"
cost=$(newdb cost)
if command -v hyperfine >/dev/null; then
    hyperfine --runs 3 --prepare "rm -f $WORK/h.db $WORK/h.db-wal $WORK/h.db-shm" \
        -n batch "$TOOL batch $WORK/rec/*.txt ${COND[*]} --jobs $JOBS --out $WORK/a.csv" \
        -n "batch --history FILE" "$TOOL batch $WORK/rec/*.txt ${COND[*]} --jobs $JOBS --out $WORK/a.csv --history $WORK/h.db" \
        -n "batch --history postgresql://" "$TOOL batch $WORK/rec/*.txt ${COND[*]} --jobs $JOBS --out $WORK/a.csv --history '$cost'"
else
    echo "hyperfine is not installed"
fi

writers() {  # writers DB: 8 processes x 1,000 records
    local pids=() w status=0
    for w in $(seq 1 8); do
        "$TOOL" batch "$WORK"/rec/r{0..999}.txt "${COND[@]}" --jobs 1 --history "$1" --station "station$w" \
            --out "$WORK/w$w.csv" >/dev/null 2>"$WORK/w$w.err" &
        pids+=($!)
    done
    for w in "${pids[@]}"; do wait "$w" || status=1; done
    echo "writers' exit status: $status"
}
echo "== 8 writers on SQLite"
writers "$WORK/writers.db"
sqlite3 "$WORK/writers.db" "SELECT 'integrity ' || (SELECT * FROM pragma_integrity_check); SELECT 'complete runs ' || sum(complete) || ', records ' || sum(records) || ', results ' || (SELECT count(*) FROM results) FROM runs;" 2>/dev/null ||
    python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); print('integrity', c.execute('PRAGMA integrity_check').fetchone()[0]); print('complete runs, records, results', c.execute('SELECT sum(complete), sum(records), (SELECT count(*) FROM results) FROM runs').fetchone())" "$WORK/writers.db"
echo "== 8 writers on PostgreSQL"
db=$(newdb writers)
writers "$db"
psql "$db" -Atc "SELECT 'complete runs ' || sum(complete) || ', records ' || sum(records) || ', results ' || (SELECT count(*) FROM results) FROM runs"

kills() {  # kills DB: 20 batches of 20,100 records (20,000 unreadable: the writing is most of the run), killed
    local k pid delay
    for k in $(seq 1 20); do
        "$TOOL" batch "$WORK"/rec/r{0..99}.txt "$WORK"/bad/b*.txt "${COND[@]}" --jobs "$JOBS" --history "$1" \
            --lot "kill$k" --out "$WORK/kill.csv" >/dev/null 2>&1 &
        pid=$!
        delay=$(awk -v s="$k" 'BEGIN { srand(s); printf "%.2f", 0.15 + 0.75 * rand() }')
        sleep "$delay"
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
SHORT="SELECT count(*) FROM runs u WHERE complete = 1 AND records <> (SELECT count(*) FROM results r WHERE r.run_id = u.id)"
echo "== 20 kills on SQLite"
kills "$WORK/kills.db"
python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); print('integrity', c.execute('PRAGMA integrity_check').fetchone()[0]); print('runs, complete', c.execute('SELECT count(*), sum(complete) FROM runs').fetchone()); print('complete runs short of their records', c.execute(sys.argv[2]).fetchone()[0])" "$WORK/kills.db" "$SHORT"
echo "== 20 kills on PostgreSQL"
db=$(newdb kills)
kills "$db"
psql "$db" -Atc "SELECT 'runs ' || count(*) || ', complete ' || sum(complete) FROM runs" -c "SELECT 'complete runs short of their records ' || ($SHORT)"

echo "== the history report of 100,000 results"
python3 - "$WORK/writers.db" <<'PY'
import random, sqlite3, sys
c = sqlite3.connect(sys.argv[1])
rng = random.Random(1)
rows = []
for k in range(92000):
    rows.append((1 + k % 8, 1000 + k, f"big-{k}.txt", f"2027-01-02T{k // 3600 % 24:02d}:{k // 60 % 60:02d}:{k % 60:02d}.{k:06d}Z",
                 f"lot-{k // 1000}", f"station{1 + k % 8}", rng.gauss(100e-6, 0.2e-6), rng.gauss(0.5, 5e-4),
                 rng.gauss(100e-12, 0.2e-12), rng.gauss(990.0, 0.03)))
c.executemany("INSERT INTO results (run_id, position, file, test_time, lot, station, l, r, cx, v0, verdict) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'good-fit')", rows)
c.commit()
PY
"$TOOL" history "$WORK/writers.db" --report "$WORK/history.html" | head -2
ls -l "$WORK/history.html"
CHROMIUM=$(command -v chromium || command -v chromium-browser)
SANDBOX=(); if [ "$(id -u)" -eq 0 ]; then SANDBOX=(--no-sandbox); fi
echo '<!DOCTYPE html><html><body></body></html>' > "$WORK/blank.html"
for page in blank.html history.html history.html; do
    start=$(date +%s.%N)
    "$CHROMIUM" --headless "${SANDBOX[@]}" --disable-gpu --user-data-dir="$WORK/profile" --window-size=1280,2000 \
        --screenshot="$WORK/shot.png" "file://$WORK/$page" >/dev/null 2>&1
    echo "$page opened and drawn in $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s"
done
