#!/usr/bin/env python3
"""The many-host run over a network: the scale run's hosts, servers,
listeners and writer, each machine in a network namespace of its own, every
link through one bridge with 2 +- 1 ms of delay, through 1 % loss and silent
cuts (a partition of a tenth of the hosts from the primary, the primary from
everyone, one listener) and, last, the standby promoted while the primary
is cut, which then comes back as a second primary while every host's
session on the promoted server is ended. Prints the table; writes
summary.json and the pictures into --out.

Exit status: 0 done (and, with --assert, every asserted target met), 1
failed or a target missed, 2 usage, 77 skipped (not root, no network
namespaces, taps, vde2 or nftables, or no PostgreSQL server)."""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "scale"))

import harness  # noqa: E402
import machines  # noqa: E402
import netplots  # noqa: E402
import network  # noqa: E402
import netreport  # noqa: E402
import processes  # noqa: E402
import tables  # noqa: E402
import workload  # noqa: E402
from harness import after  # noqa: E402
from phases import (END, LISTENER, LOSS, MARKER_COMMITTED, PARTITION, PRIMARY,  # noqa: E402
                    PROMOTED, PROMOTION, SESSIONS_ENDED, STEADY, cut_done)

# Seconds of each step. The cuts last longer than the library's wait bounds
# at `pg_timeout` (statement, connect per server, keepalives), so that a
# host that can notice does so while the cut lasts. After each database
# cut heals the writer pauses for `pause`, so that a host left stale shows
# whether anything but the next commit brings it back. The promotion comes
# once the hosts have noticed the cut (`promote_after`), the old primary
# comes back `heal_after` later; the hosts' sessions on the promoted server
# end at once, and the run goes on `after_heal` for the hosts, which meet
# it first as they reconnect.
PROFILES = {
    "default": dict(warmup=3.0, warmup_per_host=0.03, steady=30, loss=30, partition=45,
                    recover=20, primary_cut=45, listener_cut=20, tail=15, pause=10,
                    promote_after=15, heal_after=10, after_heal=25,
                    pg_timeout=10, location_extra="", commit_rate=1.0, services=200,
                    agents=20, node_services=20, namespaces=100, per_namespace=1),
    "quick": dict(warmup=2.0, warmup_per_host=0.03, steady=6, loss=5, partition=9, recover=6,
                  primary_cut=9, listener_cut=7, tail=4, pause=3, pg_timeout=2,
                  promote_after=8, heal_after=5, after_heal=14,
                  # Keepalives that notice a silent peer within the short cuts.
                  location_extra=" keepalives_idle=1 keepalives_interval=1 keepalives_count=2",
                  commit_rate=2.0, services=50, agents=5, node_services=5, namespaces=6,
                  per_namespace=1),
}

# The probe's value that only the old primary ever holds: far above any value
# of the writer's (one per commit), within the host's 16-bit moduleid.
MARKER = 60000

README_BEGIN = "<!-- netscale-table:begin -->"
README_END = "<!-- netscale-table:end -->"


