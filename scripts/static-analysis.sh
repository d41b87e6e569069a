#!/bin/sh
# clang-tidy (checks in .clang-tidy) and cppcheck over the sources of the
# module and the loader, as each platform compiles them: Linux from a native
# build's compile database; Windows (src/win with the core and the loader)
# with clang-tidy from the win64 preset's compile database, which this
# script configures itself under build/analysis-win64 (without tests;
# nothing is built), and with cppcheck for both Windows arches. src/win has
# no code of one arch alone, so one arch's clang-tidy pass stands for both.
# Prints one line per tool and platform; exits non-zero on any finding.
# Usage: static-analysis.sh BUILD_DIR   (a configured build with
#        compile_commands.json, e.g. build/clang)
set -u
cd "$(dirname "$0")/.."
build=$1
status=0
log=$(mktemp) && scratch=$(mktemp -d) && trap 'rm -rf "$log" "$scratch"' EXIT

# The files of src/ and loader/ that a compile database compiles.
db_files() {
    sed -n 's/^ *"file": "\(.*\)",*$/\1/p' "$1/compile_commands.json" | grep -E "^$PWD/(src|loader)/" | sort -u
}

files=$(db_files "$build")
# shellcheck disable=SC2086
if [ -n "$files" ] && run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -p "$build" -quiet $files >"$log" 2>&1; then
    echo "clang-tidy: clean ($(echo "$files" | wc -l) files of src/ and loader/)"
else
    grep -E 'warning:|error:' "$log" | sort -u
    echo "clang-tidy: FAIL"
    status=1
fi

# Windows: the files the win64 build compiles for the module and the
# loader, seen by clang as the mingw-w64 target with its headers. The
# database is the gcc one less the few gcc-only options clang does not know.
for arch in win64:x86_64; do
    preset=${arch%%:*} target=${arch#*:}-w64-mingw32
    dir=build/analysis-$preset
    if ! cmake --preset "$preset" -B "$dir" -DBUILD_TESTING=OFF >"$log" 2>&1; then
        cat "$log"
        echo "clang-tidy ($preset): FAIL (cannot configure the $preset preset)"
        status=1
        continue
    fi
    mkdir -p "$scratch/$preset"
    sed -e 's/ -fno-keep-inline-dllexport//g' -e 's/ -fno-tree-loop-distribute-patterns//g' \
        -e 's/ -Wno-restrict//g' -e 's/ -fno-crossjumping//g' "$dir/compile_commands.json" >"$scratch/$preset/compile_commands.json"
    win_files=$(db_files "$dir")
    # shellcheck disable=SC2086
    if [ -n "$win_files" ] && echo "$win_files" | grep -q "/src/win/" &&
        run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -p "$scratch/$preset" \
            -extra-arg=--target="$target" -quiet $win_files >"$log" 2>&1; then
        echo "clang-tidy ($preset): clean ($(echo "$win_files" | wc -l) files of src/ and loader/)"
    else
        grep -E 'warning:|error:' "$log" | sort -u
        echo "clang-tidy ($preset): FAIL"
        status=1
    fi
done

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

# Windows, both arches: the definitions of src/win/TervWindowsModule.cmake
# and what mingw-w64 predefines, with cppcheck's knowledge of the Windows
# API (--library=windows).
win_config="-I include -I src/core -I src/module -I src/win -I loader/include -I loader/src \
    -DTERV_BUILDING -DTERV_TABLE_NAME=\"TERV\" -DTERV_INTERRUPTING_HANDLERS=0 \
    -D_WIN32_WINNT=0x0601 -D_WIN32 -D__MINGW32__ \
    -D__BYTE_ORDER__=1234 -D__ORDER_LITTLE_ENDIAN__=1234 \
    --library=windows"
for platform in win32A:"" win64:"-D_WIN64"; do
    name=${platform%%:*} defines=${platform#*:}
    # shellcheck disable=SC2086
    if cppcheck --quiet --error-exitcode=1 --inline-suppr --enable=warning,style,performance,portability \
        --std=c++20 --language=c++ --platform="$name" --suppress=missingIncludeSystem \
        $win_config $defines src/core src/win loader/src >"$log" 2>&1 &&
        cppcheck --quiet --error-exitcode=1 --enable=warning,style,performance,portability --std=c99 \
            --language=c --platform="$name" --library=windows --suppress=missingIncludeSystem \
            -I loader/include -D_WIN32 $defines loader/tools >>"$log" 2>&1; then
        echo "cppcheck ($name): clean (src/core, src/win, loader/)"
    else
        cat "$log"
        echo "cppcheck ($name): FAIL"
        status=1
    fi
done
exit $status
