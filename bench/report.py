#!/usr/bin/env python3
"""Prints the benchmark table: each measured path beside its baseline from
the same process run, the ratio of their medians, the target and whether it
is met. Reads the JSON files that scripts/bench wrote (one per binary)."""
import json
import sys

# (binary, measured, baseline, target ratio or None for a context row, label)
PAIRS = [
    ("bench_accessor", "BM_Instance", "BM_Baseline_AtomicAcquireLoad", 1.1,
     "YolConfig::instance(), accessor existing"),
    ("bench_accessor", "BM_Reference_LocalCall", "BM_Baseline_AtomicAcquireLoad", None,
     "  context: same load behind a call not inlined"),
    ("bench_accessor", "BM_Reference_SharedLibraryCall", "BM_Baseline_AtomicAcquireLoad", None,
     "  context: same load in a function of another .so"),
    ("bench_accessor", "BM_Instance", "BM_Reference_SharedLibraryCall", None,
     "  context: instance() / that .so function"),
    ("bench_accessor_noplt", "BM_Instance", "BM_Baseline_AtomicAcquireLoad", None,
     "  context: instance(), host built with -fno-plt"),
    ("bench_listing_fakes", "BM_Listing_Fakes/1000", "BM_Baseline_BuildRecords/1000", 2.0,
     "listing on fakes, N=1,000"),
    ("bench_listing_fakes", "BM_Listing_Fakes/10000", "BM_Baseline_BuildRecords/10000", 2.0,
     "listing on fakes, N=10,000"),
    ("bench_listing_fakes", "BM_Listing_Fakes/100000", "BM_Baseline_BuildRecords/100000", 2.0,
     "listing on fakes, N=100,000"),
    ("bench_listing_fakes", "BM_Reference_ReleaseGroups/1000", "BM_Baseline_BuildRecords/1000",
     None, "  context: releasing the groups alone, N=1,000"),
    ("bench_listing_fakes", "BM_Reference_ReleaseGroups/100000",
     "BM_Baseline_BuildRecords/100000", None, "  context: releasing the groups alone, N=100,000"),
    ("bench_listing_fakes", "BM_Reference_BuildWhileReleasing/1000",
     "BM_Baseline_BuildRecords/1000", None, "  context: records built, groups released, N=1,000"),
    ("bench_listing_fakes", "BM_Reference_BuildWhileReleasing/10000",
     "BM_Baseline_BuildRecords/10000", None, "  context: records built, groups released, N=10,000"),
    ("bench_listing_fakes", "BM_Reference_BuildWhileReleasing/100000",
     "BM_Baseline_BuildRecords/100000", None,
     "  context: records built, groups released, N=100,000"),
    ("bench_listing_sqlite", "BM_Listing_Sqlite", "BM_Baseline_RawSqlite", 1.3,
     "listing on SQLite, 10,000 services"),
    ("bench_lookup", "BM_Lookup_Warm", "BM_Baseline_UnorderedMap", 3.0,
     "get_svcinfo_new, warm cache"),
    ("bench_snapshot", "BM_Reference_SnapshotAnswer", "BM_Baseline_UnorderedMap", None,
     "  context: the lookup's work in memory, no checks"),
    ("bench_bus", "BM_YolMsg", "BM_Baseline_OmniStub", 1.2,
     "ts_yolMsg to yolbus-listen, per message"),
]


SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def nanoseconds(b):
    return b["real_time"] * SCALE[b["time_unit"]]


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            # Options such as /iterations:1 or /manual_time are not part of
            # the pair's name.
            name = "/".join(p for p in b["run_name"].split("/")
                            if not p.startswith(("iterations:", "manual_time", "real_time")))
            out[name] = b
    return out


def main(folder):
    rows = []
    loaded = {}
    for binary, measured, baseline, target, label in PAIRS:
        if binary not in loaded:
            try:
                loaded[binary] = medians(f"{folder}/{binary}.json")
            except (OSError, ValueError):
                loaded[binary] = None
        m = loaded[binary]
        if not m or measured not in m or baseline not in m:
            rows.append((label, "-", "-", "-", f"<= {target}" if target else "", "not run"))
            continue
        a, b = m[measured], m[baseline]
        ratio = nanoseconds(a) / nanoseconds(b)
        unit = a["time_unit"]
        if target is None:
            verdict, shown = "", ""
        else:
            verdict, shown = ("met" if ratio <= target else "MISSED"), f"<= {target}"
        rows.append((label, f"{a['real_time']:.4g} {unit}", f"{b['real_time']:.4g} {b['time_unit']}",
                     f"{ratio:.2f}", shown, verdict))
    # Extra checks that are not plain ratios.
    for binary in ("bench_memory",):
        try:
            loaded[binary] = medians(f"{folder}/{binary}.json")
        except (OSError, ValueError):
            loaded[binary] = None
    m = loaded.get("bench_listing_fakes")
    if m and "BM_Listing_Fakes/1000" in m and "BM_Listing_Fakes/100000" in m:
        small = nanoseconds(m["BM_Listing_Fakes/1000"]) / 1000
        large = nanoseconds(m["BM_Listing_Fakes/100000"]) / 100000
        growth = large / small
        rows.append(("listing on fakes, time per record N=100,000 / N=1,000", "", "",
                     f"{growth:.2f}", "<= 1.5", "met" if growth <= 1.5 else "MISSED"))
    m = loaded.get("bench_lookup")
    if m and "BM_Lookup_Warm" in m:
        rate = m["BM_Lookup_Warm"].get("items_per_second", 0)
        rows.append(("get_svcinfo_new lookups per second, one core", "", "", f"{rate:,.0f}",
                     ">= 1,000,000", "met" if rate >= 1e6 else "MISSED"))
    m = loaded.get("bench_snapshot")
    if m and "BM_Reference_SnapshotAnswer" in m:
        rate = m["BM_Reference_SnapshotAnswer"].get("items_per_second", 0)
        rows.append(("  context: lookups per second in memory, no checks", "", "", f"{rate:,.0f}",
                     "", ""))
    m = loaded.get("bench_memory")
    if m and "BM_PeakMemory_Sqlite/100000" in m:
        b = m["BM_PeakMemory_Sqlite/100000"]
        ratio = b.get("peak_bytes", 0) / max(b.get("baseline_bytes", 1), 1)
        rows.append(("peak memory, listing 100,000 services on SQLite / (records + page cache)",
                     f"{b.get('peak_bytes', 0) / 1e6:.1f} MB", f"{b.get('baseline_bytes', 0) / 1e6:.1f} MB",
                     f"{ratio:.2f}", "< 3", "met" if ratio < 3 else "MISSED"))

    header = ("measured path", "measured", "baseline", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    fmt = " | ".join(f"{{:{w}}}" for w in widths)
    print(fmt.format(*header))
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(fmt.format(*r))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build-bench/results"))
