"""The scale run's servers, listeners and writer, each in the namespace of its
machine and reached over the network: the same programs and classes as the
loopback run, started through `ip netns exec`."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scale"))

import processes  # noqa: E402
import workload  # noqa: E402

MACHINE = {"primary": "pg1", "standby": "pg2"}


class NetCluster(processes.Cluster):
    """The loopback run's cluster with each server in its own namespace,
    listening on its address there (and on the Unix socket folder, which the
    run's own setup and counters use, so that a cut does not blind them)."""

    def __init__(self, bindir, root, reaper, max_connections, net):
        super().__init__(bindir, root, reaper, max_connections)
        self.net = net

    def start(self, name):
        data = self.data[name]
        conf = os.path.join(data, "postgresql.conf")
        with open(conf) as f:
            text = f.read()
        if "include_if_exists = 'netscale.conf'" not in text:
            with open(conf, "a") as f:
                f.write("include_if_exists = 'netscale.conf'\n")
        with open(os.path.join(data, "netscale.conf"), "w") as f:
            f.write(f"listen_addresses = '{self.net.ip_of(MACHINE[name])}'\n")
            # A silent peer's replication connection dropped within the hosts'
            # own silent-peer bound (5 s), not PostgreSQL's 60 s. Both servers
            # carry both sides' bounds: either is a primary after a promotion.
            f.write("wal_sender_timeout = 5s\nwal_receiver_timeout = 5s\n"
                    "wal_retrieve_retry_interval = 1s\n")
        hba = os.path.join(data, "pg_hba.conf")
        with open(hba) as f:
            text = f.read()
        if "10.213.0.0/16" not in text:
            with open(hba, "a") as f:
                f.write("host all all 10.213.0.0/16 trust\n"
                        "host replication all 10.213.0.0/16 trust\n")
        if name == "standby":
            # Streams from the primary over the network, not its socket. A
            # connect to a silent primary gives up after 2 s (the WAL
            # receiver's connect ignores connect_timeout): left to TCP's SYN
            # backoff, it reached a healed primary up to 30 s late.
            auto = os.path.join(data, "postgresql.auto.conf")
            with open(auto) as f:
                text = f.read()
            line = (f"primary_conninfo = 'host={self.net.ip_of('pg1')} port={self.ports['primary']} "
                    f"user={self.admin} application_name=standby tcp_user_timeout=2000'\n")
            if line not in text:
                with open(auto, "a") as f:
                    f.write(line)
        if self.user:
            for path in ("netscale.conf",):
                os.chown(os.path.join(data, path), *_ids(self.user))
        command = self.net.exec_prefix(MACHINE[name]) + self._as_server(
            self._ctl(name, "-l", os.path.join(self.root, name + ".log"), "-w", "-t", "60",
                      "start"))
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=120, cwd="/")
        if result.returncode != 0:
            raise RuntimeError(f"starting the {name} failed:\n{result.stdout}")

    def promote(self, name="standby"):
        """`pg_ctl promote` on `name`, in its namespace, as the servers' user;
        returns once the server takes writes."""
        command = self.net.exec_prefix(MACHINE[name]) + self._as_server(
            self._ctl(name, "-w", "-t", "60", "promote"))
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=90, cwd="/")
        if result.returncode != 0:
            raise RuntimeError(f"promoting the {name} failed:\n{result.stdout}")

    def end_reader_sessions(self, name, bound=10.0):
        """Ends every session of the hosts' role on `name` (over its socket,
        as the servers' superuser): all signalled in one statement, then
        waited for until their backends are gone. Waiting in the statement
        instead (pg_terminate_backend's timeout) sleeps 100 ms a backend,
        one after the other. Returns (sessions, seconds until gone or None,
        signalled at)."""
        # In the select list, not the WHERE: there the planner may put the
        # signal before the role's test, ending every session.
        out = self.psql(name, "SELECT coalesce(string_agg(pid::text, ','), '') FROM "
                        "(SELECT pid, pg_terminate_backend(pid) ok FROM pg_stat_activity "
                        "WHERE usename = 'oxil_reader' OFFSET 0) x WHERE ok")
        at = time.time()
        pids = [p for p in out.split(",") if p.isdigit()]
        if out and not pids:
            raise RuntimeError(f"ending the hosts' sessions on the {name} said {out!r}")
        if not pids:
            return 0, None, at
        while time.time() < at + bound:
            left = self.psql(name, "SELECT count(*) FROM pg_stat_activity WHERE pid IN ("
                             + ",".join(pids) + ")")
            if left == "0":
                return len(pids), time.time() - at, at
            time.sleep(0.02)
        return len(pids), None, at

    def reader_location(self, extra=""):
        return (f"host={self.net.ip_of('pg1')},{self.net.ip_of('pg2')} "
                f"port={self.ports['primary']},{self.ports['standby']} dbname={self.db} "
                f"user=oxil_reader target_session_attrs=any{extra}")


