#!/bin/sh
# Checks the built manual pages: mandoc -T lint at warning level is clean on
# each, and each reads at 80 columns as man shows it, with no line wider.
# Usage: check_pages.sh PAGE...
set -u
export LC_ALL=C.UTF-8
fail=0
mandoc -T lint -W warning "$@" || fail=1
for page in "$@"; do
    shown=$(MANWIDTH=80 man -l "$page" 2>&1) || { echo "FAIL: man -l $page: $shown"; fail=1; }
    wide=$(printf '%s\n' "$shown" | python3 -c '
import sys
for n, line in enumerate(sys.stdin, 1):
    line = line.rstrip("\n")
    if len(line) > 80:
        print(f"{sys.argv[1]}: line {n} is {len(line)} columns: {line}")' "$page")
    [ -z "$wide" ] || { echo "$wide"; fail=1; }
done
[ $fail = 0 ] && echo "manual pages: ok ($# pages)"
exit $fail
