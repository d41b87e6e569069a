#!/bin/sh
# Runs terv-exports on good and bad modules and checks output and exit code.
# Usage: check_terv_exports.sh TERV_EXPORTS   (LD_LIBRARY_PATH finds the modules)
set -u
tool=$1
fail=0
out=$(mktemp) err=$(mktemp) && trap 'rm -f "$out" "$err"' EXIT

# expect EXIT STDOUT STDERR-PART -- ARGS...
expect() {
    code=$1 want_out=$2 want_err=$3
    shift 4
    "$tool" "$@" >"$out" 2>"$err"
    got=$?
    [ "$got" = "$code" ] || { echo "FAIL: terv-exports $*: exit $got, want $code"; fail=1; }
    [ "$(cat "$out")" = "$want_out" ] || { echo "FAIL: terv-exports $*: printed '$(cat "$out")'"; fail=1; }
    if [ -n "$want_err" ]; then
        grep -q -F "$want_err" "$err" || { echo "FAIL: terv-exports $*: said '$(cat "$err")'"; fail=1; }
    else
        [ ! -s "$err" ] || { echo "FAIL: terv-exports $*: said '$(cat "$err")'"; fail=1; }
    fi
}

expect 0 "ATM @1" "" -- TERV
expect 0 "ATM @1" "" -- --major 1 terv
expect 0 "SECOND @7
FIRST @3" "" -- --major 1 SAMPLE
expect 1 "" "terv-exports: module NOSUCH not found" -- NOSUCH
expect 1 "" "carries no export table" -- --major 1 NONOTE
expect 2 "" "usage: terv-exports" --
expect 2 "" "usage: terv-exports" -- --major x TERV

[ $fail = 0 ] && echo "terv-exports: ok"
exit $fail
