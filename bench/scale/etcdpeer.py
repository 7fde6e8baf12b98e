"""etcd beside the library, in the same run on the same cores: one etcd
server, `watchers` etcdctl watch processes on one key, and a writer that puts
a new value about once a second. What a put costs etcd per watcher, and how
long a watcher takes to print it, measured as the scale run measures ours.

Used only where Debian's etcd-server and etcd-client are installed
(scripts/deps etcd); the run says so where they are not."""

import base64
import http.client
import json
import os
import random
import selectors
import shutil
import subprocess
import tempfile
import threading
import time

import analysis
import processes

KEY = "/scale/probe"


def programs():
    """(etcd, etcdctl), or None where either is missing."""
    etcd, ctl = shutil.which("etcd"), shutil.which("etcdctl")
    return (etcd, ctl) if etcd and ctl else None


def _b64(text):
    return base64.b64encode(text.encode()).decode()


class Watchers(threading.Thread):
    """Reads every watcher's output through one selector and keeps, per
    watcher, (time read, value) for each value printed: the time a line was
    read stands for the time the watcher saw it, as a host's lookup time
    stands for ours."""

    def __init__(self, procs):
        super().__init__(daemon=True)
        self.selector = selectors.DefaultSelector()
        self.seen = [[] for _ in procs]
        self.pending = [b"" for _ in procs]
        for i, proc in enumerate(procs):
            os.set_blocking(proc.stdout.fileno(), False)
            self.selector.register(proc.stdout, selectors.EVENT_READ, i)
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for key, _ in self.selector.select(timeout=0.2):
                t = time.time()
                i = key.data
                try:
                    chunk = os.read(key.fileobj.fileno(), 65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    self.selector.unregister(key.fileobj)
                    continue
                *lines, self.pending[i] = (self.pending[i] + chunk).split(b"\n")
                # etcdctl prints an event as three lines: PUT, the key, the value.
                for line in lines:
                    if line.isdigit():
                        self.seen[i].append((t, int(line)))

    def stop(self):
        self.done.set()
        self.join(timeout=10)


def _put(conn, value):
    body = json.dumps({"key": _b64(KEY), "value": _b64(str(value))})
    conn.request("POST", "/v3/kv/put", body, {"Content-Type": "application/json"})
    response = conn.getresponse()
    response.read()
    if response.status != 200:
        raise RuntimeError(f"etcd put answered {response.status}")


def _wait_all_saw(watchers, value, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if all(any(v >= value for _, v in s) for s in watchers.seen):
            return True
        time.sleep(0.05)
    return False


def measure(root, reaper, watchers=200, quiet=6.0, puts=60, rate=1.0, say=print):
    """The figures of one etcd phase, or {"missing": why}."""
    found = programs()
    if found is None:
        return {"missing": "etcd is not installed (scripts/deps etcd-server etcd-client)"}
    etcd, ctl = found
    folder = os.path.join(root, "etcd")
    os.makedirs(folder)
    client, peer = processes.free_port(), processes.free_port()
    url = f"http://127.0.0.1:{client}"
    # Its log in memory, as the PostgreSQL servers run with fsync off: a put
    # then costs what etcd does, not what the disk does.
    data = tempfile.mkdtemp(prefix="yolconfig-etcd-",
                            dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else folder)
    reaper.folder(data)
    log = open(os.path.join(folder, "etcd.log"), "w")
    server = subprocess.Popen(
        [etcd, "--name", "scale", "--data-dir", data,
         "--listen-client-urls", url, "--advertise-client-urls", url,
         "--listen-peer-urls", f"http://127.0.0.1:{peer}",
         "--initial-advertise-peer-urls", f"http://127.0.0.1:{peer}",
         "--initial-cluster", f"scale=http://127.0.0.1:{peer}", "--log-level", "warn"],
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=folder)
    reaper.pid(server.pid)
    procs = []
    reader = None
    conn = None
    try:
        deadline = time.time() + 30
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", client, timeout=10)
                _put(conn, 0)
                break
            except (OSError, RuntimeError, http.client.HTTPException):
                if conn is not None:
                    conn.close()
                if server.poll() is not None or time.time() > deadline:
                    raise RuntimeError(f"etcd did not start; see {folder}/etcd.log")
                time.sleep(0.2)
        errors = open(os.path.join(folder, "watchers.err"), "w")
        for _ in range(watchers):
            proc = subprocess.Popen([ctl, "--endpoints", url, "watch", KEY],
                                    stdout=subprocess.PIPE, stderr=errors,
                                    stdin=subprocess.DEVNULL, cwd=folder,
                                    env=dict(os.environ, ETCDCTL_API="3"))
            reaper.pid(proc.pid)
            procs.append(proc)
        errors.close()
        reader = Watchers(procs)
        reader.start()
        # A first put that every watcher prints shows that all are watching.
        value = 1
        for _ in range(60):
            _put(conn, value)
            if _wait_all_saw(reader, value, 1.0):
                break
            value += 1
        else:
            raise RuntimeError(f"not every etcd watcher printed a put within 60 s")
        say(f"etcd: {watchers} watchers ready")
        pids = [p.pid for p in procs]
        t0, s0, w0 = time.time(), processes.cpu_seconds([server.pid]), processes.cpu_seconds(pids)
        time.sleep(quiet)
        t1, s1, w1 = time.time(), processes.cpu_seconds([server.pid]), processes.cpu_seconds(pids)
        jitter = random.Random(7)
        records, round_trips = [], []
        next_at = time.monotonic()
        for _ in range(puts):
            value += 1
            sent = time.time()
            _put(conn, value)
            returned = time.time()
            records.append((value, sent, returned))
            round_trips.append(returned - sent)
            next_at += jitter.uniform(0.5, 1.5) / rate
            time.sleep(max(0.0, next_at - time.monotonic()))
        t2, s2, w2 = time.time(), processes.cpu_seconds([server.pid]), processes.cpu_seconds(pids)
        time.sleep(0.5)  # the last put's lines
    finally:
        if reader is not None:
            reader.stop()
        if conn is not None:
            conn.close()
        for proc in procs + [server]:
            if proc.poll() is None:
                proc.terminate()
        for proc in procs + [server]:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            reaper.unpid(proc.pid)
            if proc.stdout is not None:
                proc.stdout.close()
        log.close()
        shutil.rmtree(data, ignore_errors=True)

    def delays(when):
        out, unseen = [], 0
        for record in records:
            value, at = record[0], record[when]
            for seen in reader.seen:
                times = [t for t, v in seen if v >= value]
                if times:
                    out.append(max(0.0, times[0] - at))
                else:
                    unseen += 1
        return out, unseen

    from_sent, unseen = delays(1)
    from_returned, _ = delays(2)
    quiet_server = (s1 - s0) / (t1 - t0)
    quiet_watchers = (w1 - w0) / (t1 - t0)
    span = t2 - t1
    out = {"watchers": watchers, "puts": len(records), "pairs": len(from_sent),
           "unseen": unseen,
           "put_round_trip_p50_ms": analysis.percentile(round_trips, 50) * 1000,
           "server_cores_quiet": quiet_server, "server_cores_puts": (s2 - s1) / span,
           "watcher_cores_puts": (w2 - w1) / span,
           "server_ms_per_put_per_watcher":
               max(0.0, (s2 - s1) - quiet_server * span) * 1000 / len(records) / watchers,
           "watcher_ms_per_put_per_watcher":
               max(0.0, (w2 - w1) - quiet_watchers * span) * 1000 / len(records) / watchers}
    for name, values in (("sent", from_sent), ("returned", from_returned)):
        for p in (50, 99, 100):
            v = analysis.percentile(values, p)
            out[f"seen_{name}_p{p}_ms"] = None if v is None else v * 1000
    return out
