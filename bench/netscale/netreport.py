"""What the many-host run measured in each phase, the table and the targets."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scale"))

import analysis  # noqa: E402
import phases  # noqa: E402
import tables  # noqa: E402
from phases import (END, LISTENER, MARKER_COMMITTED, PARTITION, PRIMARY, PROMOTED,  # noqa: E402
                    PROMOTION, SESSIONS_ENDED, STEADY, cut_done)
from tables import fmt, messages_text  # noqa: E402

BUS_BOUND_S = 5.0
# Every host answers from the promoted server within this long of the
# promotion: a host then on it sees its next commit (the writer makes one
# at once), and one still on the cut primary has noticed it before.
FOLLOW_BOUND_S = 5.0
# Every host answers a commit of the promoted server made after its sessions
# there ended within this long of their end: a reconnect that meets the old
# primary first passes it over for the next host (the history rule).
RECONNECT_BOUND_S = 10.0


def lookup_bound_s(pg_timeout):
    """A lookup that meets a silent server: the statement bound (the timeout
    plus one second), then one reconnect, whose connect bound (at least 2 s)
    applies to each of the location's two servers."""
    return pg_timeout + 1 + 2 * max(2, pg_timeout)


def _rates(samples, server, a, b):
    rates = analysis.statement_rates([s for s in samples if s[1] == server])
    return analysis.mean_rate(rates, a, b)


def _pct(values, p):
    return analysis.percentile(values, p)


def _connections(samples, server, ip, a, b):
    """(time, count) of `ip`'s connections on `server` in (a, b]."""
    return [(t, (c or {}).get(ip, 0)) for t, s, c in samples
            if s == server and c is not None and a < t <= b]


def _before(samples, server, ip, t):
    last = 0
    for ts, s, c in samples:
        if s == server and c is not None and ts < t:
            last = c.get(ip, 0)
    return last


def _seen_value_at(h, t):
    values = [v for ts, v in h.seen if ts <= t]
    return max(values) if values else None


def _cut_effects(phase, hosts, cut, heal, pause):
    """How the hosts of a database cut noticed it and came back after it."""
    conns, commits, ip_of = phase["connections"], phase["commits"], phase["ip_of"]
    out = {"affected": len(hosts)}
    notice, already, not_noticed = [], 0, 0
    for h in hosts:
        ip = ip_of(h.machine)
        if _before(conns, "standby", ip, cut) > 0 and _before(conns, "primary", ip, cut) == 0:
            already += 1
            continue
        base = _before(conns, "standby", ip, cut)
        moved = [t for t, n in _connections(conns, "standby", ip, cut, heal) if n > base]
        failed = [(ms + analysis.BUCKET_MS) / 1000.0 for ms, _, f, _ in h.buckets
                  if f and cut < (ms + analysis.BUCKET_MS) / 1000.0 <= heal]
        first = min(moved[:1] + failed[:1], default=None)
        if first is None:
            not_noticed += 1
        else:
            notice.append(first - cut)
    out["already_on_standby"] = already
    out["not_noticed"] = not_noticed
    out["notice_p50_s"], out["notice_max_s"] = _pct(notice, 50), _pct(notice, 100)
    # The latest commit before the heal, and whether each host had it then.
    before = [(v, c) for v, c, _ in commits if c is not None and c < heal]
    latest = max(before)[0] if before else None
    after_heal = sorted((c, v) for v, c, _ in commits if c is not None and c >= heal)
    next_commit = after_heal[0] if after_heal else None
    stale, back_in_pause, back_after_next, never, back = 0, 0, 0, 0, []
    for h in hosts:
        have = _seen_value_at(h, heal)
        if latest is None or (have is not None and have >= latest):
            continue
        stale += 1
        times = [t for t, v in h.seen if t > heal and v >= latest]
        if not times:
            never += 1
            continue
        back.append(times[0] - heal)
        if next_commit is None or times[0] < next_commit[0]:
            back_in_pause += 1
        else:
            back_after_next += 1
    out["stale_at_heal"] = stale
    out["back_in_pause"] = back_in_pause
    out["back_after_next_commit"] = back_after_next
    out["back_never"] = never
    out["back_p50_s"], out["back_max_s"] = _pct(back, 50), _pct(back, 100)
    out["pause_s"] = pause
    out["next_commit_after_heal_s"] = None if next_commit is None else next_commit[0] - heal
    if next_commit is not None:
        delays = []
        for h in hosts:
            times = [t for t, v in h.seen if v >= next_commit[1] and t >= next_commit[0]]
            delays.append(times[0] - next_commit[0] if times else None)
        seen = [d for d in delays if d is not None]
        out["next_commit_seen_p50_s"] = _pct(seen, 50)
        out["next_commit_seen_max_s"] = _pct(seen, 100)
        out["next_commit_unseen"] = len(delays) - len(seen)
    return out


