#!/bin/sh
# The shape of TERV.DLL as its module definition file states it, read from
# the built PE with objdump -p:
#   - the export directory's module name is the .def's LIBRARY (any case);
#   - exactly the .def's exports, by name, undecorated (no _ATM@8), each at
#     its ordinal, and nothing else: one name, one address;
#   - AddressOfEntryPoint 0: nothing runs at load;
#   - the only imported DLLs are KERNEL32 and ADVAPI32: no C or C++ runtime;
#   - MajorImageVersion and MinorImageVersion are the .def's VERSION;
#   - it is stripped (no DWARF section, no symbol table) and names its debug
#     file in .gnu_debuglink: DLL.debug beside it, holding the DWARF, whose
#     CRC-32 the link records (the build's strip left them in step);
#   - what stripping must keep: base relocations, DYNAMIC_BASE, NX_COMPAT,
#     and the load configuration directory (data directory entry 10): it
#     points into a section at a structure whose own first field, its size,
#     is the entry's size (at least 64 bytes);
#   - the header's checksum is 0 or the file's.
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

sections=$("$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
debug_sections=$(echo "$sections" | grep '^\.debug' || true)
[ -z "$debug_sections" ] || fail "carries DWARF sections: $(echo $debug_sections)"
"$objdump" -t "$dll" | grep -qx 'no symbols' || fail "carries a symbol table"
# The link's bytes: the file's name, a NUL, padding to 4, its CRC-32 (little-endian).
link=$("$objdump" -s -j .gnu_debuglink "$dll" 2>/dev/null |
    awk '/^ [0-9a-f]+ / { for (i = 2; i <= 5 && $i ~ /^[0-9a-f]+$/; i++) printf "%s", $i }')
link_name=$(echo "$link" | sed 's/\(..\)/\1 /g' | tr ' ' '\n' | while read -r byte; do
    [ -n "$byte" ] || continue
    [ "$byte" != 00 ] || break
    printf "\\$(printf %o "0x$byte")"
done)
debug_file=$(dirname "$dll")/$link_name
if [ -z "$link" ]; then
    fail "has no .gnu_debuglink section"
elif [ "$link_name" != "$(basename "$dll").debug" ] || [ ! -f "$debug_file" ]; then
    fail "names debug file '$link_name'; expected $(basename "$dll").debug beside it"
else
    name_hex_len=$(( (${#link_name} + 1 + 3) / 4 * 8 ))
    recorded=$(echo "$link" | cut -c$((name_hex_len + 1))-$((name_hex_len + 8)))
    actual=$(gzip -c "$debug_file" | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')
    [ "$recorded" = "$actual" ] || fail "debug link's CRC is $recorded, $link_name's is $actual"
    "$objdump" -h "$debug_file" | grep -q ' \.debug_info ' || fail "$link_name holds no .debug_info"
fi
"$objdump" -p "$dll" >"$dump"
relocs=$(sed -n 's/^Entry 5 [0-9a-fA-F]* \([0-9a-fA-F]*\) Base Relocation Directory.*/\1/p' "$dump")
[ -n "$relocs" ] && [ "$((0x$relocs))" != 0 ] || fail "has no base relocations"
for flag in DYNAMIC_BASE NX_COMPAT; do
    grep -q "^[[:space:]]*$flag\$" "$dump" || fail "DllCharacteristics lack $flag"
done

image_base=$(sed -n 's/^ImageBase[ 	]*\([0-9a-fA-F]*\)$/\1/p' "$dump")
# shellcheck disable=SC2046 # two hexadecimal words, split on purpose
set -- $(sed -n 's/^Entry a \([0-9a-fA-F]*\) \([0-9a-fA-F]*\) Load Configuration Directory.*/\1 \2/p' "$dump") 0 0
config_rva=$((0x$1)) config_size=$((0x$2))
if [ "$config_rva" = 0 ] || [ "$config_size" = 0 ]; then
    fail "has no load configuration directory (entry 10 is $1 $2)"
else
    # The structure's first four bytes, little-endian, as objdump -s shows them.
    start=$((0x$image_base + config_rva))
    word=$("$objdump" -s --start-address=$start --stop-address=$((start + 4)) "$dll" |
        awk '/^ [0-9a-f]+ [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]/ { print $2; exit }')
    field=$(echo "$word" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')
    if [ -z "$field" ]; then
        fail "load configuration directory at $1 lies in no section's bytes"
    elif [ "$((0x$field))" != "$config_size" ] || [ "$config_size" -lt 64 ]; then
        fail "load configuration directory's size is $config_size, its structure's is $((0x$field))"
    fi
fi

recorded_sum=$(sed -n 's/^CheckSum[ 	]*\([0-9a-fA-F]*\)$/\1/p' "$dump")
if [ "$((0x${recorded_sum:-0}))" != 0 ]; then
    # The checksum field lies 64 bytes into the optional header, after the
    # 4-byte signature and the 20-byte file header at e_lfanew.
    pe_at=$(od -An -tu4 -j 60 -N 4 "$dll" | tr -d ' ')
    actual_sum=$(od -An -v -tu2 -w2 "$dll" | awk -v skip=$(((pe_at + 24 + 64) / 2)) -v size="$(wc -c <"$dll")" '
        NR - 1 != skip && NR - 1 != skip + 1 { sum += $1; sum = sum % 65536 + int(sum / 65536) }
        END { printf "%x", sum % 65536 + int(sum / 65536) + size }')
    [ "$((0x$recorded_sum))" = "$((0x$actual_sum))" ] || fail "header's checksum is $recorded_sum, the file's $actual_sum"
fi

[ $status = 0 ] && echo "PE shape: $name exports $(echo $exports), entry point 0, imports $(echo $imports), image version $major.$minor, load configuration $config_size bytes, stripped beside $link_name"
exit $status
