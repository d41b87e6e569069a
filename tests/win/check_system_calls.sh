#!/bin/sh
# Every function TERV.DLL imports has a row in src/win/system_calls.h, and
# src/win calls none of them but through the table (sys::Name), outside the
# table's own header and the fault build's plan:
#   check_system_calls.sh OBJDUMP TERV.DLL SOURCE_DIR
set -eu
objdump=$1 dll=$2 src=$3
rows=$(sed -n 's/^ *\(NEVER_\)\{0,1\}FAILS(\([A-Za-z0-9_]*\).*/\2/p' "$src/src/win/system_calls.h")
imports=$("$objdump" -p "$dll" | awk '/DLL Name:/ {on = 1; next} on && NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $3}')
[ -n "$imports" ] || { echo "no imports read from $dll"; exit 1; }
bad=0
for f in $imports; do
    if ! printf '%s\n' $rows | grep -qx "$f"; then
        echo "imported without a row: $f"
        bad=1
    fi
done
for f in $rows; do
    hits=$(grep -nE "(^|[^A-Za-z0-9_:.>])$f\(" "$src"/src/win/*.cpp "$src"/src/win/*.h |
           grep -v -e '^[^:]*system_calls\.h:' -e '^[^:]*fault_plan\.cpp:' |
           grep -vE '^[^:]*:[0-9]+: *//' || true)
    if [ -n "$hits" ]; then
        echo "called past the table: $hits"
        bad=1
    fi
done
exit $bad
