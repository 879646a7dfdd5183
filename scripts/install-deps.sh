#!/usr/bin/env bash
# Installs the Debian packages that the named parts of the build need, when
# they are missing:  install-deps.sh [core] [circuit] [cli] [python] [browser] [database] [windows] [sanitizers]
set -euo pipefail

declare -A GROUP=(
    [core]="cmake make g++ googletest libgtest-dev libbenchmark-dev"
    [circuit]="libeigen3-dev libceres-dev"
    [cli]="libcli11-dev nlohmann-json3-dev libplplot-dev plplot-driver-cairo libfontconfig-dev pkgconf fonts-dejavu-core help2man libsqlite3-dev libpq-dev zlib1g-dev nettle-dev"
    [python]="python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-dask python3-distributed"
    # The lot report's test opens it in a headless browser.
    [browser]="chromium"
    # The results database's tests: a PostgreSQL server they start, and pandas for Python's history frames.
    [database]="postgresql python3-pandas"
    [windows]="g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386"
    [sanitizers]="clang-14 libclang-rt-14-dev"
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

wanted=()
for group in "${@:-core}"; do
    [ -n "${GROUP[$group]+set}" ] || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
    if [ "$group" = windows ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
        NEED_UPDATE=1
    fi
    for package in ${GROUP[$group]}; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            wanted+=("$package")
        fi
    done
done

if [ "${#wanted[@]}" -gt 0 ] || [ -n "${NEED_UPDATE:-}" ]; then
    $SUDO apt-get update -qq
fi
if [ "${#wanted[@]}" -gt 0 ]; then
    echo "install-deps: installing ${wanted[*]}"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
fi
