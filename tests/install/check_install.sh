#!/bin/sh
# Installs a build tree into a scratch prefix, runs the installed
# terv-exports and teller, and builds C clients against the prefix twice: through
# find_package(TERV) and through pkg-config. Nothing is taken from
# LD_LIBRARY_PATH: the installed files find each other.
# Usage: check_install.sh BUILD_DIR|--prefix=PREFIX WORK_DIR THIS_DIR C_COMPILER [C_FLAGS]
#   --prefix=PREFIX checks a tree that is there already (the Debian packages
#   unpacked with dpkg -x: PREFIX is the scratch root's usr). Either way the
#   clients must find TERV in the prefix (PREFIX is searched before the
#   system's directories, and checked), never in the system.
set -eu
build=$1 work=$2 here=$3 cc=$4 cflags=${5:-}
unset LD_LIBRARY_PATH
rm -rf "$work"
case $build in
    --prefix=*)
        prefix=${build#--prefix=}
        ;;
    *)
        prefix="$work/prefix"
        cmake --install "$build" --prefix "$prefix" >/dev/null
        ;;
esac

lib=$(find "$prefix" -name 'libterv.so.*.*' -type f)
[ -n "$lib" ] || { echo "FAIL: no libterv.so.X.Y installed"; exit 1; }
libdir=$(dirname "$lib")
for f in "$lib" "$libdir"/libtervloader.so.*.*; do
    [ -f "$f" ] || { echo "FAIL: $f not installed"; exit 1; }
    soname=$(readelf -d "$f" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ -L "$libdir/$soname" ] || { echo "FAIL: no $soname link"; exit 1; }
done
[ -L "$libdir/libterv.so" ] || { echo "FAIL: no libterv.so link"; exit 1; }
for h in TERV.h terv_loader.h; do
    [ -f "$prefix/include/$h" ] || { echo "FAIL: $h not installed"; exit 1; }
done

exports=$("$prefix/bin/terv-exports" TERV)
[ "$exports" = "ATM @1" ] || { echo "FAIL: installed terv-exports TERV printed '$exports'"; exit 1; }
# The test runs with a /dev/shm of its own, where the table can be had.
stat_out=$("$prefix/bin/terv-stat") || { echo "FAIL: installed terv-stat: $stat_out"; exit 1; }

# The installed teller finds the loader and TERV from its own place (a
# build without ncurses for its target has no teller: TERV_TELLER_BUILT=0).
if [ "${TERV_TELLER_BUILT:-1}" = 1 ]; then
    session=$(printf 'pin 29058\nbalance\n' | "$prefix/bin/teller")
    expected=$(printf 'welcome Oms Tulve\nchecking 34.23\nsavings 196.44')
    [ "$session" = "$expected" ] || { echo "FAIL: installed teller answered '$session'"; exit 1; }
fi

# The manual pages, as man finds them in the installed tree.
for page in teller terv-stat terv-exports; do
    [ "$page" != teller ] || [ "${TERV_TELLER_BUILT:-1}" = 1 ] || continue
    found=$(MANPATH="$prefix/share/man" man -w "$page") || {
        echo "FAIL: man does not find $page(1) in $prefix/share/man"; exit 1; }
    # As installed by CMake, or compressed as a package ships it.
    [ "$found" = "$prefix/share/man/man1/$page.1" ] || [ "$found" = "$prefix/share/man/man1/$page.1.gz" ] || {
        echo "FAIL: man found $page(1) at $found"; exit 1; }
    shown=$(MANPATH="$prefix/share/man" MANPAGER=cat MANWIDTH=80 man "$page" 2>/dev/null)
    printf '%s\n' "$shown" | grep -q "^ *$page - " || {
        echo "FAIL: man $page shows no NAME line:"; printf '%s\n' "$shown" | head -5; exit 1; }
done

sh "$here/../check_runpaths.sh" "$prefix" >/dev/null || {
    sh "$here/../check_runpaths.sh" "$prefix"; exit 1; }

gen=""
command -v ninja >/dev/null 2>&1 && gen="-GNinja"
cmake -S "$here/client" -B "$work/cmake-client" $gen -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
found=$(sed -n 's/^TERV_DIR:PATH=//p' "$work/cmake-client/CMakeCache.txt")
case $found in
    "$prefix"/*) ;;
    *) echo "FAIL: find_package(TERV) found '$found', not the one in $prefix"; exit 1 ;;
esac
cmake --build "$work/cmake-client" >/dev/null
"$work/cmake-client/client"
"$work/cmake-client/loader_client"

# Only the prefix's pkg-config files, none of the system's.
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
unset PKG_CONFIG_PATH
for c in client:terv loader_client:terv-loader; do
    name=${c%%:*} pc=${c#*:}
    # shellcheck disable=SC2086
    "$cc" $cflags -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/client/$name.c" \
        $(pkg-config --cflags terv) $(pkg-config --cflags --libs $pc) -o "$work/pkg-$name"
done
LD_LIBRARY_PATH="$libdir" "$work/pkg-client"
LD_LIBRARY_PATH="$libdir" "$work/pkg-loader_client"
sh "$here/../check_runpaths.sh" "$work" >/dev/null || { sh "$here/../check_runpaths.sh" "$work"; exit 1; }
echo "install: ok"
