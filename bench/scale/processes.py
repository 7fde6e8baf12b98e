"""The scale run's processes: a reaper that ends them whatever becomes of the
run, the PostgreSQL primary and its streaming hot standby (Unix sockets of a
throwaway folder only), and the bus listeners (loopback only)."""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import time

# Runs in a process of its own, in a session of its own, so that neither
# Ctrl-C nor the run's death reaches it first. It reads what to clean up
# from standard input; at end of input without "clean" (the run ended in
# any way without cleaning up) it kills what is listed and stops the servers.
REAPER = r"""
import os, shutil, signal, subprocess, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
pids, servers, folders, clean = set(), [], [], False
for line in sys.stdin:
    word, _, rest = line.rstrip("\n").partition(" ")
    if word == "pid": pids.add(int(rest))
    elif word == "unpid": pids.discard(int(rest))
    elif word == "server": servers.append(rest.split("\t"))
    elif word == "folder": folders.append(rest)
    elif word == "clean": clean = True
if not clean:
    for pid in pids:
        try: os.kill(pid, signal.SIGKILL)
        except OSError: pass
    for command in servers:
        try: subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        except Exception: pass
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
"""


class Reaper:
    def __init__(self):
        self._proc = subprocess.Popen([sys.executable, "-c", REAPER], stdin=subprocess.PIPE,
                                      text=True, start_new_session=True)

    def _send(self, line):
        try:
            self._proc.stdin.write(line + "\n")
            self._proc.stdin.flush()
        except OSError:
            pass

    def pid(self, pid):
        self._send(f"pid {pid}")

    def unpid(self, pid):
        self._send(f"unpid {pid}")

    def server(self, command):
        self._send("server " + "\t".join(command))

    def folder(self, path):
        self._send(f"folder {path}")

    def close(self, clean):
        if clean:
            self._send("clean")
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        try:
            self._proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self._proc.kill()


def postgres_bindir():
    """The newest PostgreSQL server binaries, or None."""
    candidates = []
    base = "/usr/lib/postgresql"
    if os.path.isdir(base):
        for version in os.listdir(base):
            path = os.path.join(base, version, "bin")
            if all(os.access(os.path.join(path, p), os.X_OK)
                   for p in ("initdb", "pg_ctl", "postgres", "pg_basebackup", "psql")):
                try:
                    candidates.append((int(version.split(".")[0]), path))
                except ValueError:
                    pass
    if candidates:
        return max(candidates)[1]
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb else None


