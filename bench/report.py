#!/usr/bin/env python3
"""Prints the benchmark table from the JSON files that scripts/bench wrote:
for each row the measured path, its floor, the ratio of their medians over
the repetitions (or the measured rate, count or delay), the target and
whether it is met. Rows without a target are context.

  bench/report.py RESULTS_DIR

RESULTS_DIR holds BINARY/REPETITION/NAME.json, one process per file."""
import collections
import json
import os
import statistics
import sys

SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# Ratio rows: (binary, measured, floor, target or None, label). The first
# benchmark is divided by the second; a target is met when the ratio is at
# most it.
RATIOS = [
    ("bench_lookup", "BM_Lookup_Warm/Wal", "BM_Floor_InMemoryLookup", 1.3,
     "warm lookup, SQLite WAL / in-memory floor"),
    ("bench_lookup", "BM_Lookup_Warm/Rollback", "BM_Floor_InMemoryLookup", 4.0,
     "warm lookup, SQLite rollback journal / in-memory floor"),
    ("bench_lookup", "BM_Lookup_Warm/Postgres", "BM_Floor_InMemoryLookup", None,
     "  context: warm lookup, PostgreSQL / in-memory floor"),
    ("bench_lookup", "BM_Lookup_Warm/Wal", "BM_Baseline_UnorderedMap", None,
     "  context: warm lookup, SQLite WAL / earlier baseline (unordered_map)"),
    ("bench_snapshot", "BM_Reference_SnapshotAnswer", "BM_Baseline_UnorderedMap", None,
     "  context: the cache's in-memory work / earlier baseline"),
    ("bench_accessor", "BM_Instance", "BM_Reference_SharedLibraryCall", 1.05,
     "instance() / exported atomic load of another .so"),
    ("bench_accessor", "BM_Instance", "BM_Baseline_AtomicAcquireLoad", None,
     "  context: instance() / the load inlined (earlier baseline)"),
    ("bench_accessor", "BM_Reference_LocalCall", "BM_Baseline_AtomicAcquireLoad", None,
     "  context: the load behind a call in the same binary / inlined"),
    ("bench_accessor_noplt", "BM_Instance", "BM_Reference_SharedLibraryCall", None,
     "  context: the same, host built with -fno-plt"),
]
for n, shown in ((1000, "1,000"), (10000, "10,000"), (100000, "100,000")):
    RATIOS.append(("bench_listing_fakes", f"BM_Listing_Fakes/{n}",
                   f"BM_Floor_BuildWhileReleasing/{n}", 1.5,
                   f"listing on fakes / records built while groups released, N={shown}"))
for n, shown in ((1000, "1,000"), (100000, "100,000")):
    RATIOS.append(("bench_listing_fakes", f"BM_Listing_Fakes/{n}", f"BM_Baseline_BuildRecords/{n}",
                   None, f"  context: listing / records pushed alone (earlier baseline), N={shown}"))
    RATIOS.append(("bench_listing_fakes", f"BM_Reference_ReleaseGroups/{n}",
                   f"BM_Baseline_BuildRecords/{n}", None,
                   f"  context: releasing the groups alone / records alone, N={shown}"))
RATIOS += [
    ("bench_listing_sqlite", "BM_Listing_Sqlite", "BM_Baseline_RawSqlite", 1.2,
     "listing on SQLite, 10,000 services / raw sqlite3"),
    ("bench_bus", "BM_YolMsg", "BM_Baseline_OmniStubWithRecord", 1.0,
     "ts_yolMsg / omniORB stub with the same octets"),
    ("bench_bus", "BM_YolMsg", "BM_Baseline_OmniStub", None,
     "  context: ts_yolMsg / omniORB stub without the record"),
]

# Rate rows: (binary, benchmark, least per second, label).
RATES = [
    ("bench_lookup", "BM_Lookup_Warm/Wal", 1e6, "warm lookups per second, SQLite WAL, one thread"),
    ("bench_lookup", "BM_Lookup_Warm/Rollback", 5e5,
     "warm lookups per second, SQLite rollback journal"),
    ("bench_lookup", "BM_Lookup_Warm/Postgres", 5e5, "warm lookups per second, PostgreSQL"),
    ("bench_lookup", "BM_Floor_InMemoryLookup", None, "  context: in-memory floor per second"),
]

# Rows of calls from T threads at once: (binary, benchmark, baseline, least
# ratio or None, label, counter). Each shows the benchmark's calls per
# second of all threads together (its `counter`) beside the baseline's:
# "xT" is T times the same benchmark's one-thread figure of the same run;
# otherwise another benchmark's figure. A target is met when the ratio is
# at least it.
THREAD_COUNTS = (1, 2, 4, 8)
THREAD_TARGET = 0.8


