#!/bin/sh
# Checks the built module file: what it exports, what it needs, what runs at
# load, and that its export table matches the module definition file.
# Usage: check_module_shape.sh LIBRARY MODULE_DEF
set -u
lib=$1 def=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }

exports=$(nm -D --defined-only "$lib" | awk '{print $NF}')
[ "$exports" = "ATM" ] || bad "dynamic exports are not exactly ATM: $(echo $exports)"

dyn=$(readelf -d -W "$lib")
for tag in INIT INIT_ARRAY INIT_ARRAYSZ PREINIT_ARRAY; do
    echo "$dyn" | grep -q "($tag)" && bad "dynamic section has $tag: code would run at load"
done
needed=$(echo "$dyn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "$needed" = "libc.so.6" ] || bad "needs more than libc: $(echo $needed)"
soname=$(echo "$dyn" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
case "$soname" in libterv.so.[0-9]*) ;; *) bad "SONAME is not versioned: '$soname'" ;; esac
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
note=$(tr '\0' '\n' < "$tmp")
module=$(sed -n 's/^LIBRARY[ \t]*\([A-Za-z0-9_]*\).*/\1/p' "$def")
echo "$note" | grep -q -x "$module" || bad "export note does not name module $module"
sed -n '/^EXPORTS/,$p' "$def" | sed -n 's/^[ \t]*\([A-Za-z_][A-Za-z0-9_]*\)[ \t]*@[ \t]*\([0-9]*\).*/\1@\2/p' |
    while read -r e; do echo "$note" | grep -q -x "$e" || { echo "FAIL: export note lacks $e"; exit 1; }; done ||
    fail=1

[ $fail = 0 ] && echo "module shape: ok"
exit $fail
