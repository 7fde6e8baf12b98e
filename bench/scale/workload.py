"""The scale run's workload apart from the hosts: the settings tree, the
writer that commits on the primary at a set rate, and the sampler of the
servers' statement counts."""

import os
import random
import select
import subprocess
import threading
import time

PROBE = "scaleprobe"
PREFIX = "svc"


def write_tree(path, services, agents, node_services):
    """A tree as a platform has it: agents, services under
    /oxil/sac/services/, two nodes with services of their own, the reserved
    groups, and the probe service whose moduleid the writer changes."""
    lines = ["# the scale run's settings tree", "[/oxil/sac/]", "[/oxil/sac/services/]",
             "[/oxil/sac/svcmgr/]", "poll = 5", "[/oxil/locale/]", "language = en"]
    for a in range(agents):
        lines += [f"[/oxil/agents/agent{a}/]", f"agentid = {a + 1}", f"agenthandle = {1000 + a}",
                  f"host = 10.0.{a // 250}.{a % 250 + 1}", f"description = agent {a} of the platform"]
    for s in range(services):
        lines += [f"[/oxil/sac/services/{PREFIX}{s}/]", f"svctype = type{s % 40}",
                  f"svcagent = agent{s % agents}", f"moduleid = {s % 60 + 1}",
                  f"description = service {s}, served by agent {s % agents}", "timeout = 30",
                  "retries = 3"]
    for node in ("node1", "node2"):
        lines += [f"[/oxil/{node}/sac/]"]
        for s in range(node_services):
            lines += [f"[/oxil/{node}/sac/{node}svc{s}/]", f"svctype = type{s % 40}",
                      f"svcagent = agent{(s * 7) % agents}", f"moduleid = {s % 60 + 1}"]
    lines += [f"[/oxil/sac/services/{PROBE}/]", "svctype = probe", "svcagent = agent0",
              "moduleid = 1"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return os.path.getsize(path)


def copy_script(ini_path):
    """The groups and entries of a tree written by write_tree(), as one COPY
    per table for psql: a large tree loads in seconds, where one statement
    per row would take minutes."""
    groups, entries = [], []
    with open(ini_path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                groups.append(f"{len(groups) + 1}\t{line[1:-1]}")
            else:
                name, _, value = line.partition(" = ")
                entries.append(f"{len(entries) + 1}\t{len(groups)}\t{name}\t{value}")
    return ("COPY tbl_setting_group (id, name) FROM STDIN;\n" + "\n".join(groups) +
            "\n\\.\nCOPY tbl_setting_para (id, group_id, name, value) FROM STDIN;\n" +
            "\n".join(entries) + "\n\\.\n")


class PsqlSession:
    """One psql session on one server, made anew when it is lost. ask() sends
    SQL and gives the lines psql printed up to the one that starts with
    `marker`, or None when the session broke or did not answer in time."""

    def __init__(self, command, log):
        self.command = command
        self.log = log
        self.proc = None
        self.pending = b""

    def _open(self):
        if self.proc is not None and self.proc.poll() is None:
            return self.proc
        self.close()
        self.proc = subprocess.Popen(self.command + ["-v", "ON_ERROR_STOP=0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, cwd="/")
        self.pending = b""
        return self.proc

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            for pipe in (self.proc.stdin, self.proc.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass
        self.proc = None

    def _readline(self, deadline):
        """One line, read from the descriptor itself (a buffered reader would
        hide from select lines that arrived together)."""
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 4096)
            if not chunk:
                return None
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode(errors="replace").strip()

    def ask(self, sql, marker, timeout):
        proc = self._open()
        try:
            proc.stdin.write(sql.encode())
            proc.stdin.flush()
        except OSError:
            self.close()
            return None
        deadline = time.monotonic() + timeout
        lines = []
        while True:
            line = self._readline(deadline)
            if line is None:
                self.close()
                return None
            lines.append(line)
            if line.startswith(marker):
                return lines


class Committer(threading.Thread):
    """Sets the probe's moduleid to 1, 2, 3, ... on the primary at `rate` per
    second while enabled. Records (value, commit time or None, attempt time):
    the commit time is the transaction's commit timestamp as the server
    recorded it (track_commit_timestamp), read back from the row's xmin. The
    server's clock at the writer's next statement, which the run once used,
    is late by the writer's own scheduling; `late` keeps that lateness per
    commit (s), to show it."""

    def __init__(self, cluster, para_id, rate, first_value, log_path):
        super().__init__(daemon=True)
        self.para_id = para_id
        self.period = 1.0 / rate
        self.value = first_value
        self.log = open(log_path, "a")
        self.session = PsqlSession(cluster.psql_command("primary"), self.log)
        self.records = []
        self.late = []
        self.enabled = threading.Event()
        self.done = threading.Event()

    def _commit(self, value):
        lines = self.session.ask(
            f"UPDATE tbl_setting_para SET value = '{value}' WHERE id = {self.para_id};\n"
            f"SELECT 'c', value, extract(epoch FROM pg_xact_commit_timestamp(xmin)), "
            f"extract(epoch FROM clock_timestamp()) FROM tbl_setting_para "
            f"WHERE id = {self.para_id};\n", "c|", 10.0)
        if lines is None or "UPDATE 1" not in lines:
            return None
        try:
            _, v, committed, clock = lines[-1].split("|")
            if int(v) != value:
                return None
            committed = float(committed)
        except ValueError:  # no commit timestamp: the server does not keep them
            return None
        self.late.append(float(clock) - committed)
        return committed

    def made(self):
        """Commits that returned so far."""
        return sum(1 for _, committed, _ in self.records if committed is not None)

    def run(self):
        # Spaced at random around the period, so that the commits do not keep
        # one phase against the hosts' loops (which would show each host's
        # offset instead of a distribution).
        jitter = random.Random(self.value)
        next_at = time.monotonic()
        while not self.done.is_set():
            if self.enabled.is_set():
                attempt = time.time()
                committed = self._commit(self.value)
                self.records.append((self.value, committed, attempt))
                self.value += 1
            next_at += self.period * jitter.uniform(0.5, 1.5)
            self.done.wait(max(0.0, next_at - time.monotonic()))
            next_at = max(next_at, time.monotonic() - self.period)
        self.session.close()

    def stop(self):
        self.done.set()
        self.join(timeout=30)
        self.log.close()


STATEMENTS_SQL = ("SELECT 's', (SELECT coalesce(sum(calls), 0) FROM pg_stat_statements s "
                  "JOIN pg_roles r ON r.oid = s.userid WHERE r.rolname = 'oxil_reader'), "
                  "(SELECT sum(xact_commit + xact_rollback) FROM pg_stat_database)")
TRANSACTIONS_SQL = ("SELECT 's', NULL, "
                    "(SELECT sum(xact_commit + xact_rollback) FROM pg_stat_database)")


class Poller(threading.Thread):
    """Asks each server every `interval` seconds, through a session of its own
    on each (so that a loaded server is not asked to start a backend for each
    sample), until stop(); a subclass asks in _sample()."""

    def __init__(self, cluster, interval, log_path):
        super().__init__(daemon=True)
        self.interval = interval
        self.log = open(log_path, "a")
        self.sessions = {name: PsqlSession(cluster.psql_command(name), self.log)
                         for name in cluster.ports}
        self.samples = []
        self.done = threading.Event()

    def _sample(self):
        raise NotImplementedError

    def run(self):
        next_at = time.monotonic()
        while not self.done.is_set():
            self._sample()
            next_at += self.interval
            self.done.wait(max(0.0, next_at - time.monotonic()))
            next_at = max(next_at, time.monotonic() - self.interval)
        for session in self.sessions.values():
            session.close()

    def stop(self):
        self.done.set()
        self.join(timeout=30)
        self.log.close()


class Sampler(Poller):
    """The statements that the hosts' role sent to each server so far
    (pg_stat_statements) and the server's transaction count: (time, server,
    statements, transactions), each None for a server that did not answer."""

    def __init__(self, cluster, interval, log_path):
        super().__init__(cluster, interval, log_path)
        self.sql = (STATEMENTS_SQL if cluster.has_statements else TRANSACTIONS_SQL) + ";\n"

    def _sample(self):
        # One time for the round, so that the servers' rates add up per tick.
        t = time.time()
        for name, session in self.sessions.items():
            lines = session.ask(self.sql, "s|", 5.0)
            try:
                _, calls, xacts = lines[-1].split("|")
                self.samples.append((t, name, int(calls) if calls else None, int(xacts)))
            except (TypeError, ValueError):
                self.samples.append((t, name, None, None))
