"""The runs' Markdown: numbers as the tables show them, the tables, and the
README section that takes a run's report."""


def fmt(value, digits=0):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:,.{digits}f}"
    return f"{value:,}"


def messages_text(m):
    return f"{m['sent']} / {m['once']} / {m['lost']} / {m['duplicated']}"


def table(cols, rows):
    """The lines of a table of `rows` (name, one value per column)."""
    lines = ["| measured | " + " | ".join(cols) + " |",
             "| --- | " + " | ".join("---:" for _ in cols) + " |"]
    return lines + [f"| {name} | " + " | ".join(values) + " |" for name, values in rows]


VERDICT = {True: "met", False: "missed", None: "not measured"}


def targets_table(goals, judged=True):
    """The lines of the targets' table; each goal starts (target, measured, met).
    Unless `judged` (a run too small for its targets, such as the quick
    profile's), a missed target reads as what it is: not a failure."""
    words = dict(VERDICT)
    lines = []
    if not judged:
        words[False] = "not reached (quick run)"
        lines = ["The quick profile runs too few hosts and too short phases for these targets, "
                 "which are set for the full run: they are shown, not judged.", ""]
    return (lines + ["| target | measured | |", "| --- | --- | --- |"] +
            [f"| {g[0]} | {g[1]} | {words[g[2]]} |" for g in goals])


def problems_lines(problems):
    if not problems:
        return []
    return ["", "The run did not test everything it should:"] + [f"- {p}" for p in problems]


def update_readme(path, text, begin_marker, end_marker, who):
    """Puts `text` between the two markers of the README at `path`."""
    with open(path) as f:
        content = f.read()
    begin, end = content.find(begin_marker), content.find(end_marker)
    if begin < 0 or end < begin:
        raise SystemExit(f"{who}: {path} has no {begin_marker} ... {end_marker} section")
    content = content[:begin + len(begin_marker)] + "\n" + text + "\n" + content[end:]
    with open(path, "w") as f:
        f.write(content)
