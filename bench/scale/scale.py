#!/usr/bin/env python3
"""The scale run: many host processes on one machine against a PostgreSQL
primary with a streaming hot standby and two bus listeners, through a
primary outage, a listener outage and an outage of both database servers.
Prints the table; writes summary.json and the pictures into --out.

Exit status: 0 done (and, with --assert-outages, every outage target met),
1 failed or a target missed, 2 usage, 77 no PostgreSQL server installed."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import analysis  # noqa: E402
import plots  # noqa: E402
import processes  # noqa: E402
import workload  # noqa: E402

SKIP = 77

# A phase's time line in seconds: nothing changes for `quiet`, then the writer
# commits for `steady` before the first outage; each outage lasts `down`
# from the moment its stop begins, and the next starts `gap` after the
# recovery is complete; the phase ends `tail` after the last recovery. Each
# step waits from the end of the one before, so that a slow stop or start
# under load shortens no window.
PROFILES = {
    "default": dict(warmup=2.0, warmup_per_host=0.02, quiet=6, steady=10, down=6, gap=4, tail=10,
                    commit_rate=1.0, services=2000, agents=200, node_services=250),
    "quick": dict(warmup=1.5, warmup_per_host=0.02, quiet=2, steady=3, down=3, gap=2, tail=4,
                  commit_rate=2.0, services=200, agents=20, node_services=20),
}

README_BEGIN = "<!-- scale-table:begin -->"
README_END = "<!-- scale-table:end -->"


def find_program(build, name, explicit):
    if explicit:
        return explicit
    for sub in ("bin", "bench/scale", "tests/scale/host", "tools/yolbus-listen",
                "platform/settingsdb/tools", "."):
        path = os.path.join(build, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise SystemExit(f"scale: {name} is not in {build} (build it first, e.g. scripts/scale)")


class Run:
    def __init__(self, args):
        self.args = args
        self.profile = dict(PROFILES[args.profile])
        for key in ("commit_rate", "services"):
            value = getattr(args, key)
            if value is not None:
                self.profile[key] = value
        self.hosts_started = []
        self.listeners = []

    # -- setup ---------------------------------------------------------------
    def setup(self, reaper):
        a = self.args
        self.root = tempfile.mkdtemp(prefix="yolconfig-scale.")
        os.chmod(self.root, 0o755)
        if not a.keep:
            reaper.folder(self.root)
        self.logs = os.path.join(self.root, "logs")
        most = max(a.hosts)
        # Each host may hold the cache's connection and one for change notices.
        self.cluster = processes.Cluster(self.bindir, self.root, reaper,
                                         max_connections=3 * most + 40)
        os.makedirs(self.logs)
        self.cluster.init_primary()
        tree = os.path.join(self.logs, "tree.ini")
        p = self.profile
        self.tree_bytes = workload.write_tree(tree, p["services"], p["agents"], p["node_services"])
        admin = self.cluster.conninfo("primary", self.cluster.admin)
        for command in (["init", admin], ["import", admin, tree]):
            result = subprocess.run([self.settings_tool] + command, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, timeout=300)
            if result.returncode != 0:
                raise RuntimeError(f"oxil-settings {command[0]} failed: {result.stdout.strip()}")
        self.cluster.grant_reader()
        self.para_id = int(self.cluster.psql(
            "primary", "SELECT p.id FROM tbl_setting_para p JOIN tbl_setting_group g ON "
            f"g.id = p.group_id WHERE g.name = '/oxil/sac/services/{workload.PROBE}/' "
            "AND p.name = 'moduleid'"))
        self.next_value = 2
        self.cluster.start_standby()

    # -- what a commit costs the server, by tree size --------------------------
    def tree_cost(self, services, reaper, hosts=10, commits=10):
        """Server CPU per one-entry commit per host on a database of its own
        holding `services` services: `hosts` hosts look up while nothing
        changes, then while `commits` commits run at one a second; the quiet
        window's rate is taken off."""
        c = self.cluster
        db = f"oxil_tree_{services}"
        c.psql("primary", f"CREATE DATABASE {db}", db="postgres")
        folder = os.path.join(self.logs, f"tree{services}")
        os.makedirs(folder)
        tree = os.path.join(folder, "tree.ini")
        workload.write_tree(tree, services, max(1, services // 10), 250)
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
        para = int(c.psql(
            "primary", "SELECT p.id FROM tbl_setting_para p JOIN tbl_setting_group g ON "
            f"g.id = p.group_id WHERE g.name = '/oxil/sac/services/{workload.PROBE}/' "
            "AND p.name = 'moduleid'", db=db))
        env = dict(os.environ, OXIL_SETTINGS_DB=(f"host={c.sock} port={c.ports['primary']} "
                                                 f"dbname={db} user=oxil_reader"),
                   YOL_BUS_ENDPOINT="corbaloc::127.0.0.1:9/YolBus")
        window = float(commits)
        until = time.time() + 3 + 2 * window + 30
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
            for proc in procs:
                if proc.poll() is None:
                    proc.terminate()
            for proc in procs:
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
        quiet_rate = (s1 - s0) / (t1 - t0)
        extra = (s2 - s1) - quiet_rate * (t2 - t1)
        return {"services": services, "hosts": hosts, "commits": commits,
                "server_ms_per_commit_per_host": max(0.0, extra) * 1000 / commits / hosts}

    # -- one phase -------------------------------------------------------------
    def spawn_hosts(self, n, folder, until, iterations, reaper):
        a = self.args
        base = dict(os.environ)
        base["OXIL_SETTINGS_DB"] = self.cluster.reader_location()
        base["YOL_BUS_ENDPOINT"] = (f"corbaloc::127.0.0.1:{self.listeners[0].port},"
                                    f":127.0.0.1:{self.listeners[1].port}/YolBus")
        base.pop("OXIL_SETTINGS_STALE_IF_ERROR", None)
        off = dict(base, OXIL_SETTINGS_STALE_IF_ERROR="0")
        hosts = []
        for i in range(n):
            stale_off = i % 2 == 1
            out = open(os.path.join(folder, f"host{i}.out"), "w")
            err = open(os.path.join(folder, f"host{i}.err"), "w")
            command = [self.host_program, "--id", str(i), "--until-ns", str(int(until * 1e9)),
                       "--services", str(self.profile["services"]), "--period-ms",
                       str(a.period_ms), "--burst", str(a.burst), "--message-every-ms",
                       str(a.message_every_ms), "--max-iterations", str(iterations),
                       "--probe", workload.PROBE, "--prefix", workload.PREFIX]
            proc = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    env=off if stale_off else base)
            out.close()
            err.close()
            reaper.pid(proc.pid)
            hosts.append((i, stale_off, proc))
            self.hosts_started.append(proc)
        return hosts

    def stop_hosts(self, hosts, reaper, timeout=15):
        for _, _, proc in hosts:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + timeout
        for _, _, proc in hosts:
            try:
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            reaper.unpid(proc.pid)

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

        def after(start, seconds):
            delay = start + seconds - time.time()
            if delay > 0:
                time.sleep(delay)
            return time.time()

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
            ev["primary_down"] = after(ev["commits"], p["steady"])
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
            self.stop_hosts(hosts, reaper)
            time.sleep(0.3)  # the last messages' lines
            for listener in self.listeners:
                listener.stop()
            committer.stop()
            sampler.stop()
        self.next_value = committer.value
        parsed = []
        for i, stale_off, proc in hosts:
            h = analysis.parse_host(os.path.join(folder, f"host{i}.out"), i, stale_off)
            h.returncode = proc.returncode
            with open(os.path.join(folder, f"host{i}.err"), errors="replace") as f:
                h.stderr = f.read(2000)
            parsed.append(h)
        # The next phase starts from a standby that has caught up.
        self.cluster.wait_replayed()
        files = self.listeners[0].files + self.listeners[1].files
        return analysis.summarize({
            "hosts": parsed, "events": ev, "samples": sampler.samples,
            "commits": committer.records, "listener_files": files,
            "iterations_planned": int((ev["end"] - t0 + warmup) * 1000 / a.period_ms),
            "duration_s": time.time() - started, "cpu": cpu, "commit_rate": p["commit_rate"]})


# -- the table -----------------------------------------------------------------
def fmt(value, digits=0):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:,.{digits}f}"
    return f"{value:,}"