def _ids(user):
    import pwd
    entry = pwd.getpwnam(user)
    return entry.pw_uid, entry.pw_gid


class WriterSide:
    """What the loopback run's Committer needs of a cluster: a psql command,
    here from the writer's namespace to the primary's address; after a
    promotion, `primary` names the server that took its place."""

    def __init__(self, cluster, net, primary="primary"):
        self.cluster = cluster
        self.net = net
        self.primary = primary

    def psql_command(self, name):
        if name == "primary":
            name = self.primary
        server = MACHINE[name]
        return self.net.exec_prefix("w") + [
            os.path.join(self.cluster.bin, "psql"), "-X", "-At", "-h", self.net.ip_of(server),
            "-p", str(self.cluster.ports[name]), "-U", self.cluster.admin, "-d", self.cluster.db]


class NetListener(processes.Listener):
    """yolbus-listen on its machine's address, port 2809."""

    PORT = 2809

    def __init__(self, program, machine, folder, reaper, net):
        super().__init__(program, self.PORT, folder, machine, reaper)
        self.machine = machine
        self.net = net

    def command(self):
        return self.net.exec_prefix(self.machine) + [
            self.program, "--host", self.net.ip_of(self.machine), "--port", str(self.port),
            "--exit-with-parent"]

    def place(self):
        return f"on {self.machine}"


# The writer's round trip to the primary: a TCP connection to a closed port
# is answered by the primary's kernel with a reset, one round trip, and no
# server sees it. "T MS" per probe, "T -" when no answer came within 1 s.
PROBER = r"""
import socket, sys, time
host, period, until = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
while time.time() < until:
    t = time.time(); t0 = time.monotonic(); ms = None
    s = socket.socket(); s.settimeout(1.0)
    try: s.connect((host, 9))
    except ConnectionRefusedError: ms = (time.monotonic() - t0) * 1000
    except OSError: pass
    finally: s.close()
    print(f"{t:.3f} {'-' if ms is None else f'{ms:.3f}'}", flush=True)
    time.sleep(max(0.0, period - (time.monotonic() - t0)))
"""


def start_prober(net, path, period, until, reaper):
    out = open(path, "w")
    proc = subprocess.Popen(net.exec_prefix("w") + [sys.executable, "-c", PROBER,
                                                     net.ip_of("pg1"), str(period), str(until)],
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    out.close()
    reaper.pid(proc.pid)
    return proc


def read_prober(path):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            part = line.split()
            if len(part) == 2:
                try:
                    out.append((float(part[0]), None if part[1] == "-" else float(part[1])))
                except ValueError:
                    pass
    return out


CONNECTIONS_SQL = ("SELECT 'c', coalesce(string_agg(a || '=' || n, ','), '') FROM "
                   "(SELECT host(client_addr) a, count(*) n FROM pg_stat_activity "
                   "WHERE usename = 'oxil_reader' AND client_addr IS NOT NULL GROUP BY 1) x;\n")


class ConnectionSampler(workload.Poller):
    """The hosts' connections on each server by client address, over the
    servers' sockets: (time, server, {ip: count}), or None for a server that
    did not answer."""

    def _sample(self):
        t = time.time()
        for name, session in self.sessions.items():
            lines = session.ask(CONNECTIONS_SQL, "c|", 5.0)
            counts = None
            if lines:
                counts = {}
                for item in lines[-1].split("|", 1)[1].split(","):
                    if "=" in item:
                        ip, n = item.split("=")
                        counts[ip] = int(n)
            self.samples.append((t, name, counts))
