"""What one phase of the scale run measured, from the hosts' and listeners'
output, the writer's commits and the servers' statement counts."""

import collections
import re

MESSAGE = re.compile(r'^message code=(-?\d+) text="scale h=(\d+) n=(\d+)"')
DIAGNOSTIC = re.compile(r"DBAPI\.(\d+)")


class Host:
    def __init__(self, host_id, stale_off):
        self.id = host_id
        self.stale_off = stale_off
        self.memory = {}  # phase -> (rss, anon, hwm) in kB
        self.seen = []  # (time, value), in order
        self.buckets = []  # (start ms, ok, failed, max us)
        self.messages = []  # (time, seq, duration us)
        self.listings = []  # (time, code or None, rc)
        self.totals = None  # (lookups, failed, messages, late)
        self.returncode = None
        self.stderr = ""


def parse_host(path, host_id, stale_off):
    host = Host(host_id, stale_off)
    pending = None
    with open(path, errors="replace") as f:
        for line in f:
            part = line.split()
            if not part:
                continue
            kind = part[0]
            try:
                if kind == "r":
                    host.memory[part[1]] = tuple(int(x) for x in part[2:5])
                elif kind == "s":
                    host.seen.append((int(part[1]) / 1e9, int(part[2])))
                elif kind == "b":
                    host.buckets.append((int(part[1]), int(part[2]), int(part[3]), int(part[4])))
                elif kind == "m":
                    host.messages.append((int(part[1]) / 1e9, int(part[2]), int(part[3])))
                elif kind == "l":
                    pending = [int(part[1]) / 1e9, None]
                elif kind == "L" and pending is not None:
                    host.listings.append((pending[0], pending[1], int(part[1])))
                    pending = None
                elif kind == "e":
                    host.totals = tuple(int(x) for x in part[1:5])
                elif pending is not None:
                    m = DIAGNOSTIC.search(line)
                    if m:
                        pending[1] = int(m.group(1))
            except (IndexError, ValueError):
                pass
    return host


def parse_listeners(paths):
    """(host, seq) -> number of arrivals, over all listeners' output."""
    arrivals = collections.Counter()
    for path in paths:
        with open(path, errors="replace") as f:
            for line in f:
                m = MESSAGE.match(line)
                if m:
                    arrivals[(int(m.group(2)), int(m.group(3)))] += 1
    return arrivals


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[rank]


def statement_rates(samples):
    """Per sample tick: (time, statements/s, transactions/s) summed over the
    servers that answered at both ends of the interval. A count that went
    down means the server restarted with fresh counters."""
    by_server = collections.defaultdict(list)
    for t, server, calls, xacts in samples:
        by_server[server].append((t, calls, xacts))
    ticks = collections.defaultdict(lambda: [0.0, 0.0])
    for series in by_server.values():
        for (t0, c0, x0), (t1, c1, x1) in zip(series, series[1:]):
            if c0 is None or c1 is None or t1 <= t0:
                continue
            dc = c1 - c0 if c1 >= c0 else c1
            dx = x1 - x0 if x1 >= x0 else x1
            ticks[t1][0] += dc / (t1 - t0)
            ticks[t1][1] += dx / (t1 - t0)
    return [(t, v[0], v[1]) for t, v in sorted(ticks.items())]


def mean_rate(rates, start, end, column=1):
    values = [r[column] for r in rates if start < r[0] <= end]
    return sum(values) / len(values) if values else None


BUCKET_MS = 100


def in_window(ms, start, end):
    """A bucket belongs to the window its end falls in, so that one that
    straddles an outage's start counts with the outage."""
    return start * 1000 < ms + BUCKET_MS <= end * 1000


def lookups_in(hosts, start, end, which=None):
    """(ok, failed) over the buckets of [start, end)."""
    ok = failed = 0
    for h in hosts:
        if which is not None and h.stale_off != which:
            continue
        for ms, o, f, _ in h.buckets:
            if in_window(ms, start, end):
                ok += o
                failed += f
    return ok, failed


def max_lookup_us(hosts, start, end):
    worst = 0
    for h in hosts:
        for ms, _, _, us in h.buckets:
            if in_window(ms, start, end):
                worst = max(worst, us)
    return worst


def commit_to_seen(hosts, commits, start, end):
    """Delays (s) from each commit in [start, end) to each host's first lookup
    answering it (a value at least the commit's: later ones include it), for
    hosts warm before the commit; and how many such pairs were never seen."""
    delays, unseen = [], 0
    for value, committed, _ in commits:
        if committed is None or not start <= committed < end:
            continue
        for h in hosts:
            if not h.seen or h.seen[0][0] > committed:
                continue
            times = [t for t, v in h.seen if v >= value]
            if times:
                delays.append(max(0.0, times[0] - committed))
            else:
                unseen += 1
    return delays, unseen


