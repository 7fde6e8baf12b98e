"""What the runs of many hosts share around their phases: the programs, the
throwaway folder with the cluster and its tree, the hosts' processes, the
cleanup that follows however the run ends, and the files it leaves."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import analysis
import processes
import workload

SKIP = 77

# Where a build folder may hold the programs (tests/*/host: the suite's copy
# of the host program, when the benchmarks are not built).
PLACES = ("bin", "bench/scale", "tests/scale/host", "tests/netscale/host", "tools/yolbus-listen",
          "platform/settingsdb/tools", ".")


def add_host_options(parser):
    """The options of the hosts' loop and the writer, which both runs take."""
    parser.add_argument("--period-ms", type=int, default=20, help="each host's loop period")
    parser.add_argument("--burst", type=int, default=4, help="lookups per iteration, probe too")
    parser.add_argument("--message-every-ms", type=int, default=500)
    parser.add_argument("--commit-rate", type=float, default=None, help="commits per second")
    parser.add_argument("--services", type=int, default=None, help="services in the tree")


def check_host_options(parser, args):
    if not 1 <= args.period_ms <= 10000 or not 1 <= args.burst <= 100:
        parser.error("--period-ms 1..10000, --burst 1..100")
    if args.commit_rate is not None and not 0.1 <= args.commit_rate <= 50:
        parser.error("--commit-rate 0.1..50")
    if args.services is not None and not 1 <= args.services <= 1000000:
        parser.error("--services 1..1000000")
    if not 0 <= args.message_every_ms <= 60000 or not 0.1 <= args.sample_interval <= 10:
        parser.error("--message-every-ms 0..60000, --sample-interval 0.1..10")


