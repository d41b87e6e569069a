#!/bin/sh
# clang-tidy (checks in .clang-tidy) and cppcheck over the sources of the
# module and the loader. Prints one line per tool; exits non-zero on any
# finding.
# Usage: static-analysis.sh BUILD_DIR   (a configured build with
#        compile_commands.json, e.g. build/clang)
set -u
cd "$(dirname "$0")/.."
build=$1
status=0
log=$(mktemp) && trap 'rm -f "$log"' EXIT

files=$(find "$PWD/src" "$PWD/loader" -name '*.c' -o -name '*.cpp' | sort)
# shellcheck disable=SC2086
if run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -p "$build" -quiet $files >"$log" 2>&1; then
    echo "clang-tidy: clean ($(echo "$files" | wc -l) files of src/ and loader/)"
else
    grep -E 'warning:|error:' "$log" | sort -u
    echo "clang-tidy: FAIL"
    status=1
fi

# The include paths and definitions the build passes on the compiler's
# command line (src/CMakeLists.txt, loader/CMakeLists.txt), and what the
# compiler itself predefines on the targets we build for.
# `cppcheck --check-config` with these finds every header of our own.
cppcheck_config="-I include -I src/core -I src/module -I src/linux -I src/tools \
    -I loader/include -I loader/src \
    -DTERV_BUILDING -DTERV_TABLE_NAME=\"TERV\" -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64 -D__ELF__ \
    -D__BYTE_ORDER__=1234 -D__ORDER_LITTLE_ENDIAN__=1234"
# shellcheck disable=SC2086
if cppcheck --quiet --error-exitcode=1 --inline-suppr --enable=warning,style,performance,portability \
    --std=c++20 --language=c++ --suppress=missingIncludeSystem $cppcheck_config \
    src/core src/linux src/tools loader/src >"$log" 2>&1 &&
    cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability --std=c99 \
        --language=c --suppress=missingIncludeSystem -I loader/include loader/tools >>"$log" 2>&1; then
    echo "cppcheck: clean (src/ and loader/)"
else
    cat "$log"
    echo "cppcheck: FAIL"
    status=1
fi
exit $status
