"""The network of the many-host run: one network namespace per machine (host
machines, the two database servers, the two listeners, the writer), each with
one link to a bridge in a core namespace of its own, so that the machine's
own namespaces, addresses and routes are never touched.

Each link carries delay and jitter both ways through user space, because this
kernel has no netem: the machine's veth end sits on a small bridge with tap A,
a vde_switch hub holds tap A, and a wirefilter joins that hub to tap B on the
main bridge. Loss and silent cuts are nftables drop rules on the main bridge
(bridge family, forward hook): nothing answers with a reset.

Every name starts with PREFIX and a tag of the run; a run holds a lock on
LOCK_DIR/TAG.lock while it lives, so that a later run can tell a leftover
(whose lock is free) from another run under way."""

import fcntl
import os
import subprocess
import sys
import time

PREFIX = "ysn"
LOCK_DIR = "/run/yolconfig-netscale"
SUBNET = "10.213"

# Machines apart from the hosts: name -> last two address bytes.
SERVERS = {"pg1": (0, 1), "pg2": (0, 2), "l1": (0, 3), "l2": (0, 4), "w": (0, 5)}


def address(pair):
    return f"{SUBNET}.{pair[0]}.{pair[1]}"


def mac(pair):
    return f"02:59:00:00:{pair[0]:02x}:{pair[1]:02x}"


def host_pair(i):
    return (1 + i // 250, 1 + i % 250)


def _ip(*args, check=True, input_text=None):
    result = subprocess.run(["ip", *args], input=input_text, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=120)
    if check and result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args[:4])}...: {result.stderr.strip()}")
    return result.stdout


def probe():
    """None where namespaces, taps, vde2 and nftables all work here, else why not."""
    if os.geteuid() != 0:
        return "not root"
    for tool in ("ip", "nft", "vde_switch", "wirefilter", "setsid"):
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", "/usr/sbin:/usr/bin").split(":") + ["/usr/sbin"]):
            return f"{tool} is missing (scripts/deps installs vde2, nftables, iproute2)"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun (tap devices)"
    name = f"{PREFIX}probe{os.getpid()}"
    try:
        result = subprocess.run(["ip", "netns", "add", name], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=30)
        if result.returncode != 0:
            return f"cannot make a network namespace: {result.stdout.strip()}"
        steps = [["ip", "-n", name, "tuntap", "add", "yprobe", "mode", "tap"],
                 ["ip", "-n", name, "link", "add", "yprobebr", "type", "bridge"],
                 ["ip", "netns", "exec", name, "nft", "add", "table", "bridge", "yprobe"]]
        for step in steps:
            result = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, timeout=30)
            if result.returncode != 0:
                return f"{' '.join(step[3:])} refused: {result.stdout.strip()}"
        return None
    finally:
        subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def _namespaces():
    out = _ip("netns", "list", check=False)
    return [line.split()[0] for line in out.splitlines() if line.startswith(PREFIX)]


def _kill_in(ns):
    pids = [int(p) for p in _ip("netns", "pids", ns, check=False).split() if p.isdigit()]
    for pid in pids:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    return pids


def remove(tag):
    """Ends every process in the run's namespaces, then the namespaces (with
    their links, bridges and taps)."""
    mine = [ns for ns in _namespaces() if ns.startswith(f"{PREFIX}{tag}-")]
    for _ in range(20):
        if not any(_kill_in(ns) for ns in mine):
            break
        time.sleep(0.1)
    for ns in mine:
        _ip("netns", "del", ns, check=False)
    try:
        os.unlink(os.path.join(LOCK_DIR, f"{tag}.lock"))
    except OSError:
        pass
    return len(mine)


def remove_leftovers():
    """Removes what runs that are gone left behind: those whose lock is free."""
    tags = sorted({ns[len(PREFIX):].split("-")[0] for ns in _namespaces()})
    removed = 0
    for tag in tags:
        if tag.startswith("probe"):
            continue  # another run's probe, which removes its own
        lock = os.path.join(LOCK_DIR, f"{tag}.lock")
        try:
            fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o644)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue  # a run under way
        try:
            removed += remove(tag)
        finally:
            os.close(fd)
    return removed


