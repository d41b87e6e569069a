#!/bin/sh
# Checks the built module file: what it exports, what it needs, what runs at
# load, and that its export table matches the module definition file.
# Usage: check_module_shape.sh LIBRARY MODULE_FACTS
#   MODULE_FACTS is the module.txt the build derives from the definition file
#   (cmake/TervModuleDef.cmake), so the .def is read by one parser only.
set -u
lib=$1 facts=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }

module=$(sed -n 's/^module \(.*\)/\1/p' "$facts")
major=$(sed -n 's/^major \(.*\)/\1/p' "$facts")
wanted=$(sed -n 's/^export \(.*\)/\1/p' "$facts")
[ -n "$module" ] && [ -n "$major" ] && [ -n "$wanted" ] || { echo "FAIL: $facts is incomplete"; exit 1; }
lower=$(echo "$module" | tr 'A-Z' 'a-z')

exports=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
names=$(echo "$wanted" | sed 's/@.*//' | sort)
[ "$exports" = "$names" ] || bad "dynamic exports are not exactly $(echo $names): $(echo $exports)"

dyn=$(readelf -d -W "$lib")
for tag in INIT INIT_ARRAY INIT_ARRAYSZ PREINIT_ARRAY; do
    echo "$dyn" | grep -q "($tag)" && bad "dynamic section has $tag: code would run at load"
done
needed=$(echo "$dyn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = "libc.so.6" ] || bad "needs more than libc: $(echo $needed)"
soname=$(echo "$dyn" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "lib$lower.so.$major" ] || bad "SONAME is '$soname', not lib$lower.so.$major"
readelf -S -W "$lib" | grep -q -E '\.(init_array|preinit_array|ctors|init) ' &&
    bad "image holds an initialization section"

# The initial table is constant data: its texts are in .rodata.
tmp=$(mktemp) && trap 'rm -f "$tmp"' EXIT
objcopy -O binary --only-section=.rodata "$lib" "$tmp"
for t in Ilva Perek 80617 7890.03 15384.42 Oms Tulve 29058 34.23 196.44; do
    grep -q -a -F "$t" "$tmp" || bad "initial text $t is not in .rodata"
done

# The export table note names the module and every export of the .def.
notes=$(readelf -n -W "$lib")
echo "$notes" | grep -q ModuleDef || bad "no export table note"
objcopy -O binary --only-section=.note.terv.exports "$lib" "$tmp"
# The descriptor's strings follow the owner's name; NULs become line ends.
note=$(tr '\0' '\n' < "$tmp" | sed -n '/ModuleDef$/,$p' | sed '1d;/^$/d')
[ "$note" = "$(printf '%s\n%s' "$module" "$wanted")" ] ||
    bad "export note is not module $module with exports $(echo $wanted): $(echo $note)"

[ $fail = 0 ] && echo "module shape: ok"
exit $fail
