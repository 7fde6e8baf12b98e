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


def targets_table(goals):
    """The lines of the targets' table; each goal starts (target, measured, met)."""
    return (["| target | measured | |", "| --- | --- | --- |"] +
            [f"| {g[0]} | {g[1]} | {VERDICT[g[2]]} |" for g in goals])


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
