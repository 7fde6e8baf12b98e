#!/usr/bin/env python3
"""A many-host run killed outright (SIGKILL, no cleanup of its own) leaves
nothing behind: its namespaces, links, hubs, filters, servers and hosts are
gone within a bound, removed by the reaper the run started. Exits 77 where
the run cannot make namespaces here."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "netscale"))

import network  # noqa: E402


def mine(tag):
    return [ns for ns in network._namespaces() if ns.startswith(f"{network.PREFIX}{tag}-")]


def main(argv):
    why = network.probe()
    if why:
        print(f"netscale.killed: skipped, {why}")
        return 77
    run = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "..", "bench", "netscale",
                                                         "netscale.py")] + argv,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    tag = f"{run.pid % 100000:05d}"
    # Killed once its hosts run: every kind of process is there by then.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and run.poll() is None:
        if any(ns.endswith("-h0") for ns in mine(tag)):
            pids = subprocess.run(["ip", "netns", "pids", f"{network.PREFIX}{tag}-h0"],
                                  stdout=subprocess.PIPE, text=True).stdout.split()
            if pids:
                break
        time.sleep(0.2)
    else:
        out = run.communicate()[0] if run.poll() is not None else ""
        if run.returncode == 77:
            print(f"netscale.killed: skipped, {out.strip()}")
            return 77
        print(f"netscale.killed: the run never started its hosts:\n{out}")
        run.kill()
        return 1
    before = len(mine(tag))
    procs = sum(len(subprocess.run(["ip", "netns", "pids", ns], stdout=subprocess.PIPE,
                                   text=True).stdout.split()) for ns in mine(tag))
    run.kill()
    run.wait()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and mine(tag):
        time.sleep(0.2)
    left = mine(tag)
    if left:
        print(f"netscale.killed: {len(left)} of {before} namespaces still there 60 s after "
              f"the kill: {left[:5]}")
        network.remove(tag)
        return 1
    taps = subprocess.run(["ip", "-o", "link", "show"], stdout=subprocess.PIPE,
                          text=True).stdout
    stray = [line.split(":")[1].strip() for line in taps.splitlines()
             if line.split(":")[1].strip().startswith(("yv", "ya", "yb", "yl", "ysbr"))]
    if stray:
        print(f"netscale.killed: links left in the machine's own namespace: {stray[:5]}")
        return 1
    print(f"netscale.killed: {before} namespaces and {procs} processes in them, all gone "
          "after the kill")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
