#!/bin/sh
# Builds TERV and runs the example client: it queries every sample customer
# by PIN and prints the stored records.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build
cmake --preset default -DBUILD_TESTING=OFF >/dev/null
cmake --build --preset default --target terv-demo
./build/default/examples/terv-demo "$@"
