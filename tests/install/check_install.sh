#!/bin/sh
# Installs a build tree into a scratch prefix and builds a C client against it
# twice: through find_package(TERV) and through pkg-config.
# Usage: check_install.sh BUILD_DIR WORK_DIR THIS_DIR C_COMPILER [C_FLAGS]
set -eu
build=$1 work=$2 here=$3 cc=$4 cflags=${5:-}
rm -rf "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

lib=$(find "$prefix" -name 'libterv.so.*.*' -type f)
[ -n "$lib" ] || { echo "FAIL: no libterv.so.X.Y installed"; exit 1; }
libdir=$(dirname "$lib")
[ -L "$libdir/libterv.so" ] || { echo "FAIL: no libterv.so link"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ -L "$libdir/$soname" ] || { echo "FAIL: no $soname link"; exit 1; }
[ -f "$prefix/include/TERV.h" ] || { echo "FAIL: header not installed"; exit 1; }

gen=""
command -v ninja >/dev/null 2>&1 && gen="-GNinja"
cmake -S "$here/client" -B "$work/cmake-client" $gen -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-client" >/dev/null
"$work/cmake-client/client"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2086
"$cc" $cflags -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/client/client.c" \
    $(pkg-config --cflags --libs terv) -o "$work/pkg-client"
LD_LIBRARY_PATH="$libdir" "$work/pkg-client"
echo "install: ok"