def messages_where(hosts, arrivals, keep):
    """What became of the message calls for which keep(start, end) holds."""
    out = {"sent": 0, "once": 0, "lost": 0, "duplicated": 0}
    for h in hosts:
        for t, seq, us in h.messages:
            if keep(t - us / 1e6, t):
                n = arrivals.get((h.id, seq), 0)
                out["sent"] += 1
                out["once"] += n == 1
                out["lost"] += n == 0
                out["duplicated"] += n > 1
    return out


def messages_in(hosts, arrivals, start, end):
    """Messages whose call started in [start, end) and what became of them."""
    return messages_where(hosts, arrivals, lambda t0, _: start <= t0 < end)


def failure_codes(hosts, start, end):
    codes = collections.Counter()
    for h in hosts:
        for t, code, rc in h.listings:
            if start <= t < end:
                codes[f"DBAPI.{code}" if code is not None else f"listing {rc}"] += 1
    return dict(codes)


def timeline(hosts, start, end, step=0.5):
    """(time from start, lookups/s, failed lookups/s) per step, all hosts."""
    bins = collections.defaultdict(lambda: [0, 0])
    for h in hosts:
        for ms, ok, failed, _ in h.buckets:
            t = (ms + BUCKET_MS) / 1000.0  # by its end, as the windows count it
            if start < t <= end:
                b = bins[int((t - start - 1e-9) / step)]
                b[0] += ok + failed
                b[1] += failed
    count = int((end - start) / step)
    return [(i * step, bins[i][0] / step, bins[i][1] / step) if i in bins else (i * step, 0, 0)
            for i in range(count)]


def seen_summary(delays):
    """The percentiles of commit-to-seen `delays` (s), and the delays, in ms."""
    out = {}
    for name, p in (("p50", 50), ("p99", 99), ("max", 100)):
        value = percentile(delays, p)
        out[f"seen_{name}_ms"] = None if value is None else value * 1000
    out["delays_ms"] = [d * 1000 for d in delays]
    return out


def host_ends(hosts):
    """How many hosts did not end cleanly, and the first ones' errors."""
    unclean = [h for h in hosts if h.totals is None or h.returncode != 0]
    return {"hosts_not_ended": len(unclean),
            "host_errors": [f"host {h.id} exit {h.returncode}: {h.stderr[:300].strip()}"
                            for h in unclean[:3]]}