def _promotion_effects(phase, hosts, raw_seen, ev):
    """Whether the hosts followed the promoted server, and which answered the
    old primary's marker once it was back as a second primary."""
    cut, promoted, heal = ev[PROMOTION.start], ev[PROMOTED], ev[PROMOTION.heal]
    conns, ip_of, marker = phase["connections"], phase["ip_of"], phase["marker"]
    made = [v for v, c, _ in phase["promoted_commits"] if c is not None]
    out = {"affected": len(hosts), "promoted_s": promoted - cut, "heal_s": heal - promoted,
           "marker_s": ev[MARKER_COMMITTED] - heal, "promoted_commits": len(made),
           "marker": marker}
    # The writer's values on the promoted server are above all it made on
    # the old primary: a host answering one of them follows the promoted one.
    first = min(made, default=None)
    follow, never = [], 0
    for h in hosts:
        times = [t for t, v in h.seen if first is not None and t >= promoted and v >= first]
        if times:
            follow.append(times[0] - promoted)
        else:
            never += 1
    out["follow_p50_s"], out["follow_max_s"] = _pct(follow, 50), _pct(follow, 100)
    out["follow_never"] = never
    # The host writes a line when its answer changes: from one that reads
    # the marker to its next, each of its probe lookups (one per loop of
    # `burst`) answered the marker.
    burst = max(1, phase.get("burst", 1))
    answered, lookups = 0, 0
    for h in hosts:
        seen = raw_seen[h.id]
        last = (h.buckets[-1][0] + analysis.BUCKET_MS) / 1000.0 if h.buckets else ev[END]
        spans = [(t, seen[i + 1][0] if i + 1 < len(seen) else last)
                 for i, (t, v) in enumerate(seen) if v == marker]
        if not spans:
            continue
        answered += 1
        for a, b in spans:
            ok = sum(o for ms, o, _, _ in h.buckets if analysis.in_window(ms, a, b))
            lookups += max(1, round(ok / burst))
    out["marker_hosts"], out["marker_lookups"] = answered, lookups
    on_old = [h for h in hosts if _before(conns, "primary", ip_of(h.machine), cut) > 0]
    met_old = [h for h in hosts
               if any(n > 0 for _, n in _connections(conns, "primary", ip_of(h.machine), heal,
                                                     ev[END]))]
    out["on_old_at_cut"], out["on_old_after_heal"] = len(on_old), len(met_old)
    # How long one stayed: from its first sample there to its last, plus one
    # interval (a single sample is a connection of at most that long).
    stays = []
    for h in met_old:
        times = [t for t, n in _connections(conns, "primary", ip_of(h.machine), heal, ev[END])
                 if n > 0]
        stays.append(times[-1] - times[0] + phase.get("sample_interval", 0.5))
    out["on_old_longest_s"] = max(stays, default=None)
    # The hosts' sessions on the promoted server ended: a commit made after
    # that reaches a host only over a session it opened anew.
    ended = ev.get(SESSIONS_ENDED)
    out["sessions_ended"], out["sessions_gone_s"] = phase.get("sessions_ended") or (None, None)
    out["sessions_ended_s"] = None if ended is None else ended - heal
    later = min((v for v, c, _ in phase["promoted_commits"]
                 if c is not None and ended is not None and c >= ended), default=None)
    back, never = {False: [], True: []}, 0
    for h in hosts:
        times = [t for t, v in h.seen if later is not None and t >= ended and v >= later]
        if times:
            back[h.stale_off].append(times[0] - ended)
        else:
            never += 1
    both = back[False] + back[True]
    out["reconnect_p50_s"], out["reconnect_max_s"] = _pct(both, 50), _pct(both, 100)
    for key, off in (("on", False), ("off", True)):
        out[f"reconnect_{key}_p50_s"] = _pct(back[off], 50)
        out[f"reconnect_{key}_max_s"] = _pct(back[off], 100)
    out["reconnect_never"] = never
    if ended is not None:
        on = analysis.lookups_in(hosts, ended, ev[END], which=False)
        off = analysis.lookups_in(hosts, ended, ev[END], which=True)
        out["reconnect_failed_on"], out["reconnect_failed_off"] = on[1], off[1]
    return out


