#!/bin/sh
# Installs the Debian packages that building and testing TERV need, when they
# are missing. As root it uses apt-get; otherwise it names what to install.
# Usage: install-deps.sh [build] [test] [i386] [clang] [package] [i386-cross] [mingw] [windows] [bench]
#        (default: build test)
#   clang: clang 14 with its sanitizer and libFuzzer runtimes, its LTO
#          linker plugin, clang-tidy and cppcheck (the clang, asan and tsan
#          presets and the static analysis)
#   package: dpkg-buildpackage, debhelper and lintian (scripts/package.sh and
#          the package check of scripts/test.sh)
#   mingw: the mingw-w64 C++ compilers of both Windows arches (the core's
#          portability check, scripts/check-core-portable.sh)
#   windows: the mingw-w64 compilers of the posix thread model and Wine,
#          32-bit and 64-bit (the win32 and win64 presets and their tests);
#          as root it adds i386 to dpkg's architectures for wine32
#          (multiarch), and installs without recommended packages
#   i386-cross: the cross compilers and the i386 C library for
#          dpkg-buildpackage -ai386 (scripts/package.sh --i386); as root it
#          adds i386 to dpkg's architectures for that (multiarch). On Debian
#          12 the cross compilers conflict with gcc-multilib (group i386), so
#          the two groups cannot be installed on one machine.
# apt-get is never let remove a package (--no-remove): when what is missing
# conflicts with what is installed, nothing changes and the script fails.
set -eu

groups=${*:-build test}
packages=""
recommends=""
for group in $groups; do
    case "$group" in
        build) packages="$packages cmake ninja-build g++ gcc make binutils pkg-config libncurses-dev go-md2man" ;;
        test) packages="$packages googletest libgtest-dev python3 tmux locales man-db mandoc" ;;
        mingw) packages="$packages g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix python3" ;;
        windows)
            packages="$packages g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix python3 wine wine64 wine32:i386"
            recommends=--no-install-recommends ;;
        i386) packages="$packages gcc-multilib g++-multilib" ;;
        clang) packages="$packages clang-14 libclang-rt-14-dev llvm-14-linker-tools clang-tidy-14 cppcheck" ;;
        package) packages="$packages dpkg-dev debhelper lintian build-essential" ;;
        i386-cross) packages="$packages crossbuild-essential-i386 libc6-dev:i386" ;;
        bench) packages="$packages libbenchmark-dev liblmdb-dev libsqlite3-dev libboost-dev gnuplot-nox python3" ;;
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
    # The architecture is added only when the rest can be installed as it is.
    # shellcheck disable=SC2046,SC2005
    native=$(echo $(echo "$missing" | tr ' ' '\n' | grep -v ':i386$'))
    # shellcheck disable=SC2086
    if [ -n "$native" ] && ! apt-get install -s -q --no-remove $recommends $native >/dev/null 2>&1; then
        echo "install-deps.sh: could not install $native without removing other packages" >&2
        echo "(apt-get install -s $native shows what conflicts)" >&2
        exit 1
    fi
    dpkg --add-architecture "$add_arch"
    apt-get update -q >/dev/null
fi
# shellcheck disable=SC2086
if ! apt-get install -y -q --no-remove $recommends $missing >/dev/null; then
    apt-get update -q >/dev/null
    apt-get install -y -q --no-remove $recommends $missing >/dev/null || {
        echo "install-deps.sh: could not install$missing without removing other packages" >&2
        echo "(apt-get install -s$missing shows what conflicts)" >&2
        exit 1
    }
fi
