#!/bin/sh
# Builds TERV with its tests and runs the whole suite.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build test
cmake --preset default -DBUILD_TESTING=ON >/dev/null
cmake --build --preset default
ctest --preset default