class Run(harness.Run):
    """The run of harness.Run over the network: its machines are built
    first and removed last."""

    who = "netscale"
    profiles = PROFILES
    overrides = ("namespaces", "per_namespace", "commit_rate", "services", "pg_timeout")
    interrupted = "removing everything"

    def __init__(self, args, bindir):
        super().__init__(args, bindir)
        self.hosts = []  # (id, machine, stale-if-error off, process)
        self.sessions_ended = None  # (hosts' sessions ended, s until all were gone)
        self.leftovers = []

    def measure(self, reaper):
        p = self.profile
        self.make_root(reaper)
        self.net = network.Network(p["namespaces"], os.path.join(self.root, "net"))
        # First in the reaper's list: a run killed outright leaves no namespace.
        reaper.server([sys.executable, os.path.join(HERE, "network.py"), "--remove",
                       self.net.tag])
        started = time.time()
        self.net.up()
        self.net_setup_s = time.time() - started
        n = p["namespaces"] * p["per_namespace"]
        self.start_cluster(machines.NetCluster(self.bindir, self.root, reaper, 3 * n + 40,
                                               self.net))
        self.say(f"{p['namespaces']} host machines x {p['per_namespace']} hosts, "
                 f"network up in {self.net_setup_s:.1f} s; logs in {self.root}")
        self.summary = self.timeline(reaper)

    def stop_everything(self, clean):
        super().stop_everything(clean)
        if not hasattr(self, "net"):
            return
        left = self.net.processes()
        self.net.down()
        if left and clean:
            self.leftovers.append(f"{left} processes were still in the machines' namespaces "
                                  "after the servers stopped")
        stray = [ns for ns in network._namespaces()
                 if ns.startswith(f"{network.PREFIX}{self.net.tag}-")]
        if stray:
            self.leftovers.append(f"{len(stray)} namespaces were left after the network's "
                                  "removal")

    def spawn_hosts(self, until, iterations, reaper):
        p = self.profile
        on, off = self.host_environments(
            self.cluster.reader_location(p["location_extra"]),
            f"corbaloc::{self.net.ip_of('l1')}:{machines.NetListener.PORT},"
            f":{self.net.ip_of('l2')}:{machines.NetListener.PORT}/YolBus",
            OXIL_SETTINGS_PG_TIMEOUT=str(p["pg_timeout"]))
        for i in range(p["namespaces"] * p["per_namespace"]):
            machine = f"h{i // p['per_namespace']}"
            stale_off = i % 2 == 1
            proc = self.spawn_host(i, self.logs, until, iterations, off if stale_off else on,
                                   reaper, prefix=self.net.exec_prefix(machine))
            self.hosts.append((i, machine, stale_off, proc))

    def timeline(self, reaper):
        a, p = self.args, self.profile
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
                   + p["primary_cut"] + p["listener_cut"] + p["tail"] + p["promote_after"]
                   + p["heal_after"] + p["after_heal"])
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
        promoted = None

        def take_cpu(event):
            links = [int(x) for x in subprocess.run(
                ["ip", "netns", "pids", self.net.core], stdout=subprocess.PIPE,
                text=True).stdout.split()]
            servers = processes.server_pids(self.cluster.data.values())
            cpu[event] = (time.time(), processes.cpu_seconds(host_pids),
                          processes.cpu_seconds(servers), processes.cpu_seconds(links))

        def begin(phase, at):
            """`phase` begins at `at`: its start event, and the CPU counters
            that its window reads."""
            ev[phase.start] = at
            take_cpu(phase.start)

        def heal_quietly(phase, length, heal):
            """Heals the database cut of `phase` after `length`. No commit may
            land just after the heal: the writer's pause shows what brings a
            stale host back when nothing else changes."""
            after(ev[phase.start], length - quiet_before)
            committer.enabled.clear()
            ev[phase.heal] = after(ev[phase.start], length)
            heal()
            after(ev[phase.heal], p["pause"])
            committer.enabled.set()

        try:
            after(t0, 0)
            committer.enabled.set()
            begin(STEADY, time.time())
            begin(LOSS, after(ev[STEADY.start], p["steady"]))
            self.net.set_loss(1)
            begin(PARTITION, after(ev[LOSS.start], p["loss"]))
            self.net.set_loss(0)
            self.net.partition(self.partitioned, "pg1")
            ev[cut_done(PARTITION)] = time.time()
            heal_quietly(PARTITION, p["partition"], self.net.heal_partition)
            begin(PRIMARY, after(ev[PARTITION.heal], p["recover"]))
            self.net.cut(["pg1"])
            ev[cut_done(PRIMARY)] = time.time()
            heal_quietly(PRIMARY, p["primary_cut"], self.net.heal_cuts)
            begin(LISTENER, after(ev[PRIMARY.heal], p["recover"]))
            self.net.cut(["l1"])
            ev[cut_done(LISTENER)] = time.time()
            ev[LISTENER.heal] = after(ev[LISTENER.start], p["listener_cut"])
            self.net.heal_cuts()
            # The last commits on the old primary a few seconds before it is
            # cut, so that every host has the time to see them.
            after(ev[LISTENER.heal], p["tail"] / 2)
            committer.enabled.clear()
            begin(PROMOTION, after(ev[LISTENER.heal], p["tail"]))
            # Stopped, not paused: nothing of this writer's may reach the old
            # primary once it is back.
            committer.stop()
            self.net.cut(["pg1"])
            ev[cut_done(PROMOTION)] = time.time()
            after(ev[PROMOTION.start], p["promote_after"])
            self.cluster.promote("standby")
            ev[PROMOTED] = time.time()
            # The writer learns the new target: its values go on from the
            # old writer's, so every one above them was made on the promoted
            # server.
            promoted = workload.Committer(machines.WriterSide(self.cluster, self.net, "standby"),
                                          self.para_id, p["commit_rate"], committer.value,
                                          os.path.join(self.logs, "writer.err"))
            promoted.enabled.set()
            promoted.start()
            ev[PROMOTION.heal] = after(ev[PROMOTED], p["heal_after"])
            self.net.heal_cuts()
            # The old primary, never told of the promotion, takes a commit of
            # its own at once, so that a host that answers from it shows.
            done = self.cluster.psql("primary", f"UPDATE tbl_setting_para SET value = "
                                     f"'{MARKER}' WHERE id = {self.para_id} RETURNING value")
            if done.splitlines()[:1] != [str(MARKER)]:
                raise RuntimeError(f"the old primary's marker commit said {done!r}")
            ev[MARKER_COMMITTED] = time.time()
            # Every host reconnects, and its location names the old primary
            # first: what it picks is the history rule's to decide. The
            # writer's session is another role's and stays.
            ended, gone_s, ev[SESSIONS_ENDED] = self.cluster.end_reader_sessions("standby")
            self.sessions_ended = (ended, gone_s)
            after(ev[PROMOTION.heal], p["after_heal"] - p["tail"] / 2)
            promoted.enabled.clear()
            ev[END] = after(ev[PROMOTION.heal], p["after_heal"])
            take_cpu(END)
        finally:
            committer.enabled.clear()
            if promoted is not None:
                promoted.enabled.clear()
            self.net.heal_cuts()
            self.net.heal_partition()
            harness.stop_hosts([proc for *_, proc in self.hosts], reaper, timeout=20)
            time.sleep(0.5)  # the last messages' lines
            for listener in self.listeners:
                listener.stop()
            committer.stop()
            if promoted is not None:
                promoted.stop()
            sampler.stop()
            connections.stop()
            if prober.poll() is None:
                prober.kill()
            prober.wait()
        parsed = []
        for i, machine, stale_off, proc in self.hosts:
            h = harness.read_host(self.logs, i, stale_off, proc)
            h.machine = machine
            parsed.append(h)
        files = self.listeners[0].files + self.listeners[1].files
        return netreport.summarize({
            "hosts": parsed, "events": ev, "samples": sampler.samples,
            "connections": connections.samples,
            "commits": committer.records + (promoted.records if promoted else []),
            "promoted_commits": promoted.records if promoted else [], "marker": MARKER,
            "sessions_ended": self.sessions_ended, "sample_interval": a.sample_interval,
            "burst": a.burst,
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


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-scale", help="build folder with the programs")
    parser.add_argument("--profile", choices=sorted(PROFILES), default="default")
    parser.add_argument("--namespaces", type=int, default=None,
                        help="host machines, each a namespace (1..250)")
    parser.add_argument("--per-namespace", type=int, default=None,
                        help="host programs in each host machine")
    harness.add_host_options(parser)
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
    if args.pg_timeout is not None and not 1 <= args.pg_timeout <= 3600:
        parser.error("--pg-timeout 1..3600")
    harness.check_host_options(parser, args)
    if args.baseline is None:
        args.baseline = args.profile == "default" and args.loopback_p99 is None
    return args


def main(argv):
    args = parse_args(argv)
    why = network.probe()
    if why:
        print(f"netscale: skipped, {why}")
        return harness.SKIP
    bindir = harness.postgres_or_skip("netscale")
    if bindir is None:
        return harness.SKIP
    network.remove_leftovers()
    run = Run(args, bindir)
    out = args.out or os.path.join(args.build, "netscale")
    os.makedirs(out, exist_ok=True)
    if not run.execute():
        return 1
    summary = run.summary
    elapsed = time.time() - run.started

    loopback = args.loopback_p99
    if args.baseline:
        run.say("the loopback run at the same size, for comparison ...")
        loopback = loopback_baseline(args, run.profile, out)
    cores = len(os.sched_getaffinity(0))
    info = dict(run.profile, run_s=elapsed, cores=cores, tree_bytes=run.tree_bytes,
                loopback_p99_ms=loopback, net_setup_s=run.net_setup_s,
                load=os.getloadavg())
    report, goals, problems = netreport.report(summary, info)
    problems += run.leftovers
    if run.leftovers:
        report += "\n" + "\n".join(f"- {p}" for p in run.leftovers)
    run.publish(report, out, {"info": info, "summary": summary},
                lambda folder: netplots.draw(summary, folder))
    if args.readme:
        tables.update_readme(args.readme, report, README_BEGIN, README_END, "netscale")
    if args.assert_targets:
        return run.verdict([(t, m) for t, m, ok, asserted in goals if asserted and not ok] +
                           [(p, "") for p in problems])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