def codes_text(codes):
    return ", ".join(f"{k} x{v}" for k, v in sorted(codes.items())) or "-"


def messages_text(m):
    return f"{m['sent']} / {m['once']} / {m['lost']} / {m['duplicated']}"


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
        ("commit x host pairs measured (never seen)",
         [f"{s['seen_samples']} ({s['seen_missing']})" for s in summaries]),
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
    lines = ["| measured | " + " | ".join(cols) + " |",
             "| --- | " + " | ".join("---:" for _ in cols) + " |"]
    lines += [f"| {name} | " + " | ".join(values) + " |" for name, values in rows]
    return "\n".join(lines)


def tree_cost_table(costs):
    if not costs:
        return []
    lines = ["| one-entry commits, 10 hosts | " +
             " | ".join(f"{c['services']:,} services" for c in costs) + " |",
             "| --- | " + " | ".join("---:" for _ in costs) + " |",
             "| server CPU per commit per host (ms) | " +
             " | ".join(fmt(c["server_ms_per_commit_per_host"], 3) for c in costs) + " |"]
    return lines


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


def validity(summaries):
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
        if s["seen_samples"] == 0:
            problems.append(f"N = {n}: no commit was seen by any host")
    return problems


def update_readme(path, text):
    with open(path) as f:
        content = f.read()
    begin, end = content.find(README_BEGIN), content.find(README_END)
    if begin < 0 or end < begin:
        raise SystemExit(f"scale: {path} has no {README_BEGIN} ... {README_END} section")
    content = content[:begin + len(README_BEGIN)] + "\n" + text + "\n" + content[end:]
    with open(path, "w") as f:
        f.write(content)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-scale", help="build folder with the programs")
    parser.add_argument("--hosts", default=None, help="host counts, comma-separated (10,50,200)")
    parser.add_argument("--profile", choices=sorted(PROFILES), default="default")
    parser.add_argument("--period-ms", type=int, default=20, help="each host's loop period")
    parser.add_argument("--burst", type=int, default=4, help="lookups per iteration, probe too")
    parser.add_argument("--message-every-ms", type=int, default=500)
    parser.add_argument("--commit-rate", type=float, default=None, help="commits per second")
    parser.add_argument("--services", type=int, default=None, help="services in the tree")
    parser.add_argument("--tree-sizes", default=None,
                        help="tree sizes whose one-entry commit cost is measured first "
                             "(comma-separated, default 2000,20000; 'none' to skip; the quick "
                             "profile skips it)")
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
    if not 1 <= args.period_ms <= 10000 or not 1 <= args.burst <= 100:
        parser.error("--period-ms 1..10000, --burst 1..100")
    if args.commit_rate is not None and not 0.1 <= args.commit_rate <= 50:
        parser.error("--commit-rate 0.1..50")
    if args.services is not None and not 1 <= args.services <= 1000000:
        parser.error("--services 1..1000000")
    if not 0 <= args.message_every_ms <= 60000 or not 0.1 <= args.sample_interval <= 10:
        parser.error("--message-every-ms 0..60000, --sample-interval 0.1..10")
    if not args.time_limit > 0:
        parser.error("--time-limit must be positive")
    return args