def summarize(phase):
    """The numbers of one phase, as plain data for the table and the file."""
    hosts, ev = phase["hosts"], phase["events"]
    t0, end = ev["t0"], ev["end"]
    rates = statement_rates(phase["samples"])
    arrivals = parse_listeners(phase["listener_files"])
    windows = {
        "primary": (ev["primary_down"], ev["listener_down"]),
        "listener": (ev["listener_down"], ev["both_down"]),
        "both": (ev["both_down"], end),
    }
    quiet = (ev["quiet"], ev["commits"])
    steady = (ev["commits"], ev["primary_down"])
    out = {"hosts": len(hosts), "stale_off_hosts": sum(h.stale_off for h in hosts)}
    ok, failed = lookups_in(hosts, t0, end)
    out["lookups_per_s"] = (ok + failed) / (end - t0)
    q_ok, q_failed = lookups_in(hosts, *quiet)
    out["lookups_per_s_quiet"] = (q_ok + q_failed) / (quiet[1] - quiet[0])
    out["statements_per_s_quiet"] = mean_rate(rates, *quiet)
    out["statements_per_s_commits"] = mean_rate(rates, *steady)
    # pg_stat_database's counts are flushed lazily (later still under load),
    # so they are kept for reference only; the statements are counted at once.
    out["transactions_per_s_quiet"] = mean_rate(rates, *quiet, column=2)
    out["statements_per_s_primary_down"] = mean_rate(rates, ev["primary_down"] + 1.0,
                                                     ev["primary_up"])
    s_ok, s_failed = lookups_in(hosts, *steady)
    out["lookups_per_s_commits"] = (s_ok + s_failed) / (steady[1] - steady[0])
    out["max_lookup_ms_commits"] = max_lookup_us(hosts, *steady) / 1000.0
    # Cores busy in each window: the hosts', and the servers' (their
    # postmasters and every process those started).
    cpu = phase["cpu"]
    for window, (a, b) in (("quiet", ("quiet", "commits")),
                           ("commits", ("commits", "primary_down"))):
        if a in cpu and b in cpu:
            dt = cpu[b][0] - cpu[a][0]
            out[f"host_cores_{window}"] = (cpu[b][1] - cpu[a][1]) / dt
            out[f"server_cores_{window}"] = (cpu[b][2] - cpu[a][2]) / dt
    n = max(1, len(hosts))
    rate = phase.get("commit_rate")
    if rate:
        if out["statements_per_s_commits"] is not None and out["statements_per_s_quiet"] is not None:
            out["statements_per_host_per_commit"] = (
                out["statements_per_s_commits"] - out["statements_per_s_quiet"]) / rate / n
        if "server_cores_commits" in out and "server_cores_quiet" in out:
            out["server_ms_per_commit_per_host"] = (
                out["server_cores_commits"] - out["server_cores_quiet"]) * 1000 / rate / n
    down = [r[1] for r in rates if ev["primary_down"] + 1.0 < r[0] <= ev["primary_up"]]
    if down:
        mean = sum(down) / len(down)
        out["statements_per_host_per_s_primary_down"] = mean / n
        out["primary_down_peak_over_mean"] = max(down) / mean if mean > 0 else None
    delays, unseen = commit_to_seen(hosts, phase["commits"], *steady)
    out["commits_steady"] = sum(1 for _, c, _ in phase["commits"]
                                if c is not None and steady[0] <= c < steady[1])
    out["seen_samples"] = len(delays)
    late = phase.get("commit_late") or []
    out["writer_late_p50_ms"] = None if not late else percentile(late, 50) * 1000
    out["writer_late_max_ms"] = None if not late else max(late) * 1000
    out["seen_missing"] = unseen
    out.update(seen_summary(delays))
    for name, (a, b) in windows.items():
        on = lookups_in(hosts, a, b, which=False)
        off = lookups_in(hosts, a, b, which=True)
        out[f"{name}_failed_on"] = on[1]
        out[f"{name}_failed_off"] = off[1]
        out[f"{name}_lookups"] = on[0] + on[1] + off[0] + off[1]
        out[f"{name}_codes"] = failure_codes(hosts, a, b)
        out[f"{name}_max_lookup_ms"] = max_lookup_us(hosts, a, b) / 1000.0
    out["commits_failed_primary_down"] = sum(
        1 for _, c, at in phase["commits"]
        if c is None and ev["primary_down"] <= at < ev["primary_up"])
    # Calls under way while the listener was being stopped, apart from those
    # that started once it was gone.
    out["messages_listener_stopping"] = messages_in(hosts, arrivals, ev["listener_down"] - 1.0,
                                                    ev["listener_stopped"])
    out["messages_listener_down"] = messages_in(hosts, arrivals, ev["listener_stopped"],
                                                ev["listener_up"])
    out["messages_all"] = messages_in(hosts, arrivals, 0, float("inf"))
    durations = [d for h in hosts for t, _, d in h.messages
                 if ev["listener_down"] <= t < ev["listener_up"]]
    out["message_max_ms_listener_down"] = max(durations) / 1000.0 if durations else None
    warm = [h.memory["warm"] for h in hosts if "warm" in h.memory]
    ends = [h.memory["end"] for h in hosts if "end" in h.memory]
    growth = [h.memory["warm"][1] - h.memory["start"][1] for h in hosts
              if "warm" in h.memory and "start" in h.memory]
    out["rss_kb_mean"] = sum(m[0] for m in ends) / len(ends) if ends else None
    out["rss_kb_max"] = max(m[2] for m in ends) if ends else None
    out["rss_warm_kb_mean"] = sum(m[0] for m in warm) / len(warm) if warm else None
    out["anon_growth_kb_mean"] = sum(growth) / len(growth) if growth else None
    trimmed = [h.memory["trimmed"][1] - h.memory["start"][1] for h in hosts
               if "trimmed" in h.memory and "start" in h.memory]
    out["anon_trimmed_kb_mean"] = sum(trimmed) / len(trimmed) if trimmed else None
    out.update(host_ends(hosts))
    out["hosts_late_iterations"] = sum(h.totals[3] for h in hosts if h.totals)
    out["iterations_planned"] = phase["iterations_planned"]
    out["duration_s"] = phase["duration_s"]
    out["rates"] = [(t - t0, s, x) for t, s, x in rates if t0 <= t <= end]
    out["lookup_timeline"] = timeline(hosts, t0, end)
    out["events"] = {k: v - t0 for k, v in ev.items()}
    out["commits"] = [(v, None if c is None else c - t0, at - t0) for v, c, at in phase["commits"]]
    return out