def _listener_effects(phase, hosts, cut, heal):
    """For each host, from the cut to the end of its first message call
    started after it that arrived somewhere."""
    arrivals = phase["arrivals"]
    notice, never = [], 0
    for h in hosts:
        ends = [t for t, seq, us in h.messages if t - us / 1e6 >= cut and t <= heal
                and arrivals.get((h.id, seq), 0) > 0]
        if ends:
            notice.append(ends[0] - cut)
        else:
            never += 1
    return {"affected": len(hosts), "notice_p50_s": _pct(notice, 50),
            "notice_max_s": _pct(notice, 100), "not_noticed": never}


def summarize(phase):
    hosts, ev = phase["hosts"], phase["events"]
    # The old primary's marker is far above the writer's values: left in, it
    # would count as having seen every commit made after it.
    marker = phase.get("marker")
    raw_seen = {}
    for h in hosts:
        raw_seen[h.id] = h.seen
        h.seen = [(t, v) for t, v in h.seen if v != marker]
    phase["arrivals"] = analysis.parse_listeners(phase["listener_files"])
    arrivals = phase["arrivals"]
    partitioned = set(phase["partitioned"])
    part_hosts = [h for h in hosts if h.machine in partitioned]
    other_hosts = [h for h in hosts if h.machine not in partitioned]
    pause = phase.get("pause", 0)
    out = {"hosts": len(hosts), "partitioned_hosts": len(part_hosts),
           "stale_off_hosts": sum(h.stale_off for h in hosts), "phases": [],
           "pg_timeout": phase["pg_timeout"]}
    for window in phases.PHASES:
        a, b = ev[window.start], ev[window.end]
        s = {"key": window.name, "title": window.title, "start": a - ev["t0"], "end": b - ev["t0"]}
        # The promotion's commits are the promoted server's only.
        commits = phase["promoted_commits"] if window is PROMOTION else phase["commits"]
        delays, unseen = analysis.commit_to_seen(hosts, commits, a, b)
        s["seen_pairs"], s["seen_unseen"] = len(delays), unseen
        s.update(analysis.seen_summary(delays))
        if window is PARTITION:
            for group, members in (("cut", part_hosts), ("others", other_hosts)):
                d, u = analysis.commit_to_seen(members, phase["commits"], a, b)
                s[f"seen_{group}_p99_ms"] = None if not d else _pct(d, 99) * 1000
                s[f"seen_{group}_max_ms"] = None if not d else _pct(d, 100) * 1000
                s[f"seen_{group}_unseen"] = u
        made = [c for v, c, at in commits if a <= at < b]
        s["commits_ok"] = sum(1 for c in made if c is not None)
        s["commits_failed"] = sum(1 for c in made if c is None)
        on = analysis.lookups_in(hosts, a, b, which=False)
        off = analysis.lookups_in(hosts, a, b, which=True)
        s["lookups"] = on[0] + on[1] + off[0] + off[1]
        s["failed_on"], s["failed_off"] = on[1], off[1]
        s["max_lookup_ms"] = analysis.max_lookup_us(hosts, a, b) / 1000.0
        durations = [us for h in hosts for t, _, us in h.messages if a <= t - us / 1e6 < b]
        s["max_message_ms"] = max(durations) / 1000.0 if durations else None
        s["messages"] = analysis.messages_in(hosts, arrivals, a, b)
        s["statements_primary"] = _rates(phase["samples"], "primary", a, b)
        s["statements_standby"] = _rates(phase["samples"], "standby", a, b)
        rtts = [ms for t, ms in phase["rtt"] if a <= t < b]
        got = [ms for ms in rtts if ms is not None]
        s["rtt_p50_ms"], s["rtt_p99_ms"] = _pct(got, 50), _pct(got, 99)
        s["rtt_unanswered"] = len(rtts) - len(got)
        on_standby = {}
        for t, server, counts in phase["connections"]:
            if server == "standby" and counts is not None and a < t <= b:
                on_standby[t] = sum(counts.values())
        s["standby_connections_max"] = max(on_standby.values(), default=None)
        # Cores busy: the hosts, both servers, and the links (hubs and filters),
        # from the counters taken as the phase began and as the next did.
        cpu = phase["cpu"]
        if window.start in cpu and window.end in cpu:
            dt = cpu[window.end][0] - cpu[window.start][0]
            # A process that ended takes its CPU time along: a negative
            # difference (server backends gone) says nothing.
            s["cores"] = [(cpu[window.end][k] - cpu[window.start][k]) / dt for k in (1, 2, 3)]
            s["cores"] = [c if c >= 0 else None for c in s["cores"]]
        if window is PARTITION:
            s["cut"] = _cut_effects(phase, part_hosts, a, ev[window.heal], pause)
        elif window is PRIMARY:
            s["cut"] = _cut_effects(phase, hosts, a, ev[window.heal], pause)
        elif window is PROMOTION:
            s["promotion"] = _promotion_effects(phase, hosts, raw_seen, ev)
        elif window is LISTENER:
            s["cut"] = _listener_effects(phase, hosts, a, ev[window.heal])
            # Calls under way while the drop rule went in, apart from those
            # that began once it was in place.
            cut, done = a, ev[cut_done(window)]
            s["messages_under_way"] = analysis.messages_where(
                hosts, arrivals, lambda t0, t1: t0 < done and t1 >= cut)
            s["messages_after_cut"] = analysis.messages_where(
                hosts, arrivals, lambda t0, t1: done <= t0 < b)
        out["phases"].append(s)
    out["messages_all"] = analysis.messages_in(hosts, arrivals, 0, float("inf"))
    out.update(analysis.host_ends(hosts))
    out["lookup_timeline"] = analysis.timeline(hosts, ev["t0"], ev[END])
    out["rates"] = {server: [(t - ev["t0"], v) for t, v, _ in analysis.statement_rates(
        [x for x in phase["samples"] if x[1] == server]) if ev["t0"] <= t <= ev[END]]
        for server in ("primary", "standby")}
    out["rtt"] = [(t - ev["t0"], ms) for t, ms in phase["rtt"] if ev["t0"] <= t <= ev[END]]
    standby = {}
    for t, server, counts in phase["connections"]:
        if server == "standby" and counts is not None and ev["t0"] <= t <= ev[END]:
            standby[t - ev["t0"]] = sum(counts.values())
    out["standby_connections"] = sorted(standby.items())
    out["events"] = {k: v - ev["t0"] for k, v in ev.items()}
    return out


