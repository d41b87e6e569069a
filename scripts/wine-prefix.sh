#!/bin/sh
# Sets up the Wine prefix of a Windows build before its tests run:
#   wine-prefix.sh WINE PREFIX [SECONDS]
# creates PREFIX once (wineboot -i; done when wineserver -w returns), then
# starts its server to stay up SECONDS (default 300) after its last client,
# and one throwaway program, all with their input and output on /dev/null:
# programs started in parallel on a missing prefix fail and leave it half
# built, and a server started by a test holds that test's standard error,
# which makes ctest wait for it. `wineserver -k` with WINEPREFIX=PREFIX
# stops it earlier.
set -eu
wine=$1 prefix=$2 seconds=${3:-300}
server=$(dirname "$wine")/wineserver
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" TMPDIR=/tmp
if [ ! -f "$prefix/system.reg" ]; then
    rm -rf "$prefix"
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    "$server" -w </dev/null >/dev/null 2>&1
fi
"$server" -p"$seconds" </dev/null >/dev/null 2>&1 || true
"$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1