def threads_text(t):
    return f"{t} thread{'s' if t > 1 else ''}"


SPREAD = []
for binary, name, label in (
        ("bench_lookup_threads", "BM_LookupThreads/Wal", "get_svcinfo_new, SQLite WAL"),
        ("bench_lookup_threads", "BM_LookupThreads/Rollback", "get_svcinfo_new, SQLite rollback"),
        ("bench_lookup_threads", "BM_LookupThreads/Postgres",
         "get_svcinfo_new, PostgreSQL notices")):
    for t in THREAD_COUNTS:
        SPREAD.append((binary, f"{name}/threads:{t}", "xT", THREAD_TARGET if t > 1 else None,
                       f"{label}, {threads_text(t)}: calls/s / {t} x one thread",
                       "calls_per_second"))
for t in THREAD_COUNTS:
    SPREAD.append(("bench_bus_threads", f"BM_YolMsg_Threads/threads:{t}", "xT", None,
                   f"ts_yolMsg, {threads_text(t)} / {t} x one thread", "items_per_second"))
    SPREAD.append(("bench_bus_threads", f"BM_YolMsg_Threads/threads:{t}",
                   f"BM_Baseline_YolMsg_Processes/{t}", 0.8,
                   f"ts_yolMsg, {threads_text(t)} / {t} single-threaded processes",
                   "items_per_second"))
    SPREAD.append(("bench_bus_threads", f"BM_YolMsg_Threads/threads:{t}",
                   f"BM_Baseline_OmniStub_Threads/threads:{t}", 1.0,
                   f"ts_yolMsg, {threads_text(t)} / omniORB client, {threads_text(t)}",
                   "items_per_second"))
for t in THREAD_COUNTS:
    SPREAD.append(("bench_listing_threads", f"BM_Listing_Threads/threads:{t}", "xT", None,
                   f"getSvcTypeInfo, SQLite, 7 services, {threads_text(t)} / {t} x one thread",
                   "items_per_second"))
SPREAD.append(("bench_listing_threads", "BM_Listing_Threads/threads:4",
               "BM_Listing_Threads/threads:1", 2.5,
               "getSvcTypeInfo, SQLite, 7 services, 4 threads / one thread", "items_per_second"))

# Commit-to-seen rows: (binary, benchmark, label, p99 target in us or None).
DELAYS = [
    ("bench_commit", "BM_CommitToSeen/Wal", "commit to seen, SQLite WAL", None),
    ("bench_commit", "BM_CommitToSeen/Rollback", "commit to seen, SQLite rollback journal", None),
    ("bench_commit", "BM_CommitToSeen/Postgres", "commit to seen, PostgreSQL (change notices)",
     None),
    ("bench_commit", "BM_CommitToSeen/PostgresStrict",
     "commit to seen, PostgreSQL, OXIL_SETTINGS_FRESHNESS=strict", None),
    ("bench_commit", "BM_CommitToSeen/WalLarge",
     "commit to seen, one entry, SQLite WAL, 300,000 groups", 5000),
    ("bench_commit", "BM_CommitToSeen/PostgresLarge",
     "commit to seen, one entry, PostgreSQL, 20,000 services", 5000),
]


def plain_name(run_name):
    # Options such as /iterations:1 or /manual_time are not part of a row's name.
    return "/".join(p for p in run_name.split("/")
                    if not p.startswith(("iterations:", "manual_time", "real_time")))


def load(folder):
    """{binary: {name: [benchmark entries, one per repetition]}}"""
    runs = collections.defaultdict(lambda: collections.defaultdict(list))
    for binary in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        for root, _, files in os.walk(os.path.join(folder, binary)):
            for f in files:
                if not f.endswith(".json"):
                    continue
                try:
                    with open(os.path.join(root, f)) as handle:
                        data = json.load(handle)
                except (OSError, ValueError):
                    continue
                for b in data.get("benchmarks", []):
                    if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                        continue
                    runs[binary][plain_name(b["run_name"])].append(b)
    return runs


def median_ns(entries):
    return statistics.median(b["real_time"] * SCALE[b["time_unit"]] for b in entries)


def median_counter(entries, key):
    values = [b[key] for b in entries if key in b]
    return statistics.median(values) if values else None


def time_text(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.4g} {unit}"
    return f"{ns:.4g} ns"


