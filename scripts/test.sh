#!/bin/sh
# The whole test command. Builds TERV in several ways and runs every check:
#   i386     gcc -m32, the suite (the path of 64-bit words chosen by the
#            processor: SSE2 here, which a test checks), then the suite
#            again in a build with the x87 path forced (build/i386-x87)
#   clang    clang 14, configured only: its compile database feeds clang-tidy
#            (the asan and tsan builds run the suite built by clang)
#   asan     clang 14 with AddressSanitizer + UndefinedBehaviorSanitizer:
#            the suite, then each fuzz target for a bounded time
#   tsan     clang 14 with ThreadSanitizer, the suite
#   default  gcc, the soak test for a minute, then the suite last, whose
#            ctest summary closes the output (the native suite also runs the
#            i386 build's 32-bit client against its 64-bit one on one table)
#   win32, win64  TERV.DLL with the mingw-w64 compilers, its PE shape and
#            its suite under Wine (the 64-bit suite also runs the 32-bit
#            build's client beside its own on one table)
# plus clang-tidy and cppcheck, the core alone with the mingw-w64 compilers
# of both Windows arches (scripts/check-core-portable.sh), and the Debian packages: built with
# dpkg-buildpackage (scripts/package.sh), checked by lintian, each documented
# set unpacked into a scratch root of its own and checked there, the
# autopkgtest included (tests/install/check_packages.sh). Nothing is
# installed into the system. The i386 packages, whose cross compilers
# conflict with gcc-multilib (which the i386 build needs), and the
# library-only ones without ncurses are built and checked in a private
# overlay of / (tests/install/i386_packages_in_overlay.sh, as root), in the
# background of the later stages; without root it says so and is skipped.
# Prints one line per stage; goes on after a
# failed check and exits non-zero if any failed. Tests that cannot run under
# a sanitizer are reported as skipped with their reason.
# Environment: TERV_FUZZ_SECONDS (per target, default 20),
#              TERV_SOAK_SECONDS (default 60).
set -eu
cd "$(dirname "$0")/.."
fuzz_seconds=${TERV_FUZZ_SECONDS:-20}
soak_seconds=${TERV_SOAK_SECONDS:-60}
sh scripts/install-deps.sh build test i386 clang package mingw windows

start=$(date +%s)
stage() { echo "=== [$(($(date +%s) - start)) s] $*"; }
status=0
failed() { echo "=== FAILED: $*"; status=1; }

build() {
    preset=$1
    shift
    stage "build $preset"
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset"
}

build i386 -DBUILD_TESTING=ON
build default -DBUILD_TESTING=ON -DTERV_I386_BUILD_DIR="$PWD/build/i386"
stage "configure clang (the compile database of the static analysis)"
cmake --preset clang >/dev/null
build asan
build tsan

stage "static analysis: clang-tidy and cppcheck on src/ and loader/"
sh scripts/static-analysis.sh build/clang || failed "static analysis"

stage "core portability: src/core with the mingw-w64 compilers"
sh scripts/check-core-portable.sh || failed "core portability"

stage "packages: dpkg-buildpackage, lintian, each set unpacked into a scratch root and checked"
overlay_pid=""
if { sh scripts/package.sh build/packages >/dev/null &&
    sh tests/install/check_packages.sh build/packages build/packages-check \
        "$PWD/build/default/tests/private_shm_run" gcc; }; then
    sh tests/install/i386_packages_in_overlay.sh build/packages build/packages-overlay \
        "$PWD/build/default/tests/private_shm_run" >build/packages-overlay.log 2>&1 &
    overlay_pid=$!
else
    failed "packages"
fi

for preset in i386 asan tsan; do
    stage "tests $preset"
    case $preset in
        asan | tsan)
            ctest --preset "$preset" -L skipped -V 2>/dev/null | sed -n 's/^[0-9]*: \(skipped under .*\)/    \1/p' ;;
    esac
    ctest --preset "$preset" -LE wine || failed "tests $preset"
