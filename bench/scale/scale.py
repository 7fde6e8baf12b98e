#!/usr/bin/env python3
"""The scale run: many host processes on one machine against a PostgreSQL
primary with a streaming hot standby and two bus listeners, through a
primary outage, a listener outage and an outage of both database servers.
Prints the table; writes summary.json and the pictures into --out.

Exit status: 0 done (and, with --assert-outages, every outage target met),
1 failed or a target missed, 2 usage, 77 no PostgreSQL server installed."""

import argparse
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import analysis  # noqa: E402
import etcdpeer  # noqa: E402
import harness  # noqa: E402
import plots  # noqa: E402
import processes  # noqa: E402
import tables  # noqa: E402
import workload  # noqa: E402
from harness import after  # noqa: E402
from tables import fmt, messages_text  # noqa: E402

# A phase's time line in seconds: nothing changes for `quiet`, then the writer
# commits for `steady` before the first outage; each outage lasts `down`
# from the moment its stop begins, and the next starts `gap` after the
# recovery is complete; the phase ends `tail` after the last recovery. Each
# step waits from the end of the one before, so that a slow stop or start
# under load shortens no window.
# The steady window also lasts until `commits` commits were made in it (for
# at most `steady` more seconds), so that a p99 rests on enough of them.
PROFILES = {
    "default": dict(warmup=2.0, warmup_per_host=0.02, quiet=6, steady=60, commits=60, down=6,
                    gap=4, tail=10, commit_rate=1.0, services=2000, agents=200,
                    node_services=250),
    "quick": dict(warmup=1.5, warmup_per_host=0.02, quiet=2, steady=3, commits=0, down=3, gap=2,
                  tail=4, commit_rate=2.0, services=200, agents=20, node_services=20),
}

README_BEGIN = "<!-- scale-table:begin -->"
README_END = "<!-- scale-table:end -->"