def main(argv):
    args = parse_args(argv)
    bindir = processes.postgres_bindir()
    if bindir is None:
        print("scale: skipped, no PostgreSQL server installed (scripts/deps installs it)")
        return SKIP
    run = Run(args)
    run.bindir = bindir
    run.host_program = find_program(args.build, "yolconfig_scale_host", args.host_program)
    run.listener_program = find_program(args.build, "yolbus-listen", args.listener_program)
    run.settings_tool = find_program(args.build, "oxil-settings", args.settings_program)
    out = args.out or os.path.join(args.build, "scale")
    os.makedirs(out, exist_ok=True)

    # SIGTERM and SIGHUP end the run as Ctrl-C does: through the cleanup.
    def leave(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGHUP, leave)
    started = time.time()
    reaper = processes.Reaper()
    clean = False
    summaries = []
    try:
        run.setup(reaper)
        print(f"scale: cluster and listeners on {run.root}; tree of {run.tree_bytes:,} bytes",
              file=sys.stderr)
        costs = []
        for size in args.tree_sizes:
            print(f"scale: commit cost at {size:,} services ...", file=sys.stderr)
            costs.append(run.tree_cost(size, reaper))
        for n in args.hosts:
            if time.time() - started > args.time_limit:
                raise RuntimeError(f"the run is past its time limit of {args.time_limit:.0f} s")
            print(f"scale: N = {n} ...", file=sys.stderr)
            summaries.append(run.phase(n, reaper))
        run.cluster.stop_all("fast")
        clean = True
    except KeyboardInterrupt as e:
        print(f"scale: interrupted ({e}); stopping everything", file=sys.stderr)
        return 1
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print(f"scale: failed: {e}", file=sys.stderr)
        return 1
    finally:
        for proc in run.hosts_started:
            if proc.poll() is None:
                proc.kill()
        for listener in run.listeners:
            listener.stop()
        if not clean and hasattr(run, "cluster"):
            run.cluster.stop_all("immediate")
        if hasattr(run, "root") and not args.keep:
            shutil.rmtree(run.root, ignore_errors=True)
        elif hasattr(run, "root"):
            print(f"scale: logs kept in {run.root}", file=sys.stderr)
        reaper.close(clean)

    elapsed = time.time() - started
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
    text += ["| target | measured | |", "| --- | --- | --- |"]
    goals = targets(summaries, run.tree_bytes, costs)
    text += [f"| {t} | {m} | {'met' if ok else 'missed'} |" for t, m, ok in goals]
    problems = validity(summaries)
    if problems:
        text += ["", "The run did not test everything it should:"] + [f"- {p}" for p in problems]
    report = "\n".join(text)
    print(report)
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump({"info": info, "phases": summaries, "tree_costs": costs}, f, indent=1)
    if not args.no_plots:
        paths, why = plots.draw(summaries, out)
        for path in paths:
            print(f"scale: wrote {path}", file=sys.stderr)
        if why:
            print(f"scale: {why}", file=sys.stderr)
    if args.readme:
        update_readme(args.readme, report)
    if args.assert_outages:
        outage = [g for g in goals if re.match(r"0 (failed|messages)", g[0])]
        failed = [g for g in outage if not g[2]] + [(p, "", False) for p in problems]
        for goal in failed:
            print(f"scale: missed: {goal[0]} {goal[1]}", file=sys.stderr)
        return 1 if failed else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
