#!/bin/sh
# Builds TERV in Release with its benchmarks in a build directory of its own
# (preset bench, build/bench: the other presets' caches stay as they were),
# runs them once and prints the performance table with its ratios; draws
# query throughput against threads into build/bench/bench/scaling.png.
# Usage: bench.sh [--smoke] [terv-bench options...]
#   --smoke   run every benchmark as briefly as possible: checks that the
#             program builds and runs, the figures mean nothing
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target terv-bench

out=build/bench/bench
if [ "${1:-}" = --smoke ]; then
    shift
    set -- --benchmark_min_time=0.001 --benchmark_min_warmup_time=0 "$@"
else
    # Repetitions in random order, each row reported by its best one, so
    # that a burst of noise on a shared machine changes no ratio.
    set -- --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_min_warmup_time=0.1 "$@"
fi
echo "Running $out/terv-bench (console output in $out/console.txt)" >&2
if ! "$out/terv-bench" --benchmark_out="$out/results.json" --benchmark_out_format=json \
    "$@" >"$out/console.txt" 2>&1; then
    cat "$out/console.txt" >&2
    exit 1
fi
python3 scripts/bench_report.py "$out/results.json" --plot "$out/scaling.png"
