#!/usr/bin/env bash
# Installs the Debian packages that the named parts of the build need, when
# they are missing, and says what it installs and how long it took:
#   install-deps.sh [--list] [build] [core] [circuit] [cli] [man] [python] [browser] [database] [windows] [sanitizers]
# --list only names what is missing (and the i386 architecture, when the
# windows group needs it added) and installs nothing.
set -euo pipefail

# A word "@group" stands for that group's packages.
declare -A GROUP=(
    [build]="cmake make g++"
    [core]="@build googletest libgtest-dev libbenchmark-dev"
    [circuit]="libeigen3-dev libceres-dev"
    # The tool's own libraries: the plots, and the results database (SQLite, PostgreSQL's client, zlib, nettle).
    [cli]="libcli11-dev nlohmann-json3-dev libplplot-dev plplot-driver-cairo libfontconfig-dev libpng-dev pkgconf fonts-dejavu-core libsqlite3-dev libpq-dev zlib1g-dev nettle-dev"
    [man]="help2man"
    # pandas for to_frame() and its tests and the README's example.
    [python]="python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pandas python3-pytest python3-dask python3-distributed python3-venv python3-wheel python3-setuptools"
    # The lot report's test opens it in a headless browser.
    [browser]="chromium"
    # The results database's tests: a PostgreSQL server they start, and pandas for Python's history frames.
    [database]="postgresql python3-pandas"
    [windows]="g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386"
    [sanitizers]="clang-14 libclang-rt-14-dev llvm-14"
)

LIST_ONLY=""
if [ "${1:-}" = --list ]; then LIST_ONLY=1; shift; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages_of() {  # packages_of GROUP: its packages, groups expanded
    local word
    for word in ${GROUP[$1]}; do
        if [[ $word == @* ]]; then packages_of "${word#@}"; else echo "$word"; fi
    done
}

wanted=()
ADD_I386=""
for group in "${@:-core}"; do
    [ -n "${GROUP[$group]+set}" ] || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
    if [ "$group" = windows ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        ADD_I386=1
    fi
    for package in $(packages_of "$group"); do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" &&
            [[ " ${wanted[*]} " != *" $package "* ]]; then
            wanted+=("$package")
        fi
    done
done

if [ -n "$LIST_ONLY" ]; then
    if [ -n "$ADD_I386" ]; then echo "the i386 architecture (for Wine's 32-bit packages)"; fi
    if [ "${#wanted[@]}" -gt 0 ]; then echo "${wanted[*]}"; fi
    exit 0
fi
if [ -z "$ADD_I386" ] && [ "${#wanted[@]}" -eq 0 ]; then
    echo "install-deps: every package of ${*:-core} is installed"
    exit 0
fi

START=$SECONDS
if [ -n "$ADD_I386" ]; then
    echo "install-deps: adding the i386 architecture to dpkg (dpkg --add-architecture i386), for Wine's 32-bit packages"
    $SUDO dpkg --add-architecture i386
fi
echo "install-deps: installing ${#wanted[@]} Debian packages with apt-get (with what they depend on): ${wanted[*]}"
echo "install-deps: a fresh machine takes a few minutes for all of them (the windows group, Wine, is the largest)"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
s=$((SECONDS - START))
echo "install-deps: installed in $((s / 60)) min $((s % 60)) s"
