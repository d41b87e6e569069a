#!/usr/bin/env python3
"""Turns the JSON of one terv-bench run into the performance table.

Usage: bench_report.py RESULTS.json [--plot SCALING.png] [--o2 RESULTS-O2.json]
                       [--markdown OUT.md] [--smoke]

Prints ns per call of every single-threaded row, the ratios against their
targets, throughput against threads and processes, and TERV beside the
anchors (what a developer would write by hand: a robust pthread mutex, a
seqlock, a Boost.Interprocess mutex, each over the records in POSIX shared
memory). All figures come from the one run in RESULTS.json; with
repetitions, each figure is the best one, and each rate of many processes
the median one (such rows are noisy both ways: a burst of load elsewhere
slows one repetition, and a crew that happens to stay on one core runs
another fast). With --plot, draws query throughput against threads with
gnuplot; with --o2, adds the queries of a run built with the default
build's flags (-O2); with --markdown, writes the anchors' table there too.
With --smoke, only checks that no row stopped with an error.
"""

import json
import subprocess
import sys
import tempfile


def errors(path):
    """The rows of the run that stopped with an error, with their messages."""
    with open(path) as f:
        data = json.load(f)
    return [f"{b['name']}: {b.get('error_message', '')}" for b in data["benchmarks"]
            if b.get("error_occurred")]