def find_program(build, name, explicit, who):
    if explicit:
        return os.path.abspath(explicit)
    for sub in PLACES:
        path = os.path.join(build, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise SystemExit(f"{who}: {name} is not in {build} (build it first, e.g. scripts/{who})")


def after(start, seconds):
    """Sleeps until `seconds` after `start`; the time it woke."""
    delay = start + seconds - time.time()
    if delay > 0:
        time.sleep(delay)
    return time.time()


def stop_hosts(procs, reaper, timeout):
    """SIGTERM to each, then `timeout` for all of them to end before a kill."""
    for proc in procs:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + timeout
    for proc in procs:
        try:
            proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        reaper.unpid(proc.pid)


def read_host(folder, host_id, stale_off, proc):
    """What an ended host wrote, with its exit status and its first errors."""
    h = analysis.parse_host(os.path.join(folder, f"host{host_id}.out"), host_id, stale_off)
    h.returncode = proc.returncode
    with open(os.path.join(folder, f"host{host_id}.err"), errors="replace") as f:
        h.stderr = f.read(2000)
    return h


def probe_para_id(cluster, db=None):
    """The id of the probe's moduleid entry, which the writer changes."""
    return int(cluster.psql(
        "primary", "SELECT p.id FROM tbl_setting_para p JOIN tbl_setting_group g ON "
        f"g.id = p.group_id WHERE g.name = '/oxil/sac/services/{workload.PROBE}/' "
        "AND p.name = 'moduleid'", db=db))


class Run:
    """One run: its programs, profile, folder and processes. A subclass names
    itself (`who`, the start of its lines), brings its profiles and the
    options that override them, and measures in measure()."""

    who = None
    profiles = {}
    overrides = ()
    interrupted = "stopping everything"  # what the run says it does on a signal

    def __init__(self, args, bindir):
        self.args = args
        self.bindir = bindir
        self.profile = dict(self.profiles[args.profile])
        for key in self.overrides:
            value = getattr(args, key)
            if value is not None:
                self.profile[key] = value
        self.host_program = find_program(args.build, "yolconfig_scale_host", args.host_program,
                                         self.who)
        self.listener_program = find_program(args.build, "yolbus-listen", args.listener_program,
                                             self.who)
        self.settings_tool = find_program(args.build, "oxil-settings", args.settings_program,
                                          self.who)
        self.hosts_started = []
        self.listeners = []

    def say(self, text):
        print(f"{self.who}: {text}", file=sys.stderr)

    # -- setup ---------------------------------------------------------------
    def make_root(self, reaper):
        self.root = tempfile.mkdtemp(prefix=f"yolconfig-{self.who}.")
        os.chmod(self.root, 0o755)
        if not self.args.keep:
            reaper.folder(self.root)
        self.logs = os.path.join(self.root, "logs")
        os.makedirs(self.logs)

    def start_cluster(self, cluster):
        """The primary with the profile's tree, readable by the hosts, and its
        standby caught up."""
        self.cluster = cluster
        cluster.init_primary()
        tree = os.path.join(self.logs, "tree.ini")
        p = self.profile
        self.tree_bytes = workload.write_tree(tree, p["services"], p["agents"], p["node_services"])
        admin = cluster.conninfo("primary", cluster.admin)
        for command in (["init", admin], ["import", admin, tree]):
            result = subprocess.run([self.settings_tool] + command, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, timeout=300)
            if result.returncode != 0:
                raise RuntimeError(f"oxil-settings {command[0]} failed: {result.stdout.strip()}")
        cluster.grant_reader()
        self.para_id = probe_para_id(cluster)
        cluster.start_standby()

    # -- the hosts -----------------------------------------------------------
    @staticmethod
    def host_environments(location, endpoint, **extra):
        """The hosts' environments: stale-if-error as by default, and off."""
        on = dict(os.environ, OXIL_SETTINGS_DB=location, YOL_BUS_ENDPOINT=endpoint, **extra)
        on.pop("OXIL_SETTINGS_STALE_IF_ERROR", None)
        return on, dict(on, OXIL_SETTINGS_STALE_IF_ERROR="0")

    def spawn_host(self, i, folder, until, iterations, env, reaper, prefix=()):
        """Host `i`, its output in `folder`, started through `prefix`."""
        a = self.args
        command = list(prefix) + [
            self.host_program, "--id", str(i), "--until-ns", str(int(until * 1e9)),
            "--services", str(self.profile["services"]), "--period-ms", str(a.period_ms),
            "--burst", str(a.burst), "--message-every-ms", str(a.message_every_ms),
            "--max-iterations", str(iterations), "--probe", workload.PROBE, "--prefix",
            workload.PREFIX]
        with open(os.path.join(folder, f"host{i}.out"), "w") as out, \
                open(os.path.join(folder, f"host{i}.err"), "w") as err:
            proc = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    env=env)
        reaper.pid(proc.pid)
        self.hosts_started.append(proc)
        return proc

    # -- the whole run -------------------------------------------------------
    def measure(self, reaper):
        raise NotImplementedError

    def execute(self):
        """measure() and the cleanup after it, however it ends (SIGTERM and
        SIGHUP as Ctrl-C does): True when it ran to its end."""

        def leave(signum, _frame):
            raise KeyboardInterrupt(f"signal {signum}")

        signal.signal(signal.SIGTERM, leave)
        signal.signal(signal.SIGHUP, leave)
        self.started = time.time()
        reaper = processes.Reaper()
        clean = False
        try:
            self.measure(reaper)
            self.cluster.stop_all("fast")
            clean = True
        except KeyboardInterrupt as e:
            self.say(f"interrupted ({e}); {self.interrupted}")
            return False
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            self.say(f"failed: {e}")
            return False
        finally:
            self.stop_everything(clean)
            if hasattr(self, "root") and not self.args.keep:
                shutil.rmtree(self.root, ignore_errors=True)
            elif hasattr(self, "root"):
                self.say(f"logs kept in {self.root}")
            reaper.close(clean)
        return True

    def stop_everything(self, clean):
        """What the run started, ended; `clean` when the servers stopped."""
        for proc in self.hosts_started:
            if proc.poll() is None:
                proc.kill()
        for listener in self.listeners:
            listener.stop()
        if not clean and hasattr(self, "cluster"):
            self.cluster.stop_all("immediate")

    # -- what it leaves ------------------------------------------------------
    def publish(self, report, out, data, draw):
        """The report on standard output and, into `out`, summary.json and
        the pictures draw(out) makes unless --no-plots."""
        print(report)
        with open(os.path.join(out, "summary.json"), "w") as f:
            json.dump(data, f, indent=1, default=str)
        if not self.args.no_plots:
            paths, why = draw(out)
            for path in paths:
                self.say(f"wrote {path}")
            if why:
                self.say(why)

    def verdict(self, missed):
        """1 when any of the (target, measured) pairs `missed` was missed."""
        for target, measured in missed:
            self.say(f"missed: {target} {measured}")
        return 1 if missed else 0


def postgres_or_skip(who):
    """The PostgreSQL server's binaries, or None once the skip is said."""
    bindir = processes.postgres_bindir()
    if bindir is None:
        print(f"{who}: skipped, no PostgreSQL server installed (scripts/deps installs it)")
    return bindir
