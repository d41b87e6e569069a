#!/bin/sh
# terv-demo as a new user meets it: PINs from standard input only, usage for
# --help and wrong arguments, one line when TERV cannot be found, and no PIN
# ever repeated. Usage: check_terv_demo.sh TERV_DEMO MODULE_DIR MODULE
set -u
demo=$1
export LD_LIBRARY_PATH=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# PATTERN is a grep pattern that some line matches, or "empty".
matches() {
    if [ "$1" = empty ]; then [ ! -s "$2" ]; else grep -q -- "$1" "$2"; fi
}

# expect NAME STATUS STDOUT-PATTERN STDERR-PATTERN INPUT [ARGS...]
expect() {
    name=$1 status=$2 out=$3 err=$4 input=$5
    shift 5
    printf '%b' "$input" | "$demo" "$@" >"$work/out" 2>"$work/err"
    got=$?
    problem=""
    [ "$got" = "$status" ] || problem="exit $got, not $status"
    matches "$out" "$work/out" || problem="$problem; stdout is not '$out'"
    matches "$err" "$work/err" || problem="$problem; stderr is not '$err'"
    if grep -q -e 29058 -e 12345 "$work/out" "$work/err"; then problem="$problem; a PIN was printed"; fi
    if [ -n "$problem" ]; then
        echo "FAIL $name: $problem"
        sed 's/^/  out: /' "$work/out"
        sed 's/^/  err: /' "$work/err"
        failures=$((failures + 1))
    fi
}

expect "PINs from stdin" 0 '^Oms Tulve: checking 34.23, savings 196.44$' empty '29058\n80617\n'
expect "second customer" 0 '^Ilva Perek: checking 7890.03, savings 15384.42$' empty '29058\n80617\n'
expect "unknown PIN" 1 '^Oms Tulve' '^terv-demo: no customer has that PIN$' '12345\n29058\n'
expect "help" 0 '^usage: terv-demo' empty '' --help
expect "PIN as argument" 2 empty '^usage: terv-demo' '' 29058
expect "unknown option" 2 empty '^usage: terv-demo' '' --bogus
# No module on the search path, nor beside the loader.
LD_LIBRARY_PATH=/nonexistent
module=$3 installed_demo=$demo demo="$(dirname "$0")/../support/without_module.sh"
expect "no library" 1 empty '^terv-demo: cannot load TERV: .*LD_LIBRARY_PATH' '29058\n' "$module" "$installed_demo"
demo=$installed_demo
[ "$(wc -l <"$work/err")" = 1 ] || { echo "FAIL no library: not one line"; failures=$((failures + 1)); }

# Answers that cannot be written are a failure, not a success.
export LD_LIBRARY_PATH=$2
printf '29058\n' | "$demo" >/dev/full 2>"$work/err"
got=$?
if [ "$got" != 1 ] || ! grep -q '^terv-demo: cannot write' "$work/err"; then
    echo "FAIL output to a full device: exit $got"
    sed 's/^/  err: /' "$work/err"
    failures=$((failures + 1))
fi

[ "$failures" = 0 ] && echo "terv-demo: ok"
exit $((failures > 0))