def load(path):
    """Context and, per benchmark, the list of its repetitions."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration" and "error_occurred" not in b:
            runs.setdefault(b.get("run_name", b["name"]), []).append(b)
    return data["context"], runs


# Noise on a shared machine only ever adds time, so each figure is the best of
# its repetitions: the least time per call, the highest rate.
def ns_per_call(reps):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    return min(r["real_time"] * scale[r.get("time_unit", "ns")] for r in reps)


def rate(reps, counter="items_per_second"):
    values = [r[counter] for r in reps or [] if counter in r]
    return max(values) if values else None


def median_rate(reps, counter):
    values = sorted(r[counter] for r in reps or [] if counter in r)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def fmt(x, digits=1):
    return "-" if x is None else f"{x:.{digits}f}"


def mega(x):
    return None if x is None else x / 1e6


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    plot = argv[argv.index("--plot") + 1] if "--plot" in argv else None
    if "--smoke" in argv:
        # A smoke run (maybe of some rows only) fails on a row that stopped
        # with an error; its figures mean nothing, and missing ones are
        # expected.
        bad = errors(argv[1]) + (errors(argv[argv.index("--o2") + 1]) if "--o2" in argv else [])
        for line in bad:
            print(f"error: {line}", file=sys.stderr)
        return 1 if bad else 0
    context, runs = load(argv[1])
    cores = int(context.get("usable_cores", context.get("num_cpus", 1)))

    def single(name):
        reps = runs.get(name + "/real_time")
        return ns_per_call(reps) if reps else None

    rows = [
        ("floor", "in-process lookup, PIN byte by byte, + 64-byte copy (fn pointer)"),
        ("tight_floor", "the same, the 6 PIN bytes compared at once (tight floor)"),
        ("atm_query", "ATM_QUERY"),
        ("atm_update", "ATM_UPDATE"),
        ("mutex_query", "robust pthread mutex over the records in POSIX shm: query"),
        ("mutex_update", "robust pthread mutex: update"),
        ("seqlock_query", "seqlock over the records in POSIX shm: query"),
        ("seqlock_update", "seqlock: update (spin lock between writers)"),
        ("boost_query", "Boost.Interprocess mutex over the records in POSIX shm: query"),
        ("boost_update", "Boost.Interprocess mutex: update"),
        ("lmdb_read", "LMDB point read (read txn renewed / reset)"),
        ("lmdb_write", "LMDB write txn (MDB_NOSYNC | MDB_WRITEMAP)"),
        ("sqlite_select", "SQLite select (WAL, synchronous=OFF, prepared)"),
        ("sqlite_update", "SQLite update (WAL, synchronous=OFF, prepared)"),
    ]
    ns = {key: single(key) for key, _ in rows}
    reps = max(len(r) for r in runs.values())
    print(f"One thread, ns per call ({cores} usable cores; best of {reps} repetitions)")
    print(f"  {'row':<15} {'ns/call':>9}  what")
    for key, what in rows:
        print(f"  {key:<15} {fmt(ns[key]):>9}  {what}")

    # (suffix, what, target against the floor, target against the tight floor)
    patterns = [
        ("", "record reused as is, nothing written", 1.3, 1.6),
        ("_strcpy", "PIN just written with strcpy", 1.5, 2.0),
        ("_memset_strcpy", "memset of the record, then strcpy of the PIN", 1.5, 2.0),
        ("_memcpy6", "PIN just written with a 6-byte memcpy", 1.5, 2.0),
        ("_memset_memcpy6", "memset, then a 6-byte memcpy", 1.5, 2.0),
    ]
    print("\nQueries as callers fill in the record right before (ns per call)")
    print(f"  {'floor':>7} {'tight':>7} {'query':>7} {'/floor':>6} {'target':>7}"
          f" {'/tight':>6} {'target':>7}  how the caller filled the record")
    pattern_ns = []
    for suffix, what, target, tight_target in patterns:
        f, tf = single("floor" + suffix), single("tight_floor" + suffix)
        q = single("atm_query" + suffix)
        pattern_ns.append((what, f, tf, q, target, tight_target))
        print(f"  {fmt(f):>7} {fmt(tf, 2):>7} {fmt(q):>7} {fmt(q / f if f and q else None, 2):>6}"
              f" {'<= ' + str(target):>7} {fmt(q / tf if tf and q else None, 2):>6}"
              f" {'<= ' + str(tight_target):>7}  {what}")

    refused = sorted((int(n.split("/")[1]), min(r["ns_per_call"] for r in reps))
                     for n, reps in runs.items() if n.startswith("atm_refused/"))
    if refused:
        print("\nRefused calls (no table can be had), ns per call in each thread")
        for t, v in refused:
            print(f"  {t:>3} thread{'s' if t > 1 else ' '} {fmt(v):>9}")

    counts = sorted({int(reps[0]["threads"]) for n, reps in runs.items()
                     if n.startswith("threads_query/")})

    def thread_rate(prefix, t):
        return rate(runs.get(f"{prefix}/real_time/threads:{t}"))

    def crew(prefix, n, counter):
        return rate(runs.get(f"{prefix}/{n}/manual_time"), counter)

    query_1 = thread_rate("threads_query", 1)
    print()
    print("Threads of one process, all on one entry (M calls/s, summed over threads)")
    print(f"  {'T':>3} {'floor':>9} {'query':>9} {'x 1 thread':>10} {'target':>7}"
          f"   {'with 1 more thread updating:':<28} {'queries':>8} {'updates':>8}")
    for t in counts:
        q = thread_rate("threads_query", t)
        speedup = q / query_1 if q and query_1 else None
        target = f">= {0.7 * t:.1f}" if t > 1 else ""
        print(f"  {t:>3} {fmt(mega(thread_rate('threads_floor', t))):>9} {fmt(mega(q)):>9}"
              f" {fmt(speedup, 2):>10} {target:>7}   {'':<28}"
              f" {fmt(mega(crew('threads_query_with_updater', t, 'queries_per_s'))):>8}"
              f" {fmt(mega(crew('threads_query_with_updater', t, 'updates_per_s'))):>8}")

    def worst(prefix, n, counter):
        values = [r[counter] for r in runs.get(f"{prefix}/{n}/manual_time") or [] if counter in r]
        return min(values) if values else None

    update_1 = crew("processes_update", 1, "updates_per_s")
    print()
    print("Processes at once, all on one entry (M calls/s summed over processes;"
          " ns = aggregate ns per call;")
    print("  slowest = the slowest updater's rate / the mean updater's, worst repetition)")
    print(f"  {'P':>3} {'query':>8} {'ns':>6} {'update':>8} {'ns':>7} {'x P=1':>6} {'slowest':>7}"
          f" {'LMDB wr':>8} {'x LMDB':>6}   {'with 1 more updating:':<21} {'queries':>8} {'updates':>8}")
    for p in counts:
        q = crew("processes_query", p, "queries_per_s")
        u = crew("processes_update", p, "updates_per_s")
        lm = crew("processes_lmdb_write", p, "updates_per_s")
        print(f"  {p:>3} {fmt(mega(q)):>8} {fmt(1e9 / q if q else None, 2):>6}"
              f" {fmt(mega(u), 2):>8} {fmt(1e9 / u if u else None, 1):>7}"
              f" {fmt(u / update_1 if u and update_1 else None, 2):>6}"
              f" {fmt(worst('processes_update', p, 'slowest_share'), 2):>7}"
              f" {fmt(mega(lm), 2):>8} {fmt(u / lm if u and lm else None, 1):>6}   {'':<21}"
              f" {fmt(mega(crew('processes_query_with_updater', p, 'queries_per_s'))):>8}"
              f" {fmt(mega(crew('processes_query_with_updater', p, 'updates_per_s'))):>8}")

    print()
    print("Ratios (one run)")
    failed = False  # only a missing figure fails the report; a missed target is printed

    def ratio(label, num, den, op, target):
        nonlocal failed
        value = num / den if num and den else None
        if op is None:
            verdict = "reference"
            goal = ""
        elif value is None:
            verdict, goal = "missing", f"{op} {target}"
            failed = True
        else:
            ok = value <= target if op == "<=" else value >= target
            verdict = "pass" if ok else "FAIL"
            goal = f"{op} {target:g}"
        print(f"  {label:<40} {fmt(value, 2):>7}  {goal:<8} {verdict}")

    for what, f, tf, q, target, tight_target in pattern_ns:
        ratio(f"query / floor, {what.split(',')[0]}"[:40], q, f, "<=", target)
        ratio(f"query / tight floor, {what.split(',')[0]}"[:40], q, tf, "<=", tight_target)
    anchor_ratios(ratio, runs, cores)
    ratio("LMDB read / query", ns["lmdb_read"], ns["atm_query"], ">=", 3)
    ratio("LMDB write txn / update", ns["lmdb_write"], ns["atm_update"], ">=", 5)
    for t in counts:
        if 1 < t <= min(8, cores):
            ratio(f"query throughput {t} threads / 1 thread", thread_rate("threads_query", t),
                  query_1, ">=", round(0.7 * t, 2))
    for t in counts:
        if t < cores or cores == 1:
            ratio(f"queries, {t} thread{'s' if t > 1 else ''} + 1 updating / alone",
                  crew("threads_query_with_updater", t, "queries_per_s"),
                  thread_rate("threads_query", t), ">=", 0.5)
    for p in counts:
        if p < cores or cores == 1:
            ratio(f"queries, {p} process{'es' if p > 1 else ''} + 1 updating / alone",
                  crew("processes_query_with_updater", p, "queries_per_s"),
                  crew("processes_query", p, "queries_per_s"), ">=", 0.5)
    for p in counts:
        if p > 1:
            ratio(f"updates, {p} processes / 1 process", crew("processes_update", p, "updates_per_s"),
                  update_1, ">=", 0.2)
    for p in counts:
        if p > 1:
            ratio(f"slowest / mean updater, {p} processes",
                  worst("processes_update", p, "slowest_share"), 1.0, ">=", 0.25)
    for p in counts:
        ratio(f"updates / LMDB writes, {p} process{'es' if p > 1 else ''}",
              crew("processes_update", p, "updates_per_s"),
              crew("processes_lmdb_write", p, "updates_per_s"), ">=", 5)
    ratio("SQLite select / query", ns["sqlite_select"], ns["atm_query"], None, None)
    ratio("SQLite update / update", ns["sqlite_update"], ns["atm_update"], None, None)

    anchor_table(runs, cores, argv[argv.index("--markdown") + 1] if "--markdown" in argv else None)
    if "--o2" in argv:
        failed |= o2_queries(argv[argv.index("--o2") + 1], ns_per_call, fmt)

    if plot and any(thread_rate("threads_query", t) or crew("processes_query", t, "queries_per_s")
                    for t in counts):
        draw(plot, counts, runs, thread_rate, crew, query_1)
        print(f"\nPlot of query throughput against threads: {plot}")
    elif plot:
        print("\nNo plot: this run has no query throughput rows.")
    return 1 if failed else 0


# TERV and the anchors: the rows of their crews of writers.
SYSTEMS = [("terv", "TERV", "processes_update"),
           ("mutex", "robust pthread mutex in shm", "processes_update_mutex"),
           ("seqlock", "seqlock", "processes_update_seqlock"),
           ("boost", "Boost.Interprocess mutex", "processes_update_boost"),
           ("lmdb", "LMDB (NOSYNC, WRITEMAP)", "processes_lmdb_write")]


def writer_counts(runs):
    return sorted({int(n.split("/")[1]) for n in runs if n.startswith("processes_update/")})


def writers(runs, prefix, p, counter="updates_per_s"):
    return median_rate(runs.get(f"{prefix}/{p}/manual_time"), counter)


def fairness(runs, prefix, p):
    values = [r["slowest_share"] for r in runs.get(f"{prefix}/{p}/manual_time") or []
              if "slowest_share" in r]
    return min(values) if values else None


def kill_text(runs, key):
    reps = runs.get(f"kill_{key}/iterations:{kill_iterations(runs, key)}/manual_time")
    if not reps:
        return "-"
    r = reps[0]
    kills = int(r["kills"])
    if r["reader_answered"] == 0:
        reader = "readers get no answer"
    elif r["whole"] == 1:
        reader = f"whole {kills}/{kills}"
    else:
        reader = f"record torn in {round((1 - r['whole']) * kills)}/{kills}"
    if r["writer_in"] == 1:
        writer = f"next writer in {r['writer_max_ms']:.2f} ms at most"
    else:
        writer = "next writer never gets in"
    inside = f" ({round(r['inside'] * kills)} inside the lock)" if "inside" in r else ""
    return f"{reader}; {writer}{inside}"


def kill_iterations(runs, key):
    for n in runs:
        if n.startswith(f"kill_{key}/iterations:"):
            return n.split(":")[1].split("/")[0]
    return "0"


def anchor_table(runs, cores, markdown):
    ps = writer_counts(runs)
    if not ps:
        return
    single = lambda name: ns_per_call(runs[name + "/real_time"]) if name + "/real_time" in runs else None
    def reads(key):
        prefix = "threads_query" if key == "terv" else (
            "threads_lmdb_read" if key == "lmdb" else f"threads_query_{key}")
        one = rate(runs.get(f"{prefix}/real_time/threads:1"))
        eight = rate(runs.get(f"{prefix}/real_time/threads:8"))
        return eight / one if one and eight else None
    names = {"terv": ("atm_query", "atm_update"), "lmdb": ("lmdb_read", "lmdb_write")}
    head = (["system", "query ns", "update ns", "8-thread reads / 1"]
            + [f"P={p}" for p in ps] + [f"slowest/mean P={cores}"]
            + [f"loaded P={p}" for p in ps] + [f"loaded slowest/mean P={cores}",
                                               "a writer killed inside its lock"])
    lines = []
    for key, label, prefix in SYSTEMS:
        q, u = names.get(key, (f"{key}_query", f"{key}_update"))
        row = [label, fmt(single(q)), fmt(single(u)), fmt(reads(key), 2)]
        row += [fmt(mega(writers(runs, prefix, p)), 1) for p in ps]
        row += [fmt(fairness(runs, prefix, cores), 2)]
        row += [fmt(mega(writers(runs, "loaded_" + prefix, p)), 1) for p in ps]
        row += [fmt(fairness(runs, "loaded_" + prefix, cores), 2), kill_text(runs, key)]
        lines.append(row)
    print()
    print("TERV beside the anchors (updates: M/s summed over P processes, median of the"
          " repetitions; loaded: beside one busy process per core; slowest/mean: worst repetition)")
    table = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    table += ["| " + " | ".join(r) + " |" for r in lines]
    for line in table:
        print("  " + line)
    if markdown:
        with open(markdown, "w") as f:
            f.write("\n".join(table) + "\n")


def anchor_ratios(ratio, runs, cores):
    for loaded in ("", "loaded_"):
        for p in writer_counts(runs):
            best = max((writers(runs, loaded + prefix, p) or 0) for key, _, prefix in SYSTEMS
                       if key != "terv")
            ratio(f"{'loaded ' if loaded else ''}updates P={p} / best anchor"[:40],
                  writers(runs, loaded + "processes_update", p), best, ">=", 1.0)
            if p > 1:
                ratio(f"{'loaded ' if loaded else ''}slowest / mean updater, P={p}"[:40],
                      fairness(runs, loaded + "processes_update", p), 1.0, ">=", 0.25)


def o2_queries(path, ns_per_call, fmt):
    """The queries of the run built with the default build's flags."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration" and "error_occurred" not in b:
            runs.setdefault(b.get("run_name", b["name"]), []).append(b)
    get = lambda n: ns_per_call(runs[n + "/real_time"]) if n + "/real_time" in runs else None
    print()
    print("Built with the default build's flags (RelWithDebInfo, -O2): ns per call")
    print(f"  {'floor':>7} {'tight':>7} {'query':>7} {'/floor':>6} {'target':>7} {'/tight':>6}  pattern")
    missing = False
    for suffix in ("", "_strcpy", "_memset_strcpy", "_memcpy6", "_memset_memcpy6"):
        f, tf, q = get("floor" + suffix), get("tight_floor" + suffix), get("atm_query" + suffix)
        missing |= not (f and q)
        target = "<= 1.3" if suffix == "" else ""
        verdict = ""
        if suffix == "" and f and q:
            verdict = "pass" if q / f <= 1.3 else "FAIL"
        print(f"  {fmt(f):>7} {fmt(tf, 2):>7} {fmt(q):>7} {fmt(q / f if f and q else None, 2):>6}"
              f" {target:>7} {fmt(q / tf if tf and q else None, 2):>6}  {suffix[1:] or 'reused'} {verdict}")
    u = get("atm_update")
    print(f"  update {fmt(u)} ns")
    return missing


def draw(path, counts, runs, thread_rate, crew, query_1):
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as f:
        for t in counts:
            cols = [thread_rate("threads_query", t), crew("processes_query", t, "queries_per_s"),
                    query_1 * t if query_1 else None, query_1 * 0.7 * t if query_1 else None]
            f.write(f"{t} " + " ".join("NaN" if c is None else f"{c / 1e6:.3f}" for c in cols)
                    + "\n")
        data = f.name
    script = f"""
set terminal pngcairo size 800,520
set output '{path}'
set title 'ATM\\_QUERY throughput on one entry'
set xlabel 'threads or processes'
set ylabel 'million queries per second'
set key top left
set grid
set xtics ({", ".join(str(t) for t in counts)})
plot '{data}' using 1:2 with linespoints lw 2 title 'threads of one process', \\
     '{data}' using 1:3 with linespoints lw 2 title 'processes', \\
     '{data}' using 1:4 with lines dt 2 title 'T x one thread', \\
     '{data}' using 1:5 with lines dt 3 title '0.7 T x one thread (target)'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