class Run(harness.Run):
    who = "scale"
    profiles = PROFILES
    overrides = ("commit_rate", "services")

    def measure(self, reaper):
        a = self.args
        self.make_root(reaper)
        most = max(a.hosts + [n for n, _ in a.fleet_start])
        # Each host may hold the cache's connection and one for change notices.
        self.start_cluster(processes.Cluster(self.bindir, self.root, reaper,
                                             max_connections=3 * most + 40))
        self.next_value = 2
        self.say(f"cluster and listeners on {self.root}; tree of {self.tree_bytes:,} bytes")
        self.starts = []
        for hosts, services in a.fleet_start:
            self.say(f"{hosts} hosts started together on {services:,} services ...")
            self.starts.append(self.fleet_start(hosts, services, reaper))
        self.costs = []
        for size in a.tree_sizes:
            self.say(f"commit cost at {size:,} services ...")
            self.costs.append(self.tree_cost(size, reaper))
        self.summaries = []
        for n in a.hosts:
            if time.time() - self.started > a.time_limit:
                raise RuntimeError(f"the run is past its time limit of {a.time_limit:.0f} s")
            self.say(f"N = {n} ...")
            self.summaries.append(self.phase(n, reaper))
        self.etcd = None
        if a.etcd_watchers:
            self.say(f"etcd with {a.etcd_watchers} watchers ...")
            self.etcd = etcdpeer.measure(self.root, reaper, watchers=a.etcd_watchers,
                                         puts=max(60, self.profile["commits"]),
                                         rate=self.profile["commit_rate"], say=self.say)

    # -- what a commit costs the server, by tree size --------------------------
    def tree_database(self, services, tag):
        """A database of its own on the primary holding a tree of `services`
        services, loaded with COPY (and never analysed, as after a bulk
        load), named by `tag` and the size: its name, a folder for its
        hosts' files, the hosts' environment on it, and the tree's bytes."""
        c = self.cluster
        db = f"oxil_{tag}_{services}"
        c.psql("primary", f"CREATE DATABASE {db}", db="postgres")
        folder = os.path.join(self.logs, f"{tag}{services}")
        os.makedirs(folder)
        tree = os.path.join(folder, "tree.ini")
        tree_bytes = workload.write_tree(tree, services, max(1, services // 10), 250)
        result = subprocess.run([self.settings_tool, "init", c.conninfo("primary", c.admin, db)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=300)
        if result.returncode != 0:
            raise RuntimeError(f"oxil-settings init failed: {result.stdout.strip()}")
        loaded = subprocess.run(c.psql_command("primary", db) + ["-v", "ON_ERROR_STOP=1"],
                                input=workload.copy_script(tree), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=300, cwd="/")
        if loaded.returncode != 0:
            raise RuntimeError(f"loading the tree of {services} services: {loaded.stdout.strip()}")
        c.psql("primary", "GRANT SELECT ON ALL TABLES IN SCHEMA public TO oxil_reader", db=db)
        env = dict(os.environ, OXIL_SETTINGS_DB=(f"host={c.sock} port={c.ports['primary']} "
                                                 f"dbname={db} user=oxil_reader"),
                   YOL_BUS_ENDPOINT="corbaloc::127.0.0.1:9/YolBus")
        return db, folder, env, tree_bytes

    def spawn_tree_hosts(self, hosts, services, folder, env, until, reaper):
        """`hosts` hosts that look up on a tree of `services` and send no
        message, until `until` or SIGTERM."""
        procs = []
        for i in range(hosts):
            command = [self.host_program, "--id", str(i), "--until-ns", str(int(until * 1e9)),
                       "--services", str(services), "--period-ms", str(self.args.period_ms),
                       "--burst", str(self.args.burst), "--message-every-ms", "0",
                       "--max-iterations", str(int((until - time.time()) * 1000 /
                                                   self.args.period_ms) + 100),
                       "--probe", workload.PROBE, "--prefix", workload.PREFIX]
            with open(os.path.join(folder, f"host{i}.out"), "w") as out, \
                    open(os.path.join(folder, f"host{i}.err"), "w") as err:
                proc = subprocess.Popen(command, stdout=out, stderr=err,
                                        stdin=subprocess.DEVNULL, env=env)
            reaper.pid(proc.pid)
            procs.append(proc)
            self.hosts_started.append(proc)
        return procs

    def tree_cost(self, services, reaper, hosts=10, commits=10):
        """Server CPU per one-entry commit per host on a database of its own
        holding `services` services: `hosts` hosts look up while nothing
        changes, then while `commits` commits run at one a second; the quiet
        window's rate is taken off."""
        c = self.cluster
        db, folder, env, _ = self.tree_database(services, "tree")
        para = harness.probe_para_id(c, db)
        window = float(commits)
        until = time.time() + 3 + 2 * window + 30
        procs = self.spawn_tree_hosts(hosts, services, folder, env, until, reaper)
        servers = lambda: processes.cpu_seconds(processes.server_pids(c.data.values()))
        try:
            time.sleep(3)
            t0, s0 = time.time(), servers()
            time.sleep(window)
            t1, s1 = time.time(), servers()
            for k in range(commits):
                c.psql("primary", f"UPDATE tbl_setting_para SET value = '{100 + k}' "
                       f"WHERE id = {para}", db=db)
                time.sleep(max(0.0, t1 + k + 1 - time.time()))
            t2, s2 = time.time(), servers()
        finally:
            harness.stop_hosts(procs, reaper, timeout=15)
        quiet_rate = (s1 - s0) / (t1 - t0)
        extra = (s2 - s1) - quiet_rate * (t2 - t1)
        return {"services": services, "hosts": hosts, "commits": commits,
                "server_ms_per_commit_per_host": max(0.0, extra) * 1000 / commits / hosts}

    def fleet_start(self, hosts, services, reaper):
        """`hosts` hosts started at once on a tree of `services` services,
        none with anything to answer from: how long until each first answers
        the probe, and the servers' CPU until all did (or the limit)."""
        c = self.cluster
        db, folder, env, tree_bytes = self.tree_database(services, f"fleet{hosts}x")
        limit = self.args.fleet_limit
        servers = lambda: processes.cpu_seconds(processes.server_pids(c.data.values()))
        s0 = servers()
        t0 = time.time()
        procs = self.spawn_tree_hosts(hosts, services, folder, env, t0 + limit + 30, reaper)
        warm = {}
        try:
            while len(warm) < hosts and time.time() < t0 + limit:
                time.sleep(0.5)
                for i in range(hosts):
                    if i in warm:
                        continue
                    with open(os.path.join(folder, f"host{i}.out"), errors="replace") as f:
                        for line in f:
                            if line.startswith("s "):
                                warm[i] = int(line.split()[1]) / 1e9 - t0
                                break
            t1, s1 = time.time(), servers()
            after = self.commits_after_start(db, folder, hosts, warm) if len(warm) == hosts else None
        finally:
            harness.stop_hosts(procs, reaper, timeout=15)
        times = sorted(warm.values())
        return {"hosts": hosts, "services": services, "settings_bytes": tree_bytes,
                "after_p50_ms": None if not after or not after[0] else
                analysis.percentile(after[0], 50) * 1000,
                "after_p99_ms": None if not after or not after[0] else
                analysis.percentile(after[0], 99) * 1000,
                "after_unseen": None if not after else after[1],
                "after_commits": None if not after else after[2],
                "timeout_s": env.get("OXIL_SETTINGS_PG_TIMEOUT", "10 (default)"),
                "limit_s": limit, "warm": len(warm),
                "warm_p50_s": analysis.percentile(times, 50), "warm_max_s": times[-1] if times else None,
                "server_cpu_s": s1 - s0, "server_cpu_s_per_host": (s1 - s0) / hosts,
                "window_s": t1 - t0}

    def commits_after_start(self, db, folder, hosts, warm, commits=10):
        """Once a fleet is warm, `commits` one-entry commits a second on its
        store, on which the run ran no ANALYZE: each dated by its commit timestamp, each
        host's delay to its first lookup answering it, and the pairs never
        seen within 5 s of the last."""
        c = self.cluster
        para = harness.probe_para_id(c, db)
        made = []
        for k in range(commits):
            value = 1000 + k
            # Two statements, two transactions: the second reads the first's
            # commit timestamp.
            out = subprocess.run(
                c.psql_command("primary", db) + [
                    "-v", "ON_ERROR_STOP=1", "-c",
                    f"UPDATE tbl_setting_para SET value = '{value}' WHERE id = {para}", "-c",
                    "SELECT extract(epoch FROM pg_xact_commit_timestamp(xmin)) "
                    f"FROM tbl_setting_para WHERE id = {para}"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30, cwd="/")
            if out.returncode != 0:
                raise RuntimeError(f"a commit after the fleet's start: {out.stderr.strip()}")
            made.append((value, float(out.stdout.strip().splitlines()[-1])))
            time.sleep(1.0)
        time.sleep(5.0)
        delays, unseen = [], 0
        for i in range(hosts):
            seen = []
            with open(os.path.join(folder, f"host{i}.out"), errors="replace") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 3 and parts[0] == "s" and parts[2].lstrip("-").isdigit():
                        seen.append((int(parts[1]) / 1e9, int(parts[2])))
            for value, committed in made:
                times = [t for t, v in seen if v >= value]
                if times:
                    delays.append(max(0.0, times[0] - committed))
                else:
                    unseen += 1
        return delays, unseen, commits

    # -- one phase -------------------------------------------------------------
    def spawn_hosts(self, n, folder, until, iterations, reaper):
        on, off = self.host_environments(
            self.cluster.reader_location(), f"corbaloc::127.0.0.1:{self.listeners[0].port},"
            f":127.0.0.1:{self.listeners[1].port}/YolBus")
        hosts = []
        for i in range(n):
            stale_off = i % 2 == 1
            proc = self.spawn_host(i, folder, until, iterations, off if stale_off else on, reaper)
            hosts.append((i, stale_off, proc))
        return hosts

    def stop_servers(self, names):
        errors = []

        def stop(name):
            try:
                self.cluster.stop(name)
            except Exception as e:  # reported below, from the main thread
                errors.append(e)

        threads = [threading.Thread(target=stop, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=90)
        if errors:
            raise errors[0]

    def phase(self, n, reaper):
        a, p = self.args, self.profile
        started = time.time()
        folder = os.path.join(self.logs, f"n{n}")
        os.makedirs(folder)
        self.listeners = [processes.Listener(self.listener_program, processes.free_port(),
                                             folder, f"listener{k}", reaper) for k in (1, 2)]
        for listener in self.listeners:
            listener.start()
        committer = workload.Committer(self.cluster, self.para_id, p["commit_rate"],
                                       self.next_value, os.path.join(folder, "writer.err"))
        sampler = workload.Sampler(self.cluster, a.sample_interval,
                                   os.path.join(folder, "sampler.err"))
        committer.start()
        sampler.start()
        warmup = p["warmup"] + p["warmup_per_host"] * n
        planned = warmup + p["quiet"] + p["steady"] + 3 * p["down"] + 2 * p["gap"] + p["tail"]
        # Room for stops and starts that take long under load; the hosts end
        # on SIGTERM at the phase's end, and at these bounds at the latest.
        iterations = int((planned + 120) * 1000 / a.period_ms) + 100
        hosts = self.spawn_hosts(n, folder, time.time() + planned + 300, iterations, reaper)
        t0 = time.time() + warmup
        ev = {"t0": t0}
        host_pids = [proc.pid for _, _, proc in hosts]
        cpu = {}

        def take_cpu(name):
            servers = processes.server_pids(self.cluster.data.values())
            cpu[name] = (time.time(), processes.cpu_seconds(host_pids),
                         processes.cpu_seconds(servers))

        try:
            ev["quiet"] = after(t0, 1.0)
            take_cpu("quiet")
            ev["commits"] = after(t0, p["quiet"])
            take_cpu("commits")
            committer.enabled.set()
            after(ev["commits"], p["steady"])
            enough = time.time() + p["steady"]
            while committer.made() < p["commits"] and time.time() < enough:
                time.sleep(0.1)
            ev["primary_down"] = time.time()
            take_cpu("primary_down")
            self.cluster.stop("primary")
            after(ev["primary_down"], p["down"])
            self.cluster.start("primary")
            ev["primary_up"] = time.time()
            ev["listener_down"] = after(ev["primary_up"], p["gap"])
            self.listeners[0].stop()
            ev["listener_stopped"] = time.time()
            after(ev["listener_down"], p["down"])
            self.listeners[0].start()
            ev["listener_up"] = time.time()
            ev["both_down"] = after(ev["listener_up"], p["gap"])
            self.stop_servers(["primary", "standby"])
            after(ev["both_down"], p["down"])
            self.cluster.start("primary")
            self.cluster.start("standby")
            ev["both_up"] = time.time()
            ev["end"] = after(ev["both_up"], p["tail"])
        finally:
            committer.enabled.clear()
            harness.stop_hosts([proc for *_, proc in hosts], reaper, timeout=15)
            time.sleep(0.3)  # the last messages' lines
            for listener in self.listeners:
                listener.stop()
            committer.stop()
            sampler.stop()
        self.next_value = committer.value
        parsed = [harness.read_host(folder, i, stale_off, proc) for i, stale_off, proc in hosts]
        # The next phase starts from a standby that has caught up.
        self.cluster.wait_replayed()
        files = self.listeners[0].files + self.listeners[1].files
        return analysis.summarize({
            "hosts": parsed, "events": ev, "samples": sampler.samples,
            "commits": committer.records, "commit_late": committer.late,
            "listener_files": files,
            "iterations_planned": int((ev["end"] - t0 + warmup) * 1000 / a.period_ms),
            "duration_s": time.time() - started, "cpu": cpu, "commit_rate": p["commit_rate"]})


# -- the table -----------------------------------------------------------------
def codes_text(codes):
    return ", ".join(f"{k} x{v}" for k, v in sorted(codes.items())) or "-"


def table(summaries, run_info):
    cols = [f"N = {s['hosts']}" for s in summaries]
    rows = [
        ("lookups/s, all hosts, whole phase", [fmt(s["lookups_per_s"]) for s in summaries]),
        ("statements/s received, nothing changing",
         [fmt(s["statements_per_s_quiet"], 1) for s in summaries]),
        (f"statements/s received, {run_info['commit_rate']:g} commit/s",
         [fmt(s["statements_per_s_commits"], 1) for s in summaries]),
        ("statements/s received while the primary is down (the standby's)",
         [fmt(s["statements_per_s_primary_down"], 1) for s in summaries]),
        ("lookups/s, all hosts, nothing changing / commits running",
         [f"{fmt(s['lookups_per_s_quiet'])} / {fmt(s['lookups_per_s_commits'])}"
          for s in summaries]),
        ("longest lookup while commits run (ms)",
         [fmt(s["max_lookup_ms_commits"], 1) for s in summaries]),
        ("cores busy, nothing changing: hosts / servers",
         [f"{fmt(s.get('host_cores_quiet'), 2)} / {fmt(s.get('server_cores_quiet'), 2)}"
          for s in summaries]),
        ("cores busy, commits running: hosts / servers",
         [f"{fmt(s.get('host_cores_commits'), 2)} / {fmt(s.get('server_cores_commits'), 2)}"
          for s in summaries]),
        ("commit to seen p50 / p99 / max (ms)",
         [f"{fmt(s['seen_p50_ms'], 1)} / {fmt(s['seen_p99_ms'], 1)} / {fmt(s['seen_max_ms'], 1)}"
          for s in summaries]),
        ("statements per host per commit (beyond the quiet rate)",
         [fmt(s.get("statements_per_host_per_commit"), 2) for s in summaries]),
        ("server CPU per commit per host (ms, beyond the quiet rate)",
         [fmt(s.get("server_ms_per_commit_per_host"), 2) for s in summaries]),
        ("statements per host per second while the primary is down / largest 0.5 s sample "
         "over that phase's mean",
         [f"{fmt(s.get('statements_per_host_per_s_primary_down'), 2)} / "
          f"{fmt(s.get('primary_down_peak_over_mean'), 1)}" for s in summaries]),
        ("commits measured / commit x host pairs (never seen)",
         [f"{s['commits_steady']} / {s['seen_samples']} ({s['seen_missing']})"
          for s in summaries]),
        ("the writer's clock after each commit, later than its commit timestamp, "
         "p50 / max (ms)",
         [f"{fmt(s.get('writer_late_p50_ms'), 1)} / {fmt(s.get('writer_late_max_ms'), 1)}"
          for s in summaries]),
        ("failed lookups, primary down: stale-if-error on / off",
         [f"{s['primary_failed_on']} / {s['primary_failed_off']}" for s in summaries]),
        ("failed lookups, both servers down: on / off",
         [f"{s['both_failed_on']} / {s['both_failed_off']}" for s in summaries]),
        ("failed lookups, listener 1 down: on / off",
         [f"{s['listener_failed_on']} / {s['listener_failed_off']}" for s in summaries]),
        ("listing's codes at failure streaks, primary down",
         [codes_text(s["primary_codes"]) for s in summaries]),
        ("listing's codes at failure streaks, both down",
         [codes_text(s["both_codes"]) for s in summaries]),
        ("longest lookup (ms): primary down / both down",
         [f"{fmt(s['primary_max_lookup_ms'], 1)} / {fmt(s['both_max_lookup_ms'], 1)}"
          for s in summaries]),
        ("messages as listener 1 stops (calls from 1 s before until it is gone): "
         "sent / once / lost / dup",
         [messages_text(s["messages_listener_stopping"]) for s in summaries]),
        ("messages, listener 1 down: sent / once / lost / dup",
         [messages_text(s["messages_listener_down"]) for s in summaries]),
        ("longest ts_yolMsg, listener 1 down (ms)",
         [fmt(s["message_max_ms_listener_down"], 1) for s in summaries]),
        ("messages, whole phase: sent / once / lost / dup",
         [messages_text(s["messages_all"]) for s in summaries]),
        ("RSS per host, mean / largest peak (kB)",
         [f"{fmt(s['rss_kb_mean'])} / {fmt(s['rss_kb_max'])}" for s in summaries]),
        ("heap growth of a host at its first lookup, as is / after malloc_trim (kB)",
         [f"{fmt(s['anon_growth_kb_mean'])} / {fmt(s.get('anon_trimmed_kb_mean'))}"
          for s in summaries]),
        ("host iterations run late, all hosts (iterations per host)",
         [f"{s['hosts_late_iterations']} ({s['iterations_planned']})" for s in summaries]),
        ("hosts that did not end cleanly", [fmt(s["hosts_not_ended"]) for s in summaries]),
        ("phase time (s)", [fmt(s["duration_s"], 1) for s in summaries]),
    ]
    return "\n".join(tables.table(cols, rows))


def fleet_start_table(starts):
    if not starts:
        return []
    cols = [f"{st['hosts']} hosts, {st['services']:,} services" for st in starts]
    rows = [
        ("settings text (bytes)", [fmt(st["settings_bytes"]) for st in starts]),
        ("hosts warm (within the limit, s)",
         [f"{st['warm']} of {st['hosts']} ({st['limit_s']:.0f})" for st in starts]),
        ("time to warm p50 / max (s)",
         [f"{fmt(st['warm_p50_s'], 1)} / {fmt(st['warm_max_s'], 1)}" for st in starts]),
        ("server CPU until all warm: total / per host (s)",
         [f"{fmt(st['server_cpu_s'], 1)} / {fmt(st['server_cpu_s_per_host'], 2)}"
          for st in starts]),
        ("then one-entry commits, no ANALYZE run: seen p50 / p99 (ms) (pairs never seen)",
         [("-" if st.get("after_commits") is None else
           f"{fmt(st['after_p50_ms'], 1)} / {fmt(st['after_p99_ms'], 1)} "
           f"({st['after_unseen']} of {st['after_commits'] * st['hosts']})") for st in starts]),
    ]
    return tables.table(cols, rows) + ["", "Hosts started together, each with no state yet, "
                                       "on the primary alone; warm: the first answer to the "
                                       "probe; OXIL_SETTINGS_PG_TIMEOUT as the hosts' "
                                       "environment has it.", ""]


def tree_cost_table(costs):
    if not costs:
        return []
    lines = ["| one-entry commits, 10 hosts | " +
             " | ".join(f"{c['services']:,} services" for c in costs) + " |",
             "| --- | " + " | ".join("---:" for _ in costs) + " |",
             "| server CPU per commit per host (ms) | " +
             " | ".join(fmt(c["server_ms_per_commit_per_host"], 3) for c in costs) + " |"]
    return lines


def etcd_table(summaries, etcd):
    """Ours at the largest N beside etcd's watchers, measured in this run."""
    if not etcd:
        return []
    if "missing" in etcd:
        return [f"etcd beside: not measured, {etcd['missing']}."]
    ours = summaries[-1]
    rows = [
        ("commit (put) to seen p50 / p99 / max (ms)",
         [f"{fmt(ours['seen_p50_ms'], 1)} / {fmt(ours['seen_p99_ms'], 1)} / "
          f"{fmt(ours['seen_max_ms'], 1)}",
          f"{fmt(etcd['seen_sent_p50_ms'], 1)} / {fmt(etcd['seen_sent_p99_ms'], 1)} / "
          f"{fmt(etcd['seen_sent_p100_ms'], 1)}"]),
        ("the same from the put's reply (ms)",
         ["-", f"{fmt(etcd['seen_returned_p50_ms'], 1)} / {fmt(etcd['seen_returned_p99_ms'], 1)}"
               f" / {fmt(etcd['seen_returned_p100_ms'], 1)}"]),
        ("server CPU per commit (put) per host (watcher) (ms, beyond the quiet rate)",
         [fmt(ours.get("server_ms_per_commit_per_host"), 3),
          fmt(etcd["server_ms_per_put_per_watcher"], 3)]),
        ("cores busy while committing: servers",
         [fmt(ours.get("server_cores_commits"), 2), fmt(etcd["server_cores_puts"], 2)]),
        ("commits (puts) / pairs measured (never seen)",
         [f"{ours['commits_steady']} / {ours['seen_samples']} ({ours['seen_missing']})",
          f"{etcd['puts']} / {etcd['pairs']} ({etcd['unseen']})"]),
    ]
    return tables.table([f"ours, N = {ours['hosts']} hosts",
                         f"etcd 3.4, {etcd['watchers']} watchers"], rows) + [
        "", f"etcd: one server, {etcd['watchers']} `etcdctl watch` processes on one key, a put "
        f"about once a second through its JSON gateway (round trip p50 "
        f"{fmt(etcd['put_round_trip_p50_ms'], 1)} ms), after the phases above, on the same "
        "cores; a put is dated by the moment it was sent (the second row: by its reply), "
        "a watcher's sight by the moment its line was read.", ""]


def targets(summaries, tree_bytes, costs=()):
    """(target, measured, met) for each target of the run."""
    small, large = summaries[0], summaries[-1]
    out = []
    per_commit = large.get("statements_per_host_per_commit")
    out.append((f"at most 2 statements per host per commit at N = {large['hosts']}",
                fmt(per_commit, 2), per_commit is not None and per_commit <= 2))
    down = large.get("statements_per_host_per_s_primary_down")
    peak = large.get("primary_down_peak_over_mean")
    out.append(("while the primary is down: at most 2 statements per host per second, and no "
                "0.5 s sample above 3 x that phase's mean",
                f"{fmt(down, 2)}/s, largest sample {fmt(peak, 1)} x the mean",
                down is not None and down <= 2 and (peak is None or peak <= 3)))
    if len(costs) >= 2 and costs[0]["server_ms_per_commit_per_host"] > 0:
        ratio = costs[-1]["server_ms_per_commit_per_host"] / costs[0]["server_ms_per_commit_per_host"]
        out.append((f"server CPU per commit per host at {costs[-1]['services']:,} services at "
                    f"most 1.5 x that at {costs[0]['services']:,}", f"{ratio:.2f} x",
                    ratio <= 1.5))
    q_small = small["statements_per_s_quiet"] or 0.0
    q_large = large["statements_per_s_quiet"]
    if q_large is not None and len(summaries) > 1:
        met = q_large <= 2 * q_small + 5
        out.append((f"store load does not grow with N while nothing changes "
                    f"(N = {large['hosts']} at most 2 x N = {small['hosts']} + 5/s)",
                    f"{q_small:.1f} -> {q_large:.1f} statements/s", met))
    p99 = large["seen_p99_ms"]
    out.append((f"commit to seen p99 < 50 ms at N = {large['hosts']}",
                f"{fmt(p99, 1)} ms", p99 is not None and p99 < 50))
    primary = sum(s["primary_failed_on"] for s in summaries)
    primary_off = sum(s["primary_failed_off"] for s in summaries)
    out.append(("0 failed lookups while the primary is down, stale-if-error on (the default)",
                f"{primary} (with it off: {primary_off})", primary == 0))
    both = sum(s["both_failed_on"] for s in summaries)
    out.append(("0 failed lookups while both servers are down, stale-if-error on", f"{both}",
                both == 0))
    lost = sum(s["messages_listener_down"]["lost"] for s in summaries)
    dup = sum(s["messages_listener_down"]["duplicated"] for s in summaries)
    stop_lost = sum(s["messages_listener_stopping"]["lost"] for s in summaries)
    stop_dup = sum(s["messages_listener_stopping"]["duplicated"] for s in summaries)
    out.append(("0 messages lost or duplicated while one listener is down",
                f"{lost} lost, {dup} duplicated (as it stopped: {stop_lost} lost, {stop_dup} "
                "duplicated)", lost == 0 and dup == 0))
    growth = max((s["anon_growth_kb_mean"] or 0) for s in summaries) * 1024
    out.append((f"memory per host within 2 x the tree ({tree_bytes:,} bytes of settings text)",
                f"{growth / tree_bytes:.2f} x (heap growth at the first lookup)",
                growth <= 2 * tree_bytes))
    return out


def validity(summaries, min_commits=0):
    """Reasons the run did not test what it says, if any."""
    problems = []
    for s in summaries:
        n = s["hosts"]
        if s["hosts_not_ended"]:
            problems.append(f"N = {n}: {s['hosts_not_ended']} hosts did not end cleanly; "
                            + "; ".join(s["host_errors"]))
        if s["commits_failed_primary_down"] == 0:
            problems.append(f"N = {n}: no commit failed while the primary was down")
        if s["stale_off_hosts"] and s["both_failed_off"] == 0:
            problems.append(f"N = {n}: hosts with stale-if-error off never failed while both "
                            "servers were down")
        if s["messages_listener_down"]["sent"] == 0:
            problems.append(f"N = {n}: no message was sent while listener 1 was down")
        if s["commits_steady"] < min_commits:
            problems.append(f"N = {n}: {s['commits_steady']} commits in the steady window, "
                            f"fewer than {min_commits}")
        if s["seen_samples"] == 0:
            problems.append(f"N = {n}: no commit was seen by any host")
    return problems


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-scale", help="build folder with the programs")
    parser.add_argument("--hosts", default=None, help="host counts, comma-separated (10,50,200)")
    parser.add_argument("--profile", choices=sorted(PROFILES), default="default",
                        help="default: the full run; quick: 5 hosts, a small tree and short "
                             "phases, to see that the run works; its targets are set for the "
                             "full run and are shown, not judged (unless --assert-outages)")
    harness.add_host_options(parser)
    parser.add_argument("--tree-sizes", default=None,
                        help="tree sizes whose one-entry commit cost is measured first "
                             "(comma-separated, default 2000,20000; 'none' to skip; the quick "
                             "profile skips it)")
    parser.add_argument("--etcd-watchers", type=int, default=None,
                        help="watchers of the etcd server measured after the phases, where "
                             "etcd is installed (default 200; 0 to skip; the quick profile "
                             "skips it)")
    parser.add_argument("--fleet-start", default="none",
                        help="fleet starts measured first, as HOSTSxSERVICES, comma-separated "
                             "(e.g. 50x200000; default none): that many hosts started at once "
                             "on a tree of that size")
    parser.add_argument("--fleet-limit", type=float, default=300,
                        help="seconds a fleet start may take before it is given up")
    parser.add_argument("--sample-interval", type=float, default=0.5)
    parser.add_argument("--out", default=None, help="folder for summary.json and the pictures")
    parser.add_argument("--readme", default=None, help="write the table into this README")
    parser.add_argument("--assert-outages", action="store_true",
                        help="exit 1 unless every outage target is met")
    parser.add_argument("--no-plots", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the logs and server folders")
    parser.add_argument("--time-limit", type=float, default=900, help="seconds for the run")
    for name in ("host", "listener", "settings"):
        parser.add_argument(f"--{name}-program", default=None)
    args = parser.parse_args(argv)
    default_hosts = "5" if args.profile == "quick" else "10,50,200"
    try:
        args.hosts = [int(x) for x in (args.hosts or default_hosts).split(",")]
    except ValueError:
        parser.error("--hosts takes counts like 10,50,200")
    sizes = args.tree_sizes or ("none" if args.profile == "quick" else "2000,20000")
    try:
        args.tree_sizes = [] if sizes == "none" else [int(x) for x in sizes.split(",")]
    except ValueError:
        parser.error("--tree-sizes takes sizes like 2000,20000, or none")
    if any(n < 1 or n > 1000000 for n in args.tree_sizes):
        parser.error("--tree-sizes: each size from 1 to 1000000")
    if not args.hosts or any(n < 1 or n > 2000 for n in args.hosts):
        parser.error("--hosts: each count from 1 to 2000")
    harness.check_host_options(parser, args)
    try:
        args.fleet_start = [] if args.fleet_start == "none" else [
            tuple(int(x) for x in item.split("x")) for item in args.fleet_start.split(",")]
    except ValueError:
        parser.error("--fleet-start takes HOSTSxSERVICES items like 50x200000, or none")
    if any(len(f) != 2 or not 1 <= f[0] <= 2000 or not 1 <= f[1] <= 1000000
           for f in args.fleet_start):
        parser.error("--fleet-start: 1 to 2000 hosts on 1 to 1000000 services each")
    if not 1 <= args.fleet_limit <= 3600:
        parser.error("--fleet-limit: 1 to 3600 seconds")
    if args.etcd_watchers is None:
        args.etcd_watchers = 0 if args.profile == "quick" else 200
    if not 0 <= args.etcd_watchers <= 2000:
        parser.error("--etcd-watchers: a count from 0 to 2000")
    if not args.time_limit > 0:
        parser.error("--time-limit must be positive")
    return args


def main(argv):
    args = parse_args(argv)
    bindir = harness.postgres_or_skip("scale")
    if bindir is None:
        return harness.SKIP
    run = Run(args, bindir)
    out = args.out or os.path.join(args.build, "scale")
    os.makedirs(out, exist_ok=True)
    if not run.execute():
        return 1
    summaries, costs = run.summaries, run.costs

    elapsed = time.time() - run.started
    cores = len(os.sched_getaffinity(0))
    info = {"commit_rate": run.profile["commit_rate"], "tree_bytes": run.tree_bytes,
            "services": run.profile["services"], "run_s": elapsed, "cores": cores}
    text = [table(summaries, info), "",
            f"Whole run: {elapsed:.0f} s on {cores} cores; tree: {run.profile['services']:,} "
            f"services, {run.profile['agents']} agents, two nodes of "
            f"{run.profile['node_services']}, {run.tree_bytes:,} bytes of settings text; each "
            f"host: {args.burst} lookups every {args.period_ms} ms, a message every "
            f"{args.message_every_ms} ms; writer: {run.profile['commit_rate']:g} commit/s; "
            "odd-numbered hosts run with OXIL_SETTINGS_STALE_IF_ERROR=0.", ""]
    if costs:
        text += tree_cost_table(costs) + [""]
    text += fleet_start_table(run.starts)
    text += etcd_table(summaries, run.etcd)
    goals = targets(summaries, run.tree_bytes, costs)
    text += tables.targets_table(goals, judged=args.profile != "quick")
    problems = validity(summaries, run.profile["commits"])
    text += tables.problems_lines(problems)
    report = "\n".join(text)
    run.publish(report, out, {"info": info, "phases": summaries, "tree_costs": costs,
                              "fleet_starts": run.starts,
                              "etcd": run.etcd},
                lambda folder: plots.draw(summaries, folder))
    if args.readme:
        tables.update_readme(args.readme, report, README_BEGIN, README_END, "scale")
    if args.assert_outages:
        outage = [g for g in goals if re.match(r"0 (failed|messages)", g[0])]
        return run.verdict([(t, m) for t, m, ok in outage if not ok] + [(p, "") for p in problems])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
