#!/bin/sh
# Builds TERV with its tests natively and for i386 (gcc -m32) and runs the
# whole suite in both builds. The native suite also runs the i386 build's
# 32-bit client against its 64-bit one on one table.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build test i386
cmake --preset i386 -DBUILD_TESTING=ON >/dev/null
cmake --build --preset i386
cmake --preset default -DBUILD_TESTING=ON -DTERV_I386_BUILD_DIR="$PWD/build/i386" >/dev/null
cmake --build --preset default
status=0
ctest --preset i386 || status=1
ctest --preset default || status=1
exit $status