def server_user():
    """The user the servers run as: ourselves, or (as root, which the server
    refuses) the system user postgres, or yolconfig-pg, made if missing."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "yolconfig-pg"):
        try:
            pwd.getpwnam(name)
            return name
        except KeyError:
            pass
    subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                    "--shell", "/usr/sbin/nologin", "yolconfig-pg"], check=True)
    return "yolconfig-pg"


class Cluster:
    """A primary on port `port` and, after start_standby(), a hot standby on
    port + 1, both on the Unix socket folder `root`/sock."""

    def __init__(self, bindir, root, reaper, max_connections, port=5432):
        self.bin = bindir
        self.root = root
        self.reaper = reaper
        self.user = server_user()
        self.sock = os.path.join(root, "sock")
        self.ports = {"primary": port, "standby": port + 1}
        self.data = {name: os.path.join(root, name) for name in self.ports}
        self.max_connections = max_connections
        self.admin = "scale"
        self.db = "oxil_scale"
        # Statement counts need the server's contrib module; without it the
        # run goes on and shows none.
        pkglibdir = subprocess.run([os.path.join(bindir, "pg_config"), "--pkglibdir"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.has_statements = os.path.exists(
            os.path.join(pkglibdir.stdout.strip(), "pg_stat_statements.so"))

    def _as_server(self, command):
        prefix = ["runuser", "-u", self.user, "--"] if self.user else []
        return prefix + command

    def _run(self, command, timeout=120, **kwargs):
        result = subprocess.run(self._as_server(command), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=timeout,
                                cwd="/", **kwargs)
        if result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed:\n{result.stdout}")
        return result.stdout

    def psql_command(self, name, db=None, user=None):
        return [os.path.join(self.bin, "psql"), "-X", "-At", "-h", self.sock, "-p",
                str(self.ports[name]), "-U", user or self.admin, "-d", db or self.db]

    def psql(self, name, sql, db=None, timeout=30):
        result = subprocess.run(self.psql_command(name, db) + ["-v", "ON_ERROR_STOP=1", "-c", sql],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                timeout=timeout, cwd="/")
        if result.returncode != 0:
            raise RuntimeError(f"psql on the {name}: {result.stderr.strip()}")
        return result.stdout.strip()

    def conninfo(self, name, user, db=None):
        return f"host={self.sock} port={self.ports[name]} dbname={db or self.db} user={user}"

    def reader_location(self):
        """The hosts' two-host connection string: the primary first."""
        return (f"host={self.sock},{self.sock} port={self.ports['primary']},"
                f"{self.ports['standby']} dbname={self.db} user=oxil_reader")

    def _ctl(self, name, *args):
        return [os.path.join(self.bin, "pg_ctl"), "-D", self.data[name], *args]

    def init_primary(self):
        os.makedirs(self.sock)
        if self.user:
            for path in (self.root, self.sock):
                shutil.chown(path, self.user)
        data = self.data["primary"]
        self._run([os.path.join(self.bin, "initdb"), "-D", data, "-U", self.admin, "-A", "trust",
                   "-E", "UTF8", "--locale=C", "--no-sync"])
        self.reaper.server(self._as_server(self._ctl("primary", "-m", "immediate", "-w", "-t",
                                                     "30", "stop")))
        with open(os.path.join(data, "pg_hba.conf"), "w") as f:
            f.write("local all all trust\nlocal replication all trust\n")
        with open(os.path.join(data, "postgresql.conf"), "a") as f:
            f.write(f"""
listen_addresses = ''
unix_socket_directories = '{self.sock}'
port = {self.ports['primary']}
max_connections = {self.max_connections}
shared_buffers = 64MB
fsync = off
synchronous_commit = off
full_page_writes = off
wal_level = replica
max_wal_senders = 4
hot_standby = on
logging_collector = off
track_commit_timestamp = on
""")
            if self.has_statements:
                f.write("shared_preload_libraries = 'pg_stat_statements'\n"
                        "pg_stat_statements.track = all\n"
                        "pg_stat_statements.track_utility = on\n")
        self.start("primary")
        self.psql("primary", f"CREATE DATABASE {self.db}", db="postgres")
        self.psql("primary", "CREATE ROLE oxil_reader LOGIN; "
                  "ALTER ROLE oxil_reader SET default_transaction_read_only = on", db="postgres")
        if self.has_statements:
            self.psql("primary", "CREATE EXTENSION pg_stat_statements")

    def grant_reader(self):
        self.psql("primary", "GRANT SELECT ON ALL TABLES IN SCHEMA public TO oxil_reader")

    def start_standby(self):
        data = self.data["standby"]
        self._run([os.path.join(self.bin, "pg_basebackup"), "-h", self.sock, "-p",
                   str(self.ports["primary"]), "-U", self.admin, "-D", data, "-R", "-X",
                   "stream", "-c", "fast", "--no-sync"])
        self.reaper.server(self._as_server(self._ctl("standby", "-m", "immediate", "-w", "-t",
                                                     "30", "stop")))
        with open(os.path.join(data, "postgresql.conf"), "a") as f:
            f.write(f"port = {self.ports['standby']}\n")
        self.start("standby")
        self.wait_replayed()

    def start(self, name):
        self._run(self._ctl(name, "-l", os.path.join(self.root, name + ".log"), "-w", "-t", "60",
                            "start"))

    def stop(self, name, mode="fast"):
        self._run(self._ctl(name, "-m", mode, "-w", "-t", "60", "stop"))

    def running(self, name):
        return subprocess.run(self._as_server(self._ctl(name, "status")), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, cwd="/").returncode == 0

    def wait_replayed(self, timeout=60):
        """Waits until the standby has replayed what the primary has written."""
        target = self.psql("primary", "SELECT pg_current_wal_lsn()")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                done = self.psql("standby", f"SELECT pg_last_wal_replay_lsn() >= '{target}'")
                if done == "t":
                    return
            except RuntimeError:
                pass
            time.sleep(0.1)
        raise RuntimeError("the standby did not catch up with the primary within "
                           f"{timeout} s")

    def stop_all(self, mode):
        for name in self.ports:
            if os.path.isdir(self.data[name]) and self.running(name):
                try:
                    self.stop(name, mode)
                except (RuntimeError, subprocess.TimeoutExpired):
                    pass


def _cpu_of(stat):
    """utime + stime in seconds from a /proc/PID/stat line."""
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """CPU seconds that the processes `pids` used so far (those still there)."""
    total = 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                total += _cpu_of(f.read())
        except (OSError, ValueError, IndexError):
            pass
    return total


def server_pids(data_dirs):
    """The postmasters of `data_dirs` and every process they started."""
    masters = set()
    for data in data_dirs:
        try:
            with open(os.path.join(data, "postmaster.pid")) as f:
                masters.add(int(f.readline()))
        except (OSError, ValueError):
            pass
    pids = set(masters)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            if int(stat[stat.rindex(")") + 2:].split()[1]) in masters:
                pids.add(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return pids


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Listener:
    """One yolbus-listen on 127.0.0.1:port; each start writes a file of its own."""

    def __init__(self, program, port, folder, name, reaper):
        self.program = program
        self.port = port
        self.folder = folder
        self.name = name
        self.reaper = reaper
        self.proc = None
        self.files = []

    def start(self, attempts=20):
        """Starts it (from the run's main thread: it ends with that thread)."""
        for _ in range(attempts):
            path = os.path.join(self.folder, f"{self.name}.{len(self.files)}.log")
            out = open(path, "w")
            self.proc = subprocess.Popen(self.command(), stdout=out, stderr=subprocess.STDOUT)
            out.close()
            self.reaper.pid(self.proc.pid)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                with open(path) as f:
                    if f.readline().startswith("ready"):
                        self.files.append(path)
                        return
                time.sleep(0.02)
            self.stop()
            os.unlink(path)
            time.sleep(0.25)  # the port may still be held by the last one
        raise RuntimeError(f"yolbus-listen did not start {self.place()}")

    def command(self):
        return [self.program, "--host", "127.0.0.1", "--port", str(self.port), "--exit-with-parent"]

    def place(self):
        return f"on port {self.port}"

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reaper.unpid(self.proc.pid)
        self.proc = None
