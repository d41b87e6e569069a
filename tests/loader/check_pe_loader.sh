#!/bin/sh
# The loader's PE form (loader/src/pe_*.cpp with the portable lookup), built
# with mingw-w64 for both Windows arches and run under Wine:
#   - pe_loader_check.exe against small fixture DLLs built from the fixtures'
#     module definition files (by name and by ordinal to one address, the
#     export listing, the failures and their messages);
#   - terv-exports.exe against a DLL linked from src/TERV.def (or the real
#     TERV.DLL of a Windows build, when given) and the fixtures.
# Usage: check_pe_loader.sh [--prefix-only | --arch ARCH] SOURCE_DIR WORK_DIR [TERV.DLL-of-i686 TERV.DLL-of-x86_64]
# With --prefix-only it makes WORK_DIR's Wine prefix (the slow first part)
# and stops; without, it makes the prefix if it is missing and checks both
# arches, or with --arch (i686 or x86_64) that one alone.
# Exits 77 (skipped) when the mingw-w64 compilers or Wine are missing.
set -u
prefix_only=0 arches="i686 x86_64"
case "${1:-}" in
    --prefix-only) prefix_only=1; shift ;;
    --arch) arches=$2; shift 2 ;;
esac
src=$1 work=$2
terv_i686=${3:-} terv_x86_64=${4:-}

for tool in i686-w64-mingw32-gcc-posix i686-w64-mingw32-g++-posix \
            x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix; do
    command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
for f in /usr/lib/wine/wine /usr/lib/wine/wine64 /usr/lib/wine/wineserver; do
    [ -x "$f" ] || { echo "skipped: no $f"; exit 77; }
done

mkdir -p "$work" || exit 1
WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# The prefix is made once, before anything else runs in it; a half-made one
# (an interrupted first run) is made again. The server's own output goes to
# /dev/null, so that no test waits on a server holding its stderr.
if [ ! -f "$WINEPREFIX/.made" ]; then
    rm -rf "$WINEPREFIX"
    /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
    /usr/lib/wine/wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "FAIL: no Wine prefix made in $WINEPREFIX"; exit 1; }
    : >"$WINEPREFIX/.made"
fi
[ $prefix_only = 0 ] || { echo "Wine prefix: $WINEPREFIX"; exit 0; }
/usr/lib/wine/wineserver -p5 </dev/null >/dev/null 2>&1

warnings="-Wall -Wextra -Wconversion -Wshadow -Werror"
fail=0

# drop_export_directory DLL: GNU ld gives every DLL an export directory,
# empty if need be; clears the optional header's entry for it, as a DLL of
# another linker without exports has it.
drop_export_directory() {
    nt=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    magic=$(od -An -tx2 -j$((nt + 24)) -N2 "$1" | tr -d ' ')
    case $magic in
        010b) entries=$((nt + 24 + 96)) ;;   # PE32
        020b) entries=$((nt + 24 + 112)) ;;  # PE32+
        *) echo "FAIL: $1 has optional header magic '$magic'"; return 1 ;;
    esac
    dd if=/dev/zero of="$1" bs=1 seek=$entries count=8 conv=notrunc 2>/dev/null
}