def _notice(c):
    if not c or c.get("affected") is None:
        return "-"
    text = f"{fmt(c['notice_p50_s'], 1)} / {fmt(c['notice_max_s'], 1)} ({c['not_noticed']} not"
    if c.get("already_on_standby"):
        text += f", {c['already_on_standby']} on the standby already"
    return text + ")"


def _back(c):
    if not c or "stale_at_heal" not in c:
        return "-"
    return (f"{c['stale_at_heal']} stale: {c['back_in_pause']} in the pause, "
            f"{c['back_after_next_commit']} with the next commit, {c['back_never']} never; "
            f"{fmt(c['back_p50_s'], 1)} / {fmt(c['back_max_s'], 1)}")


def _next(c):
    if not c or c.get("next_commit_seen_p50_s") is None:
        return "-"
    return (f"{fmt(c['next_commit_seen_p50_s'], 2)} / {fmt(c['next_commit_seen_max_s'], 2)} "
            f"({c['next_commit_unseen']} never)")


def _marker_of(summary):
    return next(s for s in summary["phases"] if s["key"] == PROMOTION.name)["promotion"]["marker"]


def _promotion(c, key):
    if not c:
        return "-"
    if key == "when":
        return f"{fmt(c['promoted_s'], 1)} / {fmt(c['heal_s'], 1)}"
    if key == "follow":
        return (f"{fmt(c['follow_p50_s'], 2)} / {fmt(c['follow_max_s'], 2)} "
                f"({c['follow_never']} never)")
    if key == "old":
        text = f"{c['on_old_at_cut']} / {c['on_old_after_heal']}"
        if c.get("on_old_longest_s") is not None:
            text += f" (each there {fmt(c['on_old_longest_s'], 1)} s at most)"
        return text
    if key == "ended":
        if c.get("sessions_ended") is None:
            return "-"
        return (f"{c['sessions_ended']}: {fmt(c['sessions_ended_s'], 2)} / "
                f"{fmt(c['sessions_gone_s'], 2)}")
    if key == "reconnect":
        return (f"{fmt(c['reconnect_p50_s'], 2)} / {fmt(c['reconnect_max_s'], 2)}; "
                f"{fmt(c.get('reconnect_on_p50_s'), 2)} / {fmt(c.get('reconnect_on_max_s'), 2)} | "
                f"{fmt(c.get('reconnect_off_p50_s'), 2)} / {fmt(c.get('reconnect_off_max_s'), 2)} "
                f"({c['reconnect_never']} never)")
    if key == "reconnect_failed":
        if "reconnect_failed_on" not in c:
            return "-"
        return f"{c['reconnect_failed_on']} / {c['reconnect_failed_off']}"
    return f"{c['marker_hosts']} / {fmt(c['marker_lookups'])}"


