#!/bin/sh
# Runs every fuzz target of a build for a bounded time each, all at once,
# from its seeds in fuzz/corpus/<target>, and prints one line per target:
# executions and coverage. Only atm_fuzz calls ATM (on the caller's table);
# the others read buffers and files of their own, so they run side by side. A finding fails the run; the input that caused it is left in
# BUILD_DIR/fuzz/findings/ as a reproducer (run the target on that file).
# New inputs go to BUILD_DIR/fuzz/work/<target>; the checked-in seeds are
# never changed.
# Usage: run-fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET]   (default 20)
set -u
cd "$(dirname "$0")/.."
build=$1 seconds=${2:-20}
findings="$build/fuzz/findings"
mkdir -p "$findings"
# run_target TARGET SEEDS: one target, its verdict in BUILD_DIR/fuzz/TARGET.result.
run_target() {
    target=$1 seeds=$2
    exe="$build/fuzz/$target"
    result="$build/fuzz/$target.result"
    [ -x "$exe" ] || { echo "fuzz $target: FAIL, $exe not built" >"$result"; return 1; }
    work="$build/fuzz/work/$target"
    log="$build/fuzz/$target.log"
    mkdir -p "$work"
    "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=4096 \
        -artifact_prefix="$findings/$target-" "$work" "$seeds" >"$log" 2>&1
    code=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
    cov=$(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
    corp=$(echo "$last" | sed -n 's/.*corp: \([^ ]*\).*/\1/p')
    # Edges instrumented in the target and the libraries it loads.
    edges=$(sed -n 's/^INFO: Loaded .*(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -n 1)
    if [ $code = 0 ]; then
        echo "fuzz $target: ok, ${runs:-?} executions in ${seconds} s, coverage ${cov:-?} of ${edges:-?} edges, ${ft:-?} features, corpus ${corp:-?}" >"$result"
    else
        { echo "fuzz $target: FAIL (exit $code) after ${runs:-?} executions; reproducer: $(ls -t "$findings/$target-"* 2>/dev/null | head -n 1)"
          tail -n 40 "$log"; } >"$result"
        return 1
    fi
}

pids=""
for seeds in fuzz/corpus/*/; do
    run_target "$(basename "$seeds")" "$seeds" &
    pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
for seeds in fuzz/corpus/*/; do cat "$build/fuzz/$(basename "$seeds").result"; done
exit $status
