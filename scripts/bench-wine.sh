#!/bin/sh
# Builds TERV.DLL for both Windows arches (presets win32, win64) and runs
# terv-bench-win under Wine in each build's prefix: query and update against
# the DLL beside an in-process floor built by the same compiler.
# Usage: bench-wine.sh
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh windows
for arch in 32 64; do
    wine=/usr/lib/wine/wine
    [ $arch = 64 ] && wine=/usr/lib/wine/wine64
    cmake --preset win$arch >/dev/null
    cmake --build --preset win$arch --target terv-bench-win >/dev/null
    prefix=$PWD/build/win$arch/wineprefix
    sh scripts/wine-prefix.sh "$wine" "$prefix"
    WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR=/tmp \
        "$wine" "build/win$arch/bin/terv-bench-win.exe"
done
