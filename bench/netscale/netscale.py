#!/usr/bin/env python3
"""The many-host run over a network: the scale run's hosts, servers,
listeners and writer, each machine in a network namespace of its own, every
link through one bridge with 2 +- 1 ms of delay, through 1 % loss and silent
cuts (a partition of a tenth of the hosts from the primary, the primary from
everyone, one listener). Prints the table; writes summary.json and the
pictures into --out.

Exit status: 0 done (and, with --assert, every asserted target met), 1
failed or a target missed, 2 usage, 77 skipped (not root, no network
namespaces, taps, vde2 or nftables, or no PostgreSQL server)."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "scale"))

import analysis  # noqa: E402
import machines  # noqa: E402
import netplots  # noqa: E402
import network  # noqa: E402
import netreport  # noqa: E402
import processes  # noqa: E402
import workload  # noqa: E402

SKIP = 77

# Seconds of each step. The cuts last longer than the library's wait bounds
# at `pg_timeout` (statement, connect per server, keepalives), so that a
# host that can notice does so while the cut lasts. After each database
# cut heals the writer pauses for `pause`, so that a host left stale shows
# whether anything but the next commit brings it back.
PROFILES = {
    "default": dict(warmup=3.0, warmup_per_host=0.03, steady=30, loss=30, partition=45,
                    recover=20, primary_cut=45, listener_cut=20, tail=15, pause=10,
                    pg_timeout=10, location_extra="", commit_rate=1.0, services=200,
                    agents=20, node_services=20, namespaces=100, per_namespace=1),
    "quick": dict(warmup=2.0, warmup_per_host=0.03, steady=6, loss=5, partition=9, recover=6,
                  primary_cut=9, listener_cut=7, tail=4, pause=3, pg_timeout=2,
                  # Keepalives that notice a silent peer within the short cuts.
                  location_extra=" keepalives_idle=1 keepalives_interval=1 keepalives_count=2",
                  commit_rate=2.0, services=50, agents=5, node_services=5, namespaces=6,
                  per_namespace=1),
}

README_BEGIN = "<!-- netscale-table:begin -->"
README_END = "<!-- netscale-table:end -->"


def find_program(build, name, explicit):
    if explicit:
        return os.path.abspath(explicit)
    for sub in ("bin", "bench/scale", "tests/scale/host", "tests/netscale/host",
                "tools/yolbus-listen", "platform/settingsdb/tools", "."):
        path = os.path.join(build, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise SystemExit(f"netscale: {name} is not in {build} (build it first, e.g. scripts/netscale)")


def after(start, seconds):
    delay = start + seconds - time.time()
    if delay > 0:
        time.sleep(delay)
    return time.time()


class Run:
    def __init__(self, args):
        self.args = args
        p = dict(PROFILES[args.profile])
        for key in ("namespaces", "per_namespace", "commit_rate", "services", "pg_timeout"):
            value = getattr(args, key)
            if value is not None:
                p[key] = value
        self.p = p
        self.hosts = []
        self.listeners = []

    def setup(self, reaper):
        a, p = self.args, self.p
        self.root = tempfile.mkdtemp(prefix="yolconfig-netscale.")
        os.chmod(self.root, 0o755)
        if not a.keep:
            reaper.folder(self.root)
        self.logs = os.path.join(self.root, "logs")
        os.makedirs(self.logs)
        self.net = network.Network(p["namespaces"], os.path.join(self.root, "net"))
        # First in the reaper's list: a run killed outright leaves no namespace.
        reaper.server([sys.executable, os.path.join(HERE, "network.py"), "--remove",
                       self.net.tag])
        started = time.time()
        self.net.up()
        self.net_setup_s = time.time() - started
        n = p["namespaces"] * p["per_namespace"]
        self.cluster = machines.NetCluster(self.bindir, self.root, reaper, 3 * n + 40, self.net)
        self.cluster.init_primary()
        tree = os.path.join(self.logs, "tree.ini")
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
        self.cluster.start_standby()

    def spawn_hosts(self, until, iterations, reaper):
        a, p = self.args, self.p
        base = dict(os.environ)
        base["OXIL_SETTINGS_DB"] = self.cluster.reader_location(p["location_extra"])
        base["YOL_BUS_ENDPOINT"] = (f"corbaloc::{self.net.ip_of('l1')}:{machines.NetListener.PORT},"
                                    f":{self.net.ip_of('l2')}:{machines.NetListener.PORT}/YolBus")
        base["OXIL_SETTINGS_PG_TIMEOUT"] = str(p["pg_timeout"])
        base.pop("OXIL_SETTINGS_STALE_IF_ERROR", None)
        off = dict(base, OXIL_SETTINGS_STALE_IF_ERROR="0")
        for i in range(p["namespaces"] * p["per_namespace"]):
            machine = f"h{i // p['per_namespace']}"
            stale_off = i % 2 == 1
            out = open(os.path.join(self.logs, f"host{i}.out"), "w")
            err = open(os.path.join(self.logs, f"host{i}.err"), "w")
            command = self.net.exec_prefix(machine) + [
                self.host_program, "--id", str(i), "--until-ns", str(int(until * 1e9)),
                "--services", str(p["services"]), "--period-ms", str(a.period_ms), "--burst",
                str(a.burst), "--message-every-ms", str(a.message_every_ms), "--max-iterations",
                str(iterations), "--probe", workload.PROBE, "--prefix", workload.PREFIX]
            proc = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    env=off if stale_off else base)
            out.close()
            err.close()
            reaper.pid(proc.pid)
            self.hosts.append((i, machine, stale_off, proc))

    def stop_hosts(self, reaper, timeout=20):
        for *_, proc in self.hosts:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + timeout
        for *_, proc in self.hosts:
            try:
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            reaper.unpid(proc.pid)

    def timeline(self, reaper):
        a, p = self.args, self.p
        n = p["namespaces"] * p["per_namespace"]
        tenth = max(1, p["namespaces"] // 10)
        self.partitioned = [f"h{k}" for k in range(tenth)]
        self.listeners = [machines.NetListener(self.listener_program, m, self.logs, reaper,
                                               self.net) for m in ("l1", "l2")]
        for listener in self.listeners:
            listener.start()
        committer = workload.Committer(machines.WriterSide(self.cluster, self.net), self.para_id,
                                       p["commit_rate"], 2, os.path.join(self.logs, "writer.err"))
        sampler = workload.Sampler(self.cluster, a.sample_interval,
                                   os.path.join(self.logs, "sampler.err"))
        connections = machines.ConnectionSampler(self.cluster, a.sample_interval,
                                                 os.path.join(self.logs, "connections.err"))
        warmup = p["warmup"] + p["warmup_per_host"] * n
        planned = (warmup + p["steady"] + p["loss"] + p["partition"] + 2 * p["recover"]
                   + p["primary_cut"] + p["listener_cut"] + p["tail"])
        iterations = int((planned + 120) * 1000 / a.period_ms) + 100
        until = time.time() + planned + 300
        prober = machines.start_prober(self.net, os.path.join(self.logs, "rtt.log"), 0.25,
                                       until, reaper)
        self.spawn_hosts(until, iterations, reaper)
        committer.start()
        sampler.start()
        connections.start()
        t0 = time.time() + warmup
        ev = {"t0": t0}
        quiet_before = min(2.0, 1.5 / p["commit_rate"])
        host_pids = [proc.pid for *_, proc in self.hosts]
        cpu = {}

        def take_cpu(name):
            links = [int(x) for x in subprocess.run(
                ["ip", "netns", "pids", self.net.core], stdout=subprocess.PIPE,
                text=True).stdout.split()]
            servers = processes.server_pids(self.cluster.data.values())
            cpu[name] = (time.time(), processes.cpu_seconds(host_pids),
                         processes.cpu_seconds(servers), processes.cpu_seconds(links))

        try:
            after(t0, 0)
            committer.enabled.set()
            ev["steady"] = time.time()
            take_cpu("steady")
            ev["loss"] = after(ev["steady"], p["steady"])
            take_cpu("loss")
            self.net.set_loss(1)
            ev["partition"] = after(ev["loss"], p["loss"])
            take_cpu("partition")
            self.net.set_loss(0)
            self.net.partition(self.partitioned, "pg1")
            ev["partition_done"] = time.time()
            # No commit may land just after the heal: the pause shows what
            # brings a stale host back when nothing else changes.
            after(ev["partition"], p["partition"] - quiet_before)
            committer.enabled.clear()
            ev["partition_heal"] = after(ev["partition"], p["partition"])
            self.net.heal_partition()
            after(ev["partition_heal"], p["pause"])
            committer.enabled.set()
            ev["primary_cut"] = after(ev["partition_heal"], p["recover"])
            take_cpu("primary")
            self.net.cut(["pg1"])
            ev["primary_cut_done"] = time.time()
            after(ev["primary_cut"], p["primary_cut"] - quiet_before)
            committer.enabled.clear()
            ev["primary_heal"] = after(ev["primary_cut"], p["primary_cut"])
            self.net.heal_cuts()
            after(ev["primary_heal"], p["pause"])
            committer.enabled.set()
            ev["listener_cut"] = after(ev["primary_heal"], p["recover"])
            take_cpu("listener")
            self.net.cut(["l1"])
            ev["listener_cut_done"] = time.time()
            ev["listener_heal"] = after(ev["listener_cut"], p["listener_cut"])
            self.net.heal_cuts()
            # The last commits a few seconds before the end, so that every
            # host has the time to see them.
            after(ev["listener_heal"], p["tail"] / 2)
            committer.enabled.clear()
            ev["end"] = after(ev["listener_heal"], p["tail"])
            take_cpu("end")
        finally:
            committer.enabled.clear()
            self.net.heal_cuts()
            self.net.heal_partition()
            self.stop_hosts(reaper)
            time.sleep(0.5)  # the last messages' lines
            for listener in self.listeners:
                listener.stop()
            committer.stop()
            sampler.stop()
            connections.stop()
            if prober.poll() is None:
                prober.kill()
            prober.wait()
        parsed = []
        for i, machine, stale_off, proc in self.hosts:
            h = analysis.parse_host(os.path.join(self.logs, f"host{i}.out"), i, stale_off)
            h.returncode = proc.returncode
            h.machine = machine
            with open(os.path.join(self.logs, f"host{i}.err"), errors="replace") as f:
                h.stderr = f.read(2000)
            parsed.append(h)
        files = self.listeners[0].files + self.listeners[1].files
        return netreport.summarize({
            "hosts": parsed, "events": ev, "samples": sampler.samples,
            "connections": connections.samples, "commits": committer.records,
            "listener_files": files, "rtt": machines.read_prober(os.path.join(self.logs,
                                                                               "rtt.log")),
            "partitioned": self.partitioned, "ip_of": self.net.ip_of,
            "pg_timeout": p["pg_timeout"], "pause": p["pause"], "cpu": cpu})


def loopback_baseline(args, p, out):
    """The loopback run at the same size: its commit-to-seen p99 (ms)."""
    folder = os.path.join(out, "loopback")
    command = [sys.executable, os.path.join(HERE, "..", "scale", "scale.py"), "--build",
               args.build, "--hosts", str(p["namespaces"] * p["per_namespace"]), "--services",
               str(p["services"]), "--commit-rate", str(p["commit_rate"]), "--no-plots", "--out",
               folder]
    for name in ("host", "listener", "settings"):
        value = getattr(args, f"{name}_program")
        if value:
            command += [f"--{name}-program", value]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=900)
    if result.returncode != 0:
        print(f"netscale: the loopback run failed:\n{result.stdout[-2000:]}", file=sys.stderr)
        return None
    with open(os.path.join(folder, "summary.json")) as f:
        return json.load(f)["phases"][0]["seen_p99_ms"]


def update_readme(path, text):
    with open(path) as f:
        content = f.read()
    begin, end = content.find(README_BEGIN), content.find(README_END)
    if begin < 0 or end < begin:
        raise SystemExit(f"netscale: {path} has no {README_BEGIN} ... {README_END} section")
    content = content[:begin + len(README_BEGIN)] + "\n" + text + "\n" + content[end:]
    with open(path, "w") as f:
        f.write(content)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-scale", help="build folder with the programs")
    parser.add_argument("--profile", choices=sorted(PROFILES), default="default")
    parser.add_argument("--namespaces", type=int, default=None,
                        help="host machines, each a namespace (1..250)")
    parser.add_argument("--per-namespace", type=int, default=None,
                        help="host programs in each host machine")
    parser.add_argument("--period-ms", type=int, default=20, help="each host's loop period")
    parser.add_argument("--burst", type=int, default=4, help="lookups per iteration, probe too")
    parser.add_argument("--message-every-ms", type=int, default=500)
    parser.add_argument("--commit-rate", type=float, default=None, help="commits per second")
    parser.add_argument("--services", type=int, default=None, help="services in the tree")
    parser.add_argument("--pg-timeout", type=int, default=None,
                        help="OXIL_SETTINGS_PG_TIMEOUT of the hosts (seconds)")
    parser.add_argument("--sample-interval", type=float, default=0.5)
    parser.add_argument("--baseline", dest="baseline", action="store_true", default=None,
                        help="also run the loopback run at the same size, for its p99")
    parser.add_argument("--no-baseline", dest="baseline", action="store_false")
    parser.add_argument("--loopback-p99", type=float, default=None,
                        help="the loopback run's commit-to-seen p99 (ms), instead of running it")
    parser.add_argument("--out", default=None, help="folder for summary.json and the pictures")
    parser.add_argument("--readme", default=None, help="write the table into this README")
    parser.add_argument("--assert", dest="assert_targets", action="store_true",
                        help="exit 1 unless the asserted targets are met (the suite's)")
    parser.add_argument("--no-plots", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the logs and server folders")
    for name in ("host", "listener", "settings"):
        parser.add_argument(f"--{name}-program", default=None)
    args = parser.parse_args(argv)
    if args.namespaces is not None and not 1 <= args.namespaces <= 250:
        parser.error("--namespaces 1..250")
    if args.per_namespace is not None and not 1 <= args.per_namespace <= 20:
        parser.error("--per-namespace 1..20")
    if not 1 <= args.period_ms <= 10000 or not 1 <= args.burst <= 100:
        parser.error("--period-ms 1..10000, --burst 1..100")
    if args.commit_rate is not None and not 0.1 <= args.commit_rate <= 50:
        parser.error("--commit-rate 0.1..50")
    if args.services is not None and not 1 <= args.services <= 1000000:
        parser.error("--services 1..1000000")
    if args.pg_timeout is not None and not 1 <= args.pg_timeout <= 3600:
        parser.error("--pg-timeout 1..3600")
    if not 0 <= args.message_every_ms <= 60000 or not 0.1 <= args.sample_interval <= 10:
        parser.error("--message-every-ms 0..60000, --sample-interval 0.1..10")
    if args.baseline is None:
        args.baseline = args.profile == "default" and args.loopback_p99 is None
    return args


def main(argv):
    args = parse_args(argv)
    why = network.probe()
    if why:
        print(f"netscale: skipped, {why}")
        return SKIP
    bindir = processes.postgres_bindir()
    if bindir is None:
        print("netscale: skipped, no PostgreSQL server installed (scripts/deps installs it)")
        return SKIP
    network.remove_leftovers()
    run = Run(args)
    run.bindir = bindir
    run.host_program = find_program(args.build, "yolconfig_scale_host", args.host_program)
    run.listener_program = find_program(args.build, "yolbus-listen", args.listener_program)
    run.settings_tool = find_program(args.build, "oxil-settings", args.settings_program)
    out = args.out or os.path.join(args.build, "netscale")
    os.makedirs(out, exist_ok=True)

    def leave(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGHUP, leave)
    started = time.time()
    reaper = processes.Reaper()
    clean = False
    summary = None
    leftovers = []
    try:
        run.setup(reaper)
        print(f"netscale: {run.p['namespaces']} host machines x {run.p['per_namespace']} hosts, "
              f"network up in {run.net_setup_s:.1f} s; logs in {run.root}", file=sys.stderr)
        summary = run.timeline(reaper)
        run.cluster.stop_all("fast")
        clean = True
    except KeyboardInterrupt as e:
        print(f"netscale: interrupted ({e}); removing everything", file=sys.stderr)
        return 1
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print(f"netscale: failed: {e}", file=sys.stderr)
        return 1
    finally:
        for *_, proc in run.hosts:
            if proc.poll() is None:
                proc.kill()
        for listener in run.listeners:
            listener.stop()
        if not clean and hasattr(run, "cluster"):
            run.cluster.stop_all("immediate")
        if hasattr(run, "net"):
            left = run.net.processes()
            run.net.down()
            if left and clean:
                leftovers.append(f"{left} processes were still in the machines' namespaces "
                                 "after the servers stopped")
            stray = [ns for ns in network._namespaces()
                     if ns.startswith(f"{network.PREFIX}{run.net.tag}-")]
            if stray:
                leftovers.append(f"{len(stray)} namespaces were left after the network's "
                                 "removal")
        if hasattr(run, "root") and not args.keep:
            shutil.rmtree(run.root, ignore_errors=True)
        elif hasattr(run, "root"):
            print(f"netscale: logs kept in {run.root}", file=sys.stderr)
        reaper.close(clean)
    elapsed = time.time() - started

    loopback = args.loopback_p99
    if args.baseline:
        print("netscale: the loopback run at the same size, for comparison ...", file=sys.stderr)
        loopback = loopback_baseline(args, run.p, out)
    cores = len(os.sched_getaffinity(0))
    info = dict(run.p, run_s=elapsed, cores=cores, tree_bytes=run.tree_bytes,
                loopback_p99_ms=loopback, net_setup_s=run.net_setup_s,
                load=os.getloadavg())
    report, goals, problems = netreport.report(summary, info)
    problems += leftovers
    if leftovers:
        report += "\n" + "\n".join(f"- {p}" for p in leftovers)
    print(report)
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump({"info": info, "summary": summary}, f, indent=1, default=str)
    if not args.no_plots:
        paths, why = netplots.draw(summary, out)
        for path in paths:
            print(f"netscale: wrote {path}", file=sys.stderr)
        if why:
            print(f"netscale: {why}", file=sys.stderr)
    if args.readme:
        update_readme(args.readme, report)
    if args.assert_targets:
        failed = [g for g in goals if g[3] and not g[2]] + [(p, "", False, True) for p in problems]
        for goal in failed:
            print(f"netscale: missed: {goal[0]} {goal[1]}", file=sys.stderr)
        return 1 if failed else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