def report(summary, info):
    ph = summary["phases"]
    cols = [s["title"] for s in ph]
    rows = [
        ("phase, s after the start", [f"{s['start']:.0f} - {s['end']:.0f}" for s in ph]),
        ("writer's round trip to the primary p50 / p99 (ms) (unanswered)",
         [f"{fmt(s['rtt_p50_ms'], 1)} / {fmt(s['rtt_p99_ms'], 1)} ({s['rtt_unanswered']})"
          for s in ph]),
        ("commits ok / failed", [f"{s['commits_ok']} / {s['commits_failed']}" for s in ph]),
        ("commit to seen p50 / p99 / max (ms)",
         [f"{fmt(s['seen_p50_ms'], 1)} / {fmt(s['seen_p99_ms'], 1)} / {fmt(s['seen_max_ms'], 1)}"
          for s in ph]),
        ("commit x host pairs (never seen)",
         [f"{s['seen_pairs']} ({s['seen_unseen']})" for s in ph]),
        ("commit to seen p99 / max (ms), cut hosts | others",
         [f"{fmt(s['seen_cut_p99_ms'], 0)} / {fmt(s['seen_cut_max_ms'], 0)} | "
          f"{fmt(s['seen_others_p99_ms'], 0)} / {fmt(s['seen_others_max_ms'], 0)}"
          if "seen_cut_p99_ms" in s else "-" for s in ph]),
        ("cores busy: hosts / servers / links",
         [" / ".join(fmt(c, 2) for c in s["cores"]) if "cores" in s else "-" for s in ph]),
        ("failed lookups: stale-if-error on / off",
         [f"{s['failed_on']} / {s['failed_off']}" for s in ph]),
        ("lookups", [fmt(s["lookups"]) for s in ph]),
        ("longest lookup (ms)", [fmt(s["max_lookup_ms"], 1) for s in ph]),
        ("longest ts_yolMsg (ms)", [fmt(s["max_message_ms"], 1) for s in ph]),
        ("messages sent / once / lost / dup", [messages_text(s["messages"]) for s in ph]),
        ("messages under way as the listener was cut / begun after: sent / once / lost / dup",
         [f"{messages_text(s['messages_under_way'])} | {messages_text(s['messages_after_cut'])}"
          if "messages_under_way" in s else "-" for s in ph]),
        ("statements/s at the primary / standby",
         [f"{fmt(s['statements_primary'], 1)} / {fmt(s['statements_standby'], 1)}" for s in ph]),
        ("hosts' connections on the standby, most",
         [fmt(s["standby_connections_max"]) for s in ph]),
        ("noticed the cut p50 / max (s) (not before the heal)",
         [_notice(s.get("cut")) for s in ph]),
        ("stale at the heal, back p50 / max (s after it)", [_back(s.get("cut")) for s in ph]),
        ("first commit after the heal seen p50 / max (s) (never)",
         [_next(s.get("cut")) for s in ph]),
        ("standby promoted, s after the cut / old primary back, s after that",
         [_promotion(s.get("promotion"), "when") for s in ph]),
        ("followed the promoted server p50 / max (s after the promotion) (never)",
         [_promotion(s.get("promotion"), "follow") for s in ph]),
        ("hosts connected to the old primary as it was cut / at a sample once back",
         [_promotion(s.get("promotion"), "old") for s in ph]),
        ("hosts' sessions on the promoted server ended: how many, s after the old primary was "
         "back / all gone, s after that", [_promotion(s.get("promotion"), "ended") for s in ph]),
        ("reconnected to the promoted server p50 / max (s after the sessions ended): all; "
         "stale-if-error on | off (never)",
         [_promotion(s.get("promotion"), "reconnect") for s in ph]),
        ("failed lookups from the sessions' end: stale-if-error on / off",
         [_promotion(s.get("promotion"), "reconnect_failed") for s in ph]),
        ("answered the old primary's marker once back: hosts / probe lookups",
         [_promotion(s.get("promotion"), "marker") for s in ph]),
    ]
    # A bare '|' inside a cell would split it in two in Markdown.
    lines = tables.table(cols, [(name.replace("|", "\\|"), [v.replace("|", "\\|") for v in cells])
                                for name, cells in rows])
    n = summary["hosts"]
    lb = lookup_bound_s(info["pg_timeout"])
    text = lines + ["", (
        f"Hosts: {n} ({info['namespaces']} host machines x {info['per_namespace']}; "
        f"{summary['partitioned_hosts']} in the cut tenth; odd-numbered hosts with "
        f"OXIL_SETTINGS_STALE_IF_ERROR=0); OXIL_SETTINGS_PG_TIMEOUT={info['pg_timeout']}; "
        f"tree {info['tree_bytes']:,} bytes ({info['services']} services); writer "
        f"{info['commit_rate']:g} commit/s, pausing {info['pause']} s after each database cut "
        f"heals (not in the promotion: it commits on the promoted server from its promotion, "
        f"{info['promote_after']} s into the cut, and the old primary comes back "
        f"{info['heal_after']} s after that, taking the probe's value {_marker_of(summary)} at "
        f"once, and every host session on the promoted server ended right after); run "
        f"{info['run_s']:.0f} s on {info['cores']} cores (network built in "
        f"{info['net_setup_s']:.1f} s), load average at the end "
        f"{info['load'][0]:.1f}; messages, whole run: {messages_text(summary['messages_all'])}.")]
    goals = targets(summary, info, lb)
    text += [""] + tables.targets_table(goals)
    problems = validity(summary)
    text += tables.problems_lines(problems)
    return "\n".join(text), goals, problems


