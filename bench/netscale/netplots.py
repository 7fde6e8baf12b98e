"""The many-host run's pictures (Debian's python3-matplotlib), as PNG files."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scale"))

import phases  # noqa: E402
import plots  # noqa: E402

# Each fault's span, from its phase's start to its heal, in these colours.
COLORS = {phases.LOSS.name: "tab:olive", phases.PARTITION.name: "tab:red",
          phases.PRIMARY.name: "tab:purple", phases.LISTENER.name: "tab:orange",
          phases.PROMOTION.name: "tab:cyan"}
SPANS = tuple((p.title, p.start, p.heal, COLORS[p.name]) for p in phases.PHASES if p.heal)


def draw(summary, folder):
    """Writes the pictures; returns their paths, or a reason they are missing."""
    plt = plots.pyplot()
    if plt is None:
        return [], plots.MISSING
    paths = []
    fig, ax = plots.commit_to_seen(plt, [(s["title"], s["delays_ms"]) for s in summary["phases"]])
    ax.set_title(f"Commit to seen over the network, {summary['hosts']} hosts, by phase")
    ax.legend(loc="lower right", fontsize=8)
    plots.save(plt, fig, os.path.join(folder, "netscale-commit-to-seen.png"), paths)

    ev = summary["events"]
    fig, axes = plt.subplots(3, 1, figsize=(12.5, 9), sharex=True)
    for ax in axes:
        for label, a, b, color in SPANS:
            ax.axvspan(ev[a], ev[b], color=color, alpha=0.15, label=label)
        if phases.PROMOTED in ev:
            ax.axvline(ev[phases.PROMOTED], color="tab:cyan", linewidth=1)
        if phases.SESSIONS_ENDED in ev:
            ax.axvline(ev[phases.SESSIONS_ENDED], color="tab:cyan", linewidth=1, linestyle="--")
    ax = axes[0]
    xs = [t for t, _, _ in summary["lookup_timeline"]]
    ax.plot(xs, [v for _, v, _ in summary["lookup_timeline"]], drawstyle="steps-post",
            color="tab:blue", label="lookups/s (all hosts)")
    ax.plot(xs, [f for _, _, f in summary["lookup_timeline"]], drawstyle="steps-post",
            color="tab:red", linewidth=1, label="failed lookups/s")
    ax.set_ylabel("lookups/s")
    ax.set_ylim(bottom=0)
    ax.legend(loc="upper left", fontsize=7, bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    ax = axes[1]
    for server, color in (("primary", "tab:green"), ("standby", "tab:brown")):
        r = summary["rates"][server]
        ax.plot([t for t, _ in r], [v for _, v in r], color=color,
                label=f"statements/s at the {server}")
    c = summary["standby_connections"]
    ax2 = ax.twinx()
    ax2.plot([t for t, _ in c], [n for _, n in c], color="black", linewidth=1,
             drawstyle="steps-post", label="hosts' connections on the standby")
    ax2.set_ylim(bottom=0)
    ax.set_ylabel("statements/s")
    ax.set_ylim(bottom=0)
    h1, l1 = ax.get_legend_handles_labels()
    h2, l2 = ax2.get_legend_handles_labels()
    ax.legend(h1[len(SPANS):] + h2, l1[len(SPANS):] + l2, loc="upper left", fontsize=7,
              bbox_to_anchor=(1.06, 1.0), borderaxespad=0)
    ax = axes[2]
    got = [(t, ms) for t, ms in summary["rtt"] if ms is not None]
    lost = [t for t, ms in summary["rtt"] if ms is None]
    ax.plot([t for t, _ in got], [ms for _, ms in got], ".", markersize=2, color="tab:blue",
            label="writer's round trip to the primary (ms)")
    if lost:
        ax.plot(lost, [1] * len(lost), "|", color="tab:red", label="unanswered within 1 s")
    ax.set_yscale("log")
    ax.set_ylabel("ms")
    ax.set_xlabel("seconds into the run")
    h, l = ax.get_legend_handles_labels()
    ax.legend(h[len(SPANS):], l[len(SPANS):], loc="upper left", fontsize=7,
              bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    axes[0].set_title(f"{summary['hosts']} hosts over the network: lookups, store load, "
                      "round trip")
    plots.save(plt, fig, os.path.join(folder, "netscale-timeline.png"), paths)
    return paths, None
