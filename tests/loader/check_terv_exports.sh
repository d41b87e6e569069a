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
# A name's control bytes reach the terminal escaped, never raw.
expect 1 "" "'a\\x1b[31mb\\x07' is not a module name" -- "$(printf 'a\033[31mb\007')"
! LC_ALL=C grep -q "$(printf '[\001-\037]')" "$err" || { echo "FAIL: terv-exports printed a control byte raw"; fail=1; }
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

# A tree of terv-exports and the loader library alone, whose search path
# is then whatever LD_LIBRARY_PATH holds.
bare=$(mktemp -d) && trap 'rm -f "$out" "$err"; rm -rf "$bare"' EXIT
mkdir "$bare/bin" "$bare/lib"
cp "$tool" "$bare/bin/"
cp -P "$(dirname "$tool")/../lib"/libtervloader.so* "$bare/lib/"

# Neither "." nor an empty entry (leading, trailing or inside) makes the
# current directory a place modules come from, for one major or any.
for path in . /nonexistent::/nonexistent :/nonexistent /nonexistent:; do
    for args in "--major 1 TERV" TERV; do
        # shellcheck disable=SC2086
        said=$(cd "$planted" && LD_LIBRARY_PATH=$path "$bare/bin/terv-exports" $args 2>&1 >/dev/null)
        code=$?
        case "$code:$said" in
            *"planted code ran"*) echo "FAIL: LD_LIBRARY_PATH='$path' terv-exports $args ran ./libterv.so.1"; fail=1 ;;
            "1:terv-exports: module TERV not found"*) ;;
            *) echo "FAIL: LD_LIBRARY_PATH='$path' terv-exports $args: exit $code, said '$said'"; fail=1 ;;
        esac
    done
done

# Any major: without a development link, the runtime name with the highest
# major that loads (a file that does not load is passed over).
runtime="$bare/runtime"
mkdir "$runtime"
cp "$module" "$runtime/libterv.so.1"
sample=$(find "$(dirname "$planted")" -maxdepth 1 -name 'libsample.so.1')
cp "$sample" "$runtime/libsample.so.1"
echo "not an object" >"$runtime/libsample.so.7"
for c in "TERV:ATM @1" "SAMPLE:SECOND @7
FIRST @3"; do
    name=${c%%:*} want=${c#*:}
    got=$(LD_LIBRARY_PATH="$runtime" "$bare/bin/terv-exports" "$name" 2>&1)
    [ "$got" = "$want" ] || { echo "FAIL: terv-exports $name with runtime names alone printed '$got'"; fail=1; }
done

[ $fail = 0 ] && echo "terv-exports: ok"
exit $fail