def targets(summary, info, lookup_bound):
    """(target, measured, met, asserted by the suite's small run)."""
    ph = summary["phases"]
    out = []
    failed = [(s["title"], s["failed_on"]) for s in ph]
    out.append(("0 failed lookups in every phase, stale-if-error on",
                ", ".join(f"{t}: {n}" for t, n in failed)
                + f" (off: {sum(s['failed_off'] for s in ph)})",
                all(n == 0 for _, n in failed), True))
    worst = max(ph, key=lambda s: s["max_lookup_ms"])
    out.append((f"no lookup longer than its bound + 1 s ({lookup_bound:.0f} + 1 s)",
                f"{worst['max_lookup_ms'] / 1000:.1f} s ({worst['title']})",
                worst["max_lookup_ms"] <= (lookup_bound + 1) * 1000, False))
    msgs = [s for s in ph if s["max_message_ms"] is not None]
    worst_m = max(msgs, key=lambda s: s["max_message_ms"]) if msgs else None
    out.append((f"no ts_yolMsg longer than its bound + 1 s ({BUS_BOUND_S:.0f} + 1 s)",
                "-" if worst_m is None else
                f"{worst_m['max_message_ms'] / 1000:.2f} s ({worst_m['title']})",
                worst_m is None or worst_m["max_message_ms"] <= (BUS_BOUND_S + 1) * 1000, False))
    m = summary["messages_all"]
    out.append(("0 messages duplicated", f"{m['duplicated']}", m["duplicated"] == 0, True))
    # A call under way as its listener went silent may be lost (at most
    # once); every other call has a listener to reach in this run.
    lost = [(s["title"], s["messages_after_cut"]["lost"] if "messages_after_cut" in s
             else s["messages"]["lost"]) for s in ph]
    under_way = sum(s["messages_under_way"]["lost"] for s in ph if "messages_under_way" in s)
    out.append(("messages lost only while no listener is reachable (never in this run; calls "
                "under way as the listener was cut apart)",
                ", ".join(f"{t}: {n}" for t, n in lost) + f"; under way at the cut: {under_way}",
                all(n == 0 for _, n in lost), False))
    # Asserted by the suite's small run: no loss where no listener was cut.
    elsewhere = sum(s["messages"]["lost"] for s in ph if s["key"] != LISTENER.name)
    out.append(("0 messages lost while both listeners are reachable", f"{elsewhere}",
                elsewhere == 0, True))
    part = next(s for s in ph if s["key"] == PARTITION.name)["cut"]
    pause = info["pause"]
    out.append((f"after the partition heals, every host sees the latest commit within the "
                f"writer's pause ({pause} s), without a further commit",
                f"{part['stale_at_heal']} of {part['affected']} cut hosts stale at the heal: "
                f"{part['back_in_pause']} back in the pause, {part['back_after_next_commit']} "
                f"only with the next commit, {part['back_never']} never",
                part["back_after_next_commit"] == 0 and part["back_never"] == 0, False))
    promo = next(s for s in ph if s["key"] == PROMOTION.name)["promotion"]
    out.append((f"every host follows the promoted server within {FOLLOW_BOUND_S:.0f} s of the "
                "promotion",
                f"p50 / max {fmt(promo['follow_p50_s'], 2)} / {fmt(promo['follow_max_s'], 2)} s, "
                f"{promo['follow_never']} of {promo['affected']} never",
                promo["follow_never"] == 0 and promo["follow_max_s"] is not None
                and promo["follow_max_s"] <= FOLLOW_BOUND_S, True))
    out.append((f"every host answers a commit of the promoted server made after its sessions "
                f"there ended within {RECONNECT_BOUND_S:.0f} s of their end (the old primary, "
                "back, first in its location)",
                f"p50 / max {fmt(promo['reconnect_p50_s'], 2)} / "
                f"{fmt(promo['reconnect_max_s'], 2)} s, {promo['reconnect_never']} of "
                f"{promo['affected']} never",
                promo["reconnect_never"] == 0 and promo["reconnect_max_s"] is not None
                and promo["reconnect_max_s"] <= RECONNECT_BOUND_S, True))
    out.append(("no host answers the old primary once it is back as a second primary (its "
                "marker)",
                f"{promo['marker_hosts']} of {promo['affected']} hosts, "
                f"{fmt(promo['marker_lookups'])} probe lookups; {promo['on_old_after_heal']} "
                "connected to it", promo["marker_hosts"] == 0, True))
    steady = next(s for s in ph if s["key"] == STEADY.name)
    lb = info.get("loopback_p99_ms")
    rtt = steady["rtt_p50_ms"]
    if lb is not None and rtt is not None and steady["seen_p99_ms"] is not None:
        limit = lb + 4 * rtt
        out.append((f"commit to seen p99 at 2 +- 1 ms at most the loopback run's p99 + 4 round "
                    f"trips ({lb:,.1f} + 4 x {rtt:.1f} = {limit:,.1f} ms)",
                    f"{steady['seen_p99_ms']:,.1f} ms", steady["seen_p99_ms"] <= limit, False))
    else:
        out.append(("commit to seen p99 at 2 +- 1 ms at most the loopback run's p99 + 4 round "
                    "trips", f"{fmt(steady['seen_p99_ms'], 1)} ms; no loopback run to compare",
                    None, False))
    return out