class Network:
    """Namespaces, links and their filters for `hosts` host machines. Call
    up() to build, down() to remove; the run's lock is taken at once."""

    def __init__(self, hosts, folder, delay="2+1"):
        os.makedirs(LOCK_DIR, exist_ok=True)
        self.tag = f"{os.getpid() % 100000:05d}"
        self._lock = os.open(os.path.join(LOCK_DIR, f"{self.tag}.lock"),
                             os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        self.folder = folder
        self.delay = delay
        self.core = self.ns("core")
        self.machines = dict(SERVERS)
        for i in range(hosts):
            self.machines[f"h{i}"] = host_pair(i)
        self.host_names = [f"h{i}" for i in range(hosts)]

    def ns(self, machine):
        return f"{PREFIX}{self.tag}-{machine}"

    def ip_of(self, machine):
        return address(self.machines[machine])

    def exec_prefix(self, machine):
        return ["ip", "netns", "exec", self.ns(machine)]

    def up(self):
        os.makedirs(self.folder, exist_ok=True)
        _ip("netns", "add", self.core)
        names = list(self.machines)
        core = ["link set lo up", "link add ysbr type bridge", "link set ysbr up"]
        for k, name in enumerate(names):
            _ip("netns", "add", self.ns(name))
            core += [f"link add yv{k} type veth peer name eth0 netns {self.ns(name)}",
                     f"link add yl{k} type bridge", f"link set yl{k} up",
                     f"link set yv{k} master yl{k}", f"link set yv{k} up",
                     f"tuntap add ya{k} mode tap", f"tuntap add yb{k} mode tap",
                     f"link set ya{k} master yl{k}", f"link set ya{k} up",
                     f"link set yb{k} master ysbr", f"link set yb{k} up"]
        _ip("-n", self.core, "-batch", "-", input_text="\n".join(core) + "\n")
        # Static neighbours: a host talks to the servers and the servers to
        # everyone, so no ARP storm at start and no ARP lost to a cut.
        servers = list(SERVERS)
        for name in names:
            pair = self.machines[name]
            peers = names if name in SERVERS else servers
            cmds = ["link set lo up", f"link set eth0 address {mac(pair)}",
                    f"addr add {address(pair)}/16 dev eth0", "link set eth0 up"]
            cmds += [f"neigh replace {address(self.machines[p])} lladdr "
                     f"{mac(self.machines[p])} dev eth0 nud permanent"
                     for p in peers if p != name]
            _ip("-n", self.ns(name), "-batch", "-", input_text="\n".join(cmds) + "\n")
        # The hubs first, then the filters that plug into them; one shell in
        # the core namespace starts them all.
        sock = os.path.join(self.folder, "vde")
        os.makedirs(sock, exist_ok=True)
        script = []
        for k in range(len(names)):
            log = os.path.join(self.folder, f"link{k}.log")
            script.append(f"vde_switch --daemon --hub --tap ya{k} --sock {sock}/s{k} "
                          f"--pidfile {sock}/s{k}.pid </dev/null >{log} 2>&1")
        for k in range(len(names)):
            log = os.path.join(self.folder, f"link{k}.log")
            script.append(f"setsid -f sh -c 'sleep infinity | wirefilter -v {sock}/s{k}:tap://yb{k} "
                          f"-d {self.delay}' </dev/null >>{log} 2>&1")
        result = subprocess.run(self.exec_prefix("core") + ["sh", "-e", "-c", "\n".join(script)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=300)
        if result.returncode != 0:
            raise RuntimeError(f"the links' filters did not start: {result.stdout.strip()}")
        self.nft("""
table bridge ysnet {
  set cut { type ipv4_addr; }
  set part { type ipv4_addr; }
  chain pass {
    type filter hook forward priority 0; policy accept;
    iifname "yb*" ip saddr @cut drop
    iifname "yb*" ip daddr @cut drop
  }
  chain partition {
    type filter hook forward priority 1; policy accept;
  }
}
""")
        self.wait_links(len(names))

    def wait_links(self, count, timeout=60):
        """Waits until every link's filter is plugged in (its tap carries)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = _ip("-n", self.core, "-o", "link", "show", check=False)
            down = [line for line in out.splitlines()
                    if ": yb" in line and "NO-CARRIER" in line]
            plugged = sum(1 for line in out.splitlines() if ": yb" in line)
            if plugged == count and not down:
                return
            time.sleep(0.2)
        raise RuntimeError(f"{len(down)} of {count} links have no filter after {timeout} s")

    def nft(self, text):
        result = subprocess.run(self.exec_prefix("core") + ["nft", "-f", "-"], input=text,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"nft: {result.stdout.strip()}")

    def set_loss(self, percent):
        """`percent` of the frames dropped where they enter the bridge and,
        drawn again, where they leave it: each link drops that share."""
        self.nft("flush chain bridge ysnet pass\n"
                 'add rule bridge ysnet pass iifname "yb*" ip saddr @cut drop\n'
                 'add rule bridge ysnet pass iifname "yb*" ip daddr @cut drop\n'
                 + ("" if not percent else
                    f'add rule bridge ysnet pass iifname "yb*" numgen random mod 10000 < '
                    f'{int(percent * 100)} drop\n' * 2))

    def cut(self, machines):
        """Everything to and from `machines` silently dropped."""
        self.nft("add element bridge ysnet cut { "
                 + ", ".join(self.ip_of(m) for m in machines) + " }\n")

    def heal_cuts(self):
        self.nft("flush set bridge ysnet cut\n")

    def partition(self, machines, peer):
        """`machines` and `peer` silently cut from each other only."""
        p = self.ip_of(peer)
        self.nft("add element bridge ysnet part { "
                 + ", ".join(self.ip_of(m) for m in machines) + " }\n"
                 f"add rule bridge ysnet partition ip saddr @part ip daddr {p} drop\n"
                 f"add rule bridge ysnet partition ip saddr {p} ip daddr @part drop\n")

    def heal_partition(self):
        self.nft("flush chain bridge ysnet partition\nflush set bridge ysnet part\n")

    def processes(self):
        """Processes left in the machines' namespaces (the links' own not
        counted): a check that everything the run started has ended."""
        return sum(len(_ip("netns", "pids", ns, check=False).split())
                   for ns in _namespaces()
                   if ns.startswith(f"{PREFIX}{self.tag}-") and ns != self.core)

    def down(self):
        remove(self.tag)
        try:
            os.close(self._lock)
        except OSError:
            pass


if __name__ == "__main__":
    # python3 network.py --leftovers: removes what dead runs left behind.
    # python3 network.py --remove TAG: removes one run's namespaces.
    if sys.argv[1:] == ["--leftovers"]:
        n = remove_leftovers()
        if n:
            print(f"netscale: removed {n} namespaces left by an earlier run", file=sys.stderr)
    elif len(sys.argv) == 3 and sys.argv[1] == "--remove":
        remove(sys.argv[2])
    else:
        print("usage: network.py --leftovers | --remove TAG", file=sys.stderr)
        sys.exit(2)
