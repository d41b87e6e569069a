#!/bin/sh
# The core (record, table, entry protocol, attach machine, ATM) includes no
# header of an operating system and no compiler specific outside
# compiler.h and atomics.h: every file of src/core must compile with the
# mingw-w64 compilers of both Windows arches, warnings as errors, with and
# without the POSIX signal-handler note. Prints one line; exits 1 on any
# error.
set -u
cd "$(dirname "$0")/.."
status=0
# The standard C headers the core may use; anything else is a platform's.
others=$(grep -Hn '^#include <' src/core/* |
    grep -v -E '#include <(stdarg|stddef|stdint|stdio|stdlib|string|limits)\.h>' || true)
if [ -n "$others" ]; then
    printf '%s\n' "$others"
    echo "core portability: FAIL (headers beyond standard C)"
    exit 1
fi
log=$(mktemp) && trap 'rm -f "$log"' EXIT
files=0
for cxx in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix; do
    command -v "$cxx" >/dev/null 2>&1 || { echo "core portability: $cxx missing (scripts/install-deps.sh mingw)"; exit 1; }
    for handlers in 0 1; do
        for f in src/core/*.cpp; do
            files=$((files + 1))
            "$cxx" -std=c++20 -Wall -Wextra -Wconversion -Wshadow -Werror -fsyntax-only \
                -Iinclude -Isrc/core -DTERV_BUILDING -DTERV_TABLE_NAME='"TERV"' \
                -DTERV_INTERRUPTING_HANDLERS=$handlers "$f" >>"$log" 2>&1 || status=1
        done
    done
done
if [ $status = 0 ]; then
    echo "core portability: clean ($files compiles of src/core with mingw-w64, x86-64 and i686)"
else
    cat "$log"
    echo "core portability: FAIL"
fi
exit $status
