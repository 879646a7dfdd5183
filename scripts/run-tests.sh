#!/usr/bin/env bash
# Installs what is missing, builds everything from nothing and runs every
# test suite: the native build, then each further suite that is present.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh core circuit cli python browser database
bash scripts/test-native.sh
for suite in scripts/test-windows.sh scripts/test-sanitizers.sh; do
    if [ -f "$suite" ]; then bash "$suite"; fi
done
echo "run-tests: all suites passed"
