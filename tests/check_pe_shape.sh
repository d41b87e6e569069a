#!/bin/sh
# The shape of TERV.DLL as its module definition file states it, read from
# the built PE with objdump -p:
#   - the export directory's module name is the .def's LIBRARY (any case);
#   - exactly the .def's exports, by name, undecorated (no _ATM@8), each at
#     its ordinal, and nothing else: one name, one address;
#   - AddressOfEntryPoint 0: nothing runs at load;
#   - the only imported DLLs are KERNEL32 and ADVAPI32: no C or C++ runtime;
#   - MajorImageVersion and MinorImageVersion are the .def's VERSION.
# Usage: check_pe_shape.sh OBJDUMP DLL MODULE_TXT DEF
set -eu
objdump=$1 dll=$2 facts=$3 def=$4
dump=$(mktemp) && trap 'rm -f "$dump"' EXIT
"$objdump" -p "$dll" >"$dump"
status=0
fail() { echo "FAIL: $*"; status=1; }

module=$(sed -n 's/^module //p' "$facts")
version=$(sed -n 's/^VERSION[ 	]*\([0-9][0-9]*\.[0-9][0-9]*\).*/\1/p' "$def")
[ -n "$module" ] && [ -n "$version" ] || { echo "FAIL: cannot read $facts or $def"; exit 1; }

name=$(sed -n 's/^Name[ 	]*[0-9a-fA-F]* \(.*\)$/\1/p' "$dump")
[ "$(echo "$name" | tr a-z A-Z)" = "$(echo "$module.DLL" | tr a-z A-Z)" ] ||
    fail "export directory names the module '$name', expected $module.DLL"

base=$(sed -n 's/^Ordinal Base[ 	]*\([0-9]*\)$/\1/p' "$dump" | head -1)
addresses=$(sed -n 's/^	Export Address Table[ 	]*\([0-9a-fA-F]*\)$/\1/p' "$dump" | head -1)
# "[   0] ATM" under the name table: index into the address table + base.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^	\[ *\([0-9]*\)\] \(.*\)$/\2@\1/p' "$dump" |
    while IFS=@ read -r sym idx; do echo "$sym@$((idx + base))"; done | sort)
expected=$(sed -n 's/^export //p' "$facts" | sort)
[ "$exports" = "$expected" ] || fail "exports are '$(echo $exports)', expected '$(echo $expected)'"
[ "$((0x${addresses:-0}))" = "$(echo "$expected" | wc -l)" ] ||
    fail "export address table has $((0x${addresses:-0})) entries, expected $(echo "$expected" | wc -l)"

entry=$(sed -n 's/^AddressOfEntryPoint[ 	]*\([0-9a-fA-F]*\)$/\1/p' "$dump")
[ -n "$entry" ] && [ "$((0x$entry))" = 0 ] || fail "AddressOfEntryPoint is '$entry', expected 0"

imports=$(sed -n 's/^	DLL Name: //p' "$dump" | tr a-z A-Z | sort -u)
for dllname in $imports; do
    case $dllname in
        KERNEL32.DLL | ADVAPI32.DLL) ;;
        *) fail "imports $dllname (only KERNEL32 and ADVAPI32 are allowed)" ;;
    esac
done
echo "$imports" | grep -qx KERNEL32.DLL || fail "does not import KERNEL32 (imports: $(echo $imports))"

major=$(sed -n 's/^MajorImageVersion[ 	]*//p' "$dump")
minor=$(sed -n 's/^MinorImageVersion[ 	]*//p' "$dump")
[ "$major.$minor" = "$version" ] || fail "image version is $major.$minor, expected $version"

[ $status = 0 ] && echo "PE shape: $name exports $(echo $exports), entry point 0, imports $(echo $imports), image version $major.$minor"
exit $status
