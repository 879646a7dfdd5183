#!/usr/bin/env bash
# Installs what is missing, builds, and analyses the bundled example record.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh core cli
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target coilfit_landmarks >/dev/null
"$BUILD/examples/coilfit_landmarks" examples/discharge_100uH.txt 5 1000 10 500