def main(folder):
    runs = load(folder)
    rows = []

    def entries(binary, name):
        return runs.get(binary, {}).get(name, [])

    for binary, measured, floor, target, label in RATIOS:
        a, b = entries(binary, measured), entries(binary, floor)
        shown_target = f"<= {target}" if target is not None else ""
        if not a or not b:
            rows.append((label, "-", "-", "-", shown_target, "not run" if target else ""))
            continue
        ratio = median_ns(a) / median_ns(b)
        verdict = "" if target is None else ("met" if ratio <= target else "MISSED")
        rows.append((label, time_text(median_ns(a)), time_text(median_ns(b)), f"{ratio:.2f}",
                     shown_target, verdict))

    for binary, name, least, label in RATES:
        a = entries(binary, name)
        shown_target = f">= {least:,.0f}" if least else ""
        if not a:
            rows.append((label, "-", "", "-", shown_target, "not run" if least else ""))
            continue
        rate = 1e9 / median_ns(a)
        verdict = "" if least is None else ("met" if rate >= least else "MISSED")
        rows.append((label, time_text(median_ns(a)), "", f"{rate:,.0f}", shown_target, verdict))

    for binary, measured, baseline, least, label, counter in SPREAD:
        threads = int(measured.rsplit("threads:", 1)[1])
        if baseline == "xT":
            baseline, times = measured.rsplit("/", 1)[0] + "/threads:1", threads
        else:
            times = 1
        shown_target = f">= {least}" if least is not None else ""
        rate_a = median_counter(entries(binary, measured), counter)
        rate_b = median_counter(entries(binary, baseline), counter)
        if not rate_a or not rate_b:
            rows.append((label, "-", "-", "-", shown_target, "not run" if least else ""))
            continue
        ratio = rate_a / (times * rate_b)
        verdict = "" if least is None else ("met" if ratio >= least else "MISSED")
        rows.append((label, f"{rate_a:,.0f} /s", f"{times * rate_b:,.0f} /s", f"{ratio:.2f}",
                     shown_target, verdict))

    a = entries("bench_lookup", "BM_Lookup_Warm/Postgres")
    count = median_counter(a, "statements_per_10000") if a else None
    rows.append(("statements sent over 10,000 warm lookups, PostgreSQL", "", "",
                 "-" if count is None else f"{count:,.0f}", "= 0",
                 "not run" if count is None else ("met" if count == 0 else "MISSED")))

    a = entries("bench_memory", "BM_PeakMemory_Sqlite/100000")
    peak = median_counter(a, "peak_bytes") if a else None
    groups = median_counter(a, "group_list_bytes") if a else None
    older = median_counter(a, "records_and_cache_bytes") if a else None
    if peak and groups:
        ratio = peak / groups
        rows.append(("peak memory, listing 100,000 services / their group list",
                     f"{peak / 1e6:.1f} MB", f"{groups / 1e6:.1f} MB", f"{ratio:.2f}", "<= 1.1",
                     "met" if ratio <= 1.1 else "MISSED"))
        if older:
            rows.append(("  context: the same peak / records + SQLite's page cache",
                         f"{peak / 1e6:.1f} MB", f"{older / 1e6:.1f} MB", f"{peak / older:.2f}",
                         "", ""))
    else:
        rows.append(("peak memory, listing 100,000 services / their group list", "-", "-", "-",
                     "<= 1.1", "not run"))

    a = entries("bench_memory", "BM_LookupMemory_Sqlite/20000")
    first = median_counter(a, "first_per_text") if a else None
    peak = median_counter(a, "reload_peak_per_text") if a else None
    if first is None:
        rows.append(("heap after the first lookup / settings text, SQLite, 20,000 services",
                     "-", "", "-", "<= 2", "not run"))
    else:
        rows.append(("heap after the first lookup / settings text, SQLite, 20,000 services",
                     "", "", f"{first:.2f}", "<= 2", "met" if first <= 2 else "MISSED"))
        rows.append(("peak of the lookup after a one-entry commit / settings text", "", "",
                     f"{peak:.2f}", "<= 3", "met" if peak <= 3 else "MISSED"))

    for binary, name, label, most_us in DELAYS:
        a = entries(binary, name)
        p50 = median_counter(a, "p50_us") if a else None
        p99 = median_counter(a, "p99_us") if a else None
        shown_target = f"p99 <= {time_text(most_us * 1e3)}" if most_us else ""
        if p50 is None:
            rows.append((label, "-", "", "", shown_target, "not run"))
            continue
        verdict = "" if most_us is None else ("met" if p99 <= most_us else "MISSED")
        rows.append((label, f"p50 {time_text(p50 * 1e3)}", "", f"p99 {time_text(p99 * 1e3)}",
                     shown_target, verdict))

    header = ("row", "measured", "floor", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    fmt = " | ".join(f"{{:{w}}}" for w in widths)
    print(fmt.format(*header).rstrip())
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(fmt.format(*r).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build-bench/results"))