def validity(summary):
    ph = {s["key"]: s for s in summary["phases"]}
    problems = []
    if summary["hosts_not_ended"]:
        problems.append(f"{summary['hosts_not_ended']} hosts did not end cleanly; "
                        + "; ".join(summary["host_errors"]))
    if ph[STEADY.name]["seen_pairs"] == 0:
        problems.append("no commit was seen by any host while nothing failed")
    if ph[PRIMARY.name]["commits_failed"] == 0:
        problems.append("no commit failed while the primary was cut")
    if ph[PRIMARY.name]["rtt_unanswered"] == 0:
        problems.append("the writer's probes reached the primary while it was cut")
    if ph[LISTENER.name]["messages"]["sent"] == 0:
        problems.append("no message was sent while listener 1 was cut")
    if ph[PROMOTION.name]["promotion"]["promoted_commits"] == 0:
        problems.append("no commit was made on the promoted server")
    promo = ph[PROMOTION.name]["promotion"]
    if not promo.get("sessions_ended"):
        problems.append("no host session on the promoted server was ended")
    elif promo["sessions_gone_s"] is None:
        problems.append("the hosts' sessions on the promoted server were still there 10 s "
                        "after their end")
    if ph[PROMOTION.name]["rtt_unanswered"] == 0:
        problems.append("the writer's probes reached the old primary while it was cut")
    return problems
