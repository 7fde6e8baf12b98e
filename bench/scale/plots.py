"""The scale run's pictures (Debian's python3-matplotlib), as PNG files, and
what the runs' pictures share."""

import os

MISSING = "matplotlib is missing (Debian: python3-matplotlib); no pictures"


def pyplot():
    """matplotlib's pyplot drawing into files, or None where it is missing."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    return plt


def commit_to_seen(plt, curves):
    """A figure of commit-to-seen distributions, one step curve per (label,
    delays in ms); the caller titles it and places the legend."""
    fig, ax = plt.subplots(figsize=(8, 4.5))
    for label, delays in curves:
        delays = sorted(delays)
        if not delays:
            continue
        ys = [(i + 1) / len(delays) for i in range(len(delays))]
        ax.step(delays, ys, where="post", label=f"{label} ({len(delays)} pairs)")
    ax.set_xscale("log")
    ax.set_xlabel("commit on the primary to a host's first lookup answering it (ms, log)")
    ax.set_ylabel("share of commit x host pairs")
    ax.grid(True, which="both", alpha=0.3)
    return fig, ax


def save(plt, fig, path, paths):
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    paths.append(path)


def draw(summaries, folder):
    """Writes the pictures; returns their paths, or a reason they are missing."""
    plt = pyplot()
    if plt is None:
        return [], MISSING
    paths = []

    fig, ax = commit_to_seen(plt, [(f"N = {s['hosts']}", s["delays_ms"]) for s in summaries])
    ax.axvline(50, color="grey", linestyle="--", linewidth=1)
    ax.text(50, 0.02, " 50 ms", color="grey")
    ax.set_title("Commit to seen, every host, while nothing fails")
    ax.legend(loc="upper left")
    save(plt, fig, os.path.join(folder, "scale-commit-to-seen.png"), paths)

    fig, axes = plt.subplots(len(summaries), 1, figsize=(12.5, 3.2 * len(summaries)),
                             squeeze=False)
    for ax, s in zip(axes[:, 0], summaries):
        ev = s["events"]
        spans = [("primary down", ev["primary_down"], ev["primary_up"], "tab:red"),
                 ("listener 1 down", ev["listener_down"], ev["listener_up"], "tab:orange"),
                 ("both servers down", ev["both_down"], ev["both_up"], "tab:purple")]
        for label, a, b, color in spans:
            ax.axvspan(a, b, color=color, alpha=0.15, label=label)
        ax.axvline(ev["commits"], color="grey", linestyle=":", linewidth=1)
        xs = [t for t, _, _ in s["lookup_timeline"]]
        ax.plot(xs, [v for _, v, _ in s["lookup_timeline"]], color="tab:blue",
                drawstyle="steps-post",
                label="lookups/s (all hosts)")
        ax.plot(xs, [f for _, _, f in s["lookup_timeline"]], color="tab:red", linewidth=1,
                drawstyle="steps-post",
                label="failed lookups/s")
        ax.set_ylabel("lookups/s", color="tab:blue")
        ax.set_ylim(bottom=0)
        ax2 = ax.twinx()
        ax2.plot([t for t, _, _ in s["rates"]], [v for _, v, _ in s["rates"]], color="tab:green",
                 label="statements/s received (both servers)")
        ax2.set_ylabel("statements/s", color="tab:green")
        ax2.set_ylim(bottom=0)
        ax.set_title(f"N = {s['hosts']} hosts (dotted: commits start)")
        ax.set_xlabel("seconds into the phase")
        lines = ax.get_legend_handles_labels()
        lines2 = ax2.get_legend_handles_labels()
        ax.legend(lines[0] + lines2[0], lines[1] + lines2[1], loc="upper left", fontsize=7,
                  bbox_to_anchor=(1.08, 1.0), borderaxespad=0)
    save(plt, fig, os.path.join(folder, "scale-timeline.png"), paths)
    return paths, None
