#!/bin/sh
# Installs the Debian packages that building and testing TERV need, when they
# are missing. As root it uses apt-get; otherwise it names what to install.
# Usage: install-deps.sh [build] [test] [i386] [clang] [package] [i386-cross] [bench]
#        (default: build test)
#   clang: clang 14 with its sanitizer and libFuzzer runtimes, its LTO
#          linker plugin, clang-tidy and cppcheck (the clang, asan and tsan
#          presets and the static analysis)
#   package: dpkg-buildpackage, debhelper and lintian (scripts/package.sh and
#          the package check of scripts/test.sh)
#   i386-cross: the cross compilers and the i386 C library for
#          dpkg-buildpackage -ai386 (scripts/package.sh --i386); as root it
#          adds i386 to dpkg's architectures for that (multiarch)
set -eu

groups=${*:-build test}
packages=""
for group in $groups; do
    case "$group" in
        build) packages="$packages cmake ninja-build g++ gcc make binutils pkg-config libncurses-dev go-md2man" ;;
        test) packages="$packages googletest libgtest-dev python3 tmux locales" ;;
        i386) packages="$packages gcc-multilib g++-multilib" ;;
        clang) packages="$packages clang-14 libclang-rt-14-dev llvm-14-linker-tools clang-tidy-14 cppcheck" ;;
        package) packages="$packages dpkg-dev debhelper lintian build-essential" ;;
        i386-cross) packages="$packages crossbuild-essential-i386 libc6-dev:i386" ;;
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

# A package of another architecture (name:i386) needs that architecture
# known to dpkg, and apt's lists of it.
add_arch=""
case $missing in *:i386*)
    dpkg --print-foreign-architectures | grep -qx i386 || add_arch=i386 ;;
esac
if [ "$(id -u)" != 0 ]; then
    echo "TERV needs these Debian packages:$missing" >&2
    [ -z "$add_arch" ] || echo "First: sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
    echo "Install them with: sudo apt-get install$missing" >&2
    exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
if [ -n "$add_arch" ]; then
    dpkg --add-architecture "$add_arch"
    apt-get update -q >/dev/null
fi
# shellcheck disable=SC2086
if ! apt-get install -y -q $missing >/dev/null; then
    apt-get update -q >/dev/null
    apt-get install -y -q $missing >/dev/null
fi