# build ARCH: everything of one arch into $work/ARCH, one directory, so that
# the loader finds the DLLs beside itself.
build() {
    arch=$1 out="$work/$1"
    cc="$arch-w64-mingw32-gcc-posix" cxx="$arch-w64-mingw32-g++-posix"
    mkdir -p "$out" && rm -f "$out"/*.DLL "$out"/*.dll "$out"/*.exe || return 1
    for f in load_error module_lookup pe_export_directory pe_module; do
        $cxx -std=c++20 -O2 $warnings -fno-exceptions -fno-rtti -fno-threadsafe-statics \
            -DTERV_LOADER_BUILDING_DLL -I"$src/loader/include" -I"$src/loader/src" \
            -c "$src/loader/src/$f.cpp" -o "$out/$f.o" || return 1
    done
    # Linked as C, the C runtime's libgcc in: imports KERNEL32 and msvcrt.
    $cc -shared -o "$out/tervloader.dll" "$out"/*.o -Wl,--out-implib,"$out/libtervloader.a" \
        -static-libgcc -Wl,-Bstatic -lpthread || return 1
    # Module DLLs as the module is linked: the .def itself to the linker, no
    # entry point, its VERSION as the image version on both arches.
    module() {  # module NAME DEF SOURCE [LINK-OPTION]
        $cc -O2 $warnings -shared -nostdlib -nostartfiles -Wl,-e,0 \
            -Wl,--major-image-version,1 -Wl,--minor-image-version,0 \
            -o "$out/$1.DLL" "$3" ${2:+"$2"} ${4:-} -lkernel32 || return 1
    }
    fx="$src/tests/loader/fixtures"
    module SAMPLE "$fx/SAMPLE.def" "$fx/sample.c" &&
    module MISMATCH "$fx/OTHER.def" "$fx/sample.c" &&
    module FORWARDS "$fx/FORWARDS.def" "$fx/sample.c" &&
    module NOEXPORTS "" "$fx/noexports.c" -Wl,--exclude-all-symbols &&
        drop_export_directory "$out/NOEXPORTS.DLL" || return 1
    eval "given=\${terv_$arch}"
    if [ -n "$given" ]; then
        cp "$given" "$out/TERV.DLL" || return 1
    else
        module TERV "$src/src/TERV.def" "$fx/atm_stand_in.c" || return 1
    fi
    $cc -std=c99 -O2 $warnings -Wpedantic -I"$src/loader/include" \
        -o "$out/pe_loader_check.exe" "$src/tests/loader/pe_loader_check.c" \
        "$out/libtervloader.a" || return 1
    $cc -std=c99 -O2 $warnings -Wpedantic -I"$src/loader/include" -DTERV_VERSION='"pe-loader-check"' \
        -o "$out/terv-exports.exe" "$src/loader/tools/terv_exports.c" "$out/libtervloader.a"
}

# run ARCH PROGRAM ARGS...: under the Wine of that arch, in its directory;
# stdout without the console's carriage returns.
run() {
    wine=/usr/lib/wine/wine
    [ "$1" = x86_64 ] && wine=/usr/lib/wine/wine64
    dir="$work/$1"
    shift
    (cd "$dir" && "$wine" "$@" </dev/null >"$dir/stdout.txt" 2>"$dir/stderr.txt")
    code=$?
    tr -d '\r' <"$dir/stdout.txt"
    return $code
}

# expect ARCH EXIT STDOUT STDERR-PART -- ARGS of terv-exports
expect() {
    arch=$1 code=$2 want_out=$3 want_err=$4
    shift 5
    got_out=$(run "$arch" ./terv-exports.exe "$@"; echo "exit $?")
    got_code=${got_out##*exit }
    got_out=${got_out%exit *}
    got_out=${got_out%
}
    [ "$got_code" = "$code" ] || { echo "FAIL ($arch): terv-exports $*: exit $got_code, want $code"; fail=1; }
    [ "$got_out" = "$want_out" ] || { echo "FAIL ($arch): terv-exports $*: printed '$got_out'"; fail=1; }
    if [ -n "$want_err" ]; then
        grep -q -F "$want_err" "$work/$arch/stderr.txt" ||
            { printf "FAIL (%s): terv-exports %s: said '%s'\n" "$arch" "$*" "$(cat "$work/$arch/stderr.txt")"; fail=1; }
    fi
}

for arch in $arches; do
    if ! build "$arch"; then
        echo "FAIL ($arch): build"
        fail=1
        continue
    fi
    out=$(run "$arch" ./pe_loader_check.exe)
    code=$?
    printf '%s: %s\n' "$arch" "$out"
    [ "$code" = 0 ] || { echo "FAIL ($arch): pe_loader_check.exe exit $code"; fail=1; }
    # Ordinal order: the order of the PE export directory.
    expect "$arch" 0 "ATM @1" "" -- TERV
    expect "$arch" 0 "ATM @1" "" -- --major 1 terv
    expect "$arch" 0 "FIRST @3
SECOND @7" "" -- --major 1 SAMPLE
    expect "$arch" 1 "" "terv-exports: module NOSUCH not found" -- NOSUCH
    expect "$arch" 1 "" "carries no export table" -- NOEXPORTS
    # The largest table there is: every ordinal 1..65535 named, all one entry.
    if [ "$arch" = x86_64 ]; then
        awk 'BEGIN { print "LIBRARY FULL"; print "EXPORTS";
                     for (i = 1; i <= 65535; ++i) printf "F%d = base @%d\n", i, i }' >"$work/FULL.def"
        printf 'int base(void) { return 1; }\n' >"$work/full.c"
        if x86_64-w64-mingw32-gcc-posix -O2 $warnings -shared -nostdlib -nostartfiles -Wl,-e,0 \
            -o "$work/$arch/FULL.DLL" "$work/full.c" "$work/FULL.def" -lkernel32; then
            listed=$(run "$arch" ./terv-exports.exe FULL)
            [ "$(printf '%s\n' "$listed" | wc -l)" = 65535 ] &&
                [ "$(printf '%s\n' "$listed" | sed -n '1p;$p' | tr '\n' ' ')" = "F1 @1 F65535 @65535 " ] ||
                { echo "FAIL ($arch): terv-exports FULL listed $(printf '%s\n' "$listed" | wc -l) exports"; fail=1; }
        else
            echo "FAIL ($arch): FULL.DLL does not link"; fail=1
        fi
    fi
done

[ $fail = 0 ] && echo "pe loader under Wine: ok"
exit $fail
