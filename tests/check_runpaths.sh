#!/bin/sh
# Checks the RUNPATH and RPATH of every ELF file under the given directories:
# each entry must be an absolute directory or start with $ORIGIN. An empty
# entry (as in "a::b" or a trailing ":") is read by the dynamic linker as the
# current directory, and so is a relative one.
# Usage: check_runpaths.sh DIR...   (a directory named install-check is skipped)
set -u
fail=0
count=0
files=$(mktemp) && trap 'rm -f "$files"' EXIT
find "$@" -mindepth 1 -name install-check -prune -o -name CMakeFiles -prune -o -type f -print >"$files"
while read -r f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
    count=$((count + 1))
    paths=$(readelf -d -W "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
    for p in $paths; do
        case ":$p:" in
            *::*) echo "FAIL: $f: empty entry in [$p]"; fail=1; continue ;;
        esac
        old_ifs=$IFS IFS=:
        for entry in $p; do
            case "$entry" in
                /* | '$ORIGIN' | '$ORIGIN'/*) ;;
                *) echo "FAIL: $f: relative entry '$entry' in [$p]"; fail=1 ;;
            esac
        done
        IFS=$old_ifs
    done
done <"$files"
[ "$count" -gt 0 ] || { echo "FAIL: no ELF files under $*"; exit 1; }
[ $fail = 0 ] && echo "runpaths: ok ($count ELF files)"
exit $fail
