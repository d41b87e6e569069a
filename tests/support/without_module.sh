#!/bin/sh
# Runs PROGRAM, a program of this build tree, as a machine without the TERV
# module sees it: from a copy of the tree's bin/ and lib/ that holds all but
# MODULE and its links. The exit status is PROGRAM's.
# Usage: without_module.sh MODULE PROGRAM [ARGS...]
set -eu
module=$(basename "$(readlink -f "$1")") program=$2
shift 2
tree=$(mktemp -d)
mkdir "$tree/bin"
cp "$program" "$tree/bin/"
cp -a "$(dirname "$program")/../lib" "$tree/lib"
for f in "$tree/lib"/*; do
    if [ "$(basename "$(readlink -f "$f")")" = "$module" ]; then rm -f "$f"; fi
done
# First on the search path too, for a program whose RUNPATH names the
# build's own lib/ (the examples).
LD_LIBRARY_PATH="$tree/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LD_LIBRARY_PATH
set +e
"$tree/bin/$(basename "$program")" "$@"
code=$?
rm -rf "$tree"
exit $code
