#!/bin/sh
# Installs the Debian packages that building and testing TERV need, when they
# are missing. As root it uses apt-get; otherwise it names what to install.
# Usage: install-deps.sh [build] [test] [i386] [clang] [bench]   (default: build test)
#   clang: clang 14 with its sanitizer and libFuzzer runtimes, its LTO
#          linker plugin, clang-tidy and cppcheck (the clang, asan and tsan
#          presets and the static analysis)
set -eu

groups=${*:-build test}
packages=""
for group in $groups; do
    case "$group" in
        build) packages="$packages cmake ninja-build g++ gcc make binutils pkg-config libncurses-dev go-md2man" ;;
        test) packages="$packages googletest libgtest-dev python3 tmux locales man-db" ;;
        i386) packages="$packages gcc-multilib g++-multilib" ;;
        clang) packages="$packages clang-14 libclang-rt-14-dev llvm-14-linker-tools clang-tidy-14 cppcheck" ;;
        bench) packages="$packages libbenchmark-dev liblmdb-dev libsqlite3-dev gnuplot-nox python3" ;;
        *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in *"install ok installed"*) ;; *) missing="$missing $p" ;; esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "TERV needs these Debian packages:$missing" >&2
    echo "Install them with: sudo apt-get install$missing" >&2
    exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086
if ! apt-get install -y -q $missing >/dev/null; then
    apt-get update -q >/dev/null
    apt-get install -y -q $missing >/dev/null
fi
