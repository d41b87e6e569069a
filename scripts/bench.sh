#!/bin/sh
# Builds TERV in Release with its benchmarks in a build directory of its own
# (preset bench, build/bench: the other presets' caches stay as they were),
# runs them once and prints the performance table with its ratios; draws
# query throughput against threads into build/bench/bench/scaling.png.
# Then builds the same with the default preset's flags (RelWithDebInfo:
# -O2, in build/bench-o2) and runs its single-threaded queries, so that a
# cost that only -O2 pays shows. A full run writes its figures, with the
# date, commit and load, into docs/performance.md.
# Usage: bench.sh [--smoke] [terv-bench options...]
#   --smoke   run every benchmark as briefly as possible: checks that the
#             program builds and that no row stops with an error; the figures
#             mean nothing (no table, nothing written to docs/)
#   terv-bench options: those of Google Benchmark, and --kill_rounds=N
#             (writers killed per kill row, default 100)
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh build bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target terv-bench
o2=build/bench-o2
cmake -S . -B "$o2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DTERV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$o2" --target terv-bench

out=build/bench/bench
smoke=false
if [ "${1:-}" = --smoke ]; then
    smoke=true
    shift
    set -- --benchmark_min_time=0.001 --benchmark_min_warmup_time=0 "$@"
else
    # Repetitions in random order, so that a burst of noise on a shared
    # machine falls on some repetitions of each row, not on one row.
    set -- --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_min_warmup_time=0.1 "$@"
fi
echo "Running $out/terv-bench (console output in $out/console.txt)" >&2
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
if ! "$out/terv-bench" --benchmark_out="$out/results.json" --benchmark_out_format=json \
    "$@" >"$out/console.txt" 2>&1; then
    cat "$out/console.txt" >&2
    exit 1
fi
# The single-threaded queries and update of the -O2 build (a filter given
# above narrows the main run only).
echo "Running $o2/bench/terv-bench, single-threaded rows (console output in $out/console-o2.txt)" >&2
o2_args=
for a in "$@"; do
    case $a in --benchmark_filter=*) ;; *) o2_args="$o2_args $a" ;; esac
done
# shellcheck disable=SC2086 # the options are words without blanks
if ! "$o2/bench/terv-bench" --benchmark_out="$out/results-o2.json" --benchmark_out_format=json \
    --benchmark_filter='^(floor|tight_floor|atm_query|atm_update)[a-z0-9_]*/' $o2_args \
    >"$out/console-o2.txt" 2>&1; then
    cat "$out/console-o2.txt" >&2
    exit 1
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
status=0
if $smoke; then
    python3 scripts/bench_report.py "$out/results.json" --o2 "$out/results-o2.json" --smoke ||
        status=$?
    echo "Smoke run: every row ran (figures in $out/console.txt)" >&2
    exit $status
fi
python3 scripts/bench_report.py "$out/results.json" --plot "$out/scaling.png" \
    --o2 "$out/results-o2.json" --markdown "$out/anchors.md" >"$out/report.txt" || status=$?
cat "$out/report.txt"
if [ $status = 0 ]; then
    python3 scripts/bench_docs.py docs/performance.md "$out/report.txt" "$out/anchors.md" \
        "$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src include || echo '+changes')" \
        "$load_before" "$load_after"
    echo "Figures written to docs/performance.md" >&2
fi
exit $status
