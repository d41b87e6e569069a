#!/bin/sh
# Runs terv-exports on good and bad modules and checks output and exit code.
# Usage: check_terv_exports.sh TERV_EXPORTS PLANTED_DIR MODULE
#   LD_LIBRARY_PATH finds the modules; PLANTED_DIR holds a libterv.so.1 that
#   must never be loaded from the current directory; MODULE is the build's.
set -u
tool=$1 planted=$2 module=$3
without_module="$(cd "$(dirname "$0")/../support" && pwd)/without_module.sh"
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

# Output that cannot be written fails the command.
"$tool" TERV >/dev/full 2>"$err"
code=$?
[ "$code" = 1 ] && grep -q "cannot write" "$err" ||
    { echo "FAIL: terv-exports TERV >/dev/full: exit $code, said '$(cat "$err")'"; fail=1; }

# Nothing is loaded from the working directory: with the build's module
# neither on the search path nor beside the loader, TERV is not found, and
# the planted file there never runs.
planted_err=$(cd "$planted" && env -u LD_LIBRARY_PATH sh "$without_module" "$module" "$tool" --major 1 TERV 2>&1 >/dev/null)
planted_code=$?
case "$planted_err" in
    *"planted code ran"*) echo "FAIL: terv-exports ran ./libterv.so.1: $planted_err"; fail=1 ;;
esac
[ "$planted_code" = 1 ] || { echo "FAIL: terv-exports with a planted ./libterv.so.1: exit $planted_code"; fail=1; }
case "$planted_err" in
    *"module TERV not found"*) ;;
    *) echo "FAIL: terv-exports with a planted ./libterv.so.1 said '$planted_err'"; fail=1 ;;
esac

[ $fail = 0 ] && echo "terv-exports: ok"
exit $fail