done

# The i386 suite again, with the other path of the 64-bit words.
stage "build and tests i386 with the x87 path of 64-bit words forced"
{ cmake --preset i386 -B build/i386-x87 -DBUILD_TESTING=ON -DTERV_WIDE_ACCESS=x87 >/dev/null &&
    cmake --build build/i386-x87 >/dev/null &&
    ctest --test-dir build/i386-x87 -LE wine -j 8 --timeout 300 --output-on-failure; } ||
    failed "tests i386 x87"

stage "benchmarks: a smoke run of the anchors, the tight floor and the i386 builds"
{ sh scripts/bench.sh --smoke --kill_rounds=1 \
    --benchmark_filter='^(tight_floor|mutex_|seqlock_|boost_|threads_query_|threads_lmdb_read|(loaded_)?processes_update|loaded_processes_lmdb|kill_)' \
    >build/bench-smoke.txt 2>&1 &&
    sh scripts/bench-i386.sh --smoke >>build/bench-smoke.txt 2>&1; } ||
    { cat build/bench-smoke.txt; failed "benchmark smoke"; }

stage "fuzz under ASan+UBSan, $fuzz_seconds s per target"
sh scripts/run-fuzzers.sh build/asan "$fuzz_seconds" || failed "fuzz"

stage "soak, $soak_seconds s"
build/default/tests/soak_test "$PWD/build/default/lib/libterv.so.1" "$soak_seconds" || failed "soak"

# The Wine prefixes are set up while the DLLs build (about 10 s each, once
# per build directory); each build's server stops after its suite.
windows() {
    wine_dir=/usr/lib/wine
    sh scripts/wine-prefix.sh $wine_dir/wine "$PWD/build/win32/wineprefix" 600 &
    p32=$!
    sh scripts/wine-prefix.sh $wine_dir/wine64 "$PWD/build/win64/wineprefix" 600 &
    p64=$!
    ok=0
    { cmake --preset win32 >/dev/null && cmake --build --preset win32 >/dev/null &&
        cmake --preset win64 -DTERV_WIN32_BUILD_DIR="$PWD/build/win32" >/dev/null &&
        cmake --build --preset win64 >/dev/null; } || ok=1
    wait $p32 || ok=1
    wait $p64 || ok=1
    [ $ok = 0 ] || return 1
    # The two suites side by side: each has a Wine prefix and server of its
    # own, and much of their time is Wine starting processes. Each one's
    # output follows when both are done. Then the loader's Windows form on
    # fixture DLLs (tests/loader, from the native build): it compiles as
    # much as it runs, and beside the suites on two cores it came close to
    # its tests' limit.
    pids=""
    for preset in win32 win64; do
        { ctest --preset $preset; echo "exit $?"; } >"build/$preset/suite.log" 2>&1 &
        pids="$pids $!"
    done
    # shellcheck disable=SC2086
    wait $pids
    for log in build/win32/suite.log build/win64/suite.log; do
        sed '$d' "$log"
        [ "$(tail -n 1 "$log")" = "exit 0" ] || ok=1
    done
    ctest --preset default -L wine || ok=1
    for preset in win32 win64; do
        WINEPREFIX="$PWD/build/$preset/wineprefix" $wine_dir/wineserver -k 2>/dev/null || true
    done
    return $ok
}
stage "windows: TERV.DLL 32-bit and 64-bit, built with mingw-w64, tests under Wine"
windows || failed "windows"

stage "packages of i386 and library-only, in a private overlay (since the packages stage)"
if [ -n "$overlay_pid" ]; then
    code=0
    wait "$overlay_pid" || code=$?
    cat build/packages-overlay.log
    [ "$code" = 0 ] || [ "$code" = 77 ] || failed "packages in an overlay"
fi

stage "tests default (the soak test ran above)"
ctest --preset default -E '^soak$' -LE wine || failed "tests default"
exit $status
