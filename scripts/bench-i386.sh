#!/bin/sh
# The i386 library with each path of its 64-bit words side by side in one
# run (bench/builds_bench.c): the x87 path forced (what every i386 build did
# before the SSE2 path) and the path chosen by the processor at the first
# call (SSE2 where it has it). Builds them in build/i386-bench-x87 and
# build/i386-bench-auto (preset i386's flags, RelWithDebInfo), runs pinned to one
# core with a table of its own, and prints median ns per call and ratios.
# Usage: bench-i386.sh [--smoke] [CPU]   (CPU: the core to pin to, default 1)
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build i386
smoke=
if [ "${1:-}" = --smoke ]; then
    smoke=--smoke
    shift
fi
cpu=${1:-1}
for wide in x87 auto; do
    cmake --preset i386 -B "build/i386-bench-$wide" -DBUILD_TESTING=OFF -DTERV_BUILD_EXAMPLES=OFF \
        -DTERV_WIDE_ACCESS=$wide >/dev/null
    cmake --build "build/i386-bench-$wide" --target terv >/dev/null
done
# private_shm_run of the default preset's tests gives the run a /dev/shm of
# its own; it is the same for programs of either word size.
cmake --preset default >/dev/null
cmake --build --preset default --target private_shm_run >/dev/null
out=build/i386-bench-auto/terv-builds-bench
gcc -m32 -O2 -std=c99 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -Iinclude \
    bench/builds_bench.c -o "$out" -ldl
taskset -c "$cpu" build/default/tests/private_shm_run "$out" $smoke \
    "$PWD/build/i386-bench-x87/lib/libterv.so.1" "$PWD/build/i386-bench-auto/lib/libterv.so.1"
