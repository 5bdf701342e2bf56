#!/usr/bin/env python3
"""Draws the plots of docs/performance.md with gnuplot from the benchmarks' own output, kept in
docs/data/ by tools/bench-record.sh, so that a plot can be made again and always names where its
figures came from (the revision, date and machine lines at the top of each file).

  python3 tools/plots.py       writes docs/plot-*.svg from docs/data/*.txt
Python 3.9 or later, standard library only; gnuplot 5 (Debian's gnuplot-nox, Homebrew's gnuplot).
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "docs", "data")
DOCS = os.path.join(ROOT, "docs")


def read(name):
    """The lines of docs/data/NAME.txt and its provenance: revision, date, machine."""
    path = os.path.join(DATA, name + ".txt")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    meta = {}
    for line in lines:
        m = re.match(r"# (revision|date|machine): (.*)", line)
        if m:
            meta[m.group(1)] = m.group(2)
    for key in ("revision", "date", "machine"):
        if key not in meta:
            sys.exit(f"tools/plots.py: {path} does not say its {key} (write it with tools/bench-record.sh)")
    return lines, meta


def table(lines, first_column, column):
    """The rows of the table whose header starts with `first_column` and holds `column`, as dicts
    of floats ('n/a' and '-' as None)."""
    for i, line in enumerate(lines):
        words = line.split()
        if words and words[0] == first_column and column in words:
            header, rows = words, []
            for row in lines[i + 1:]:
                cells = row.split()
                if len(cells) != len(header) or not re.match(r"^[0-9]", cells[0]):
                    break
                rows.append({h: (None if c in ("n/a", "-") else float(c)) for h, c in zip(header, cells)})
            return rows
    sys.exit(f"tools/plots.py: no table of {first_column} with {column}")


def fs_listings(lines):
    """From fs_bench.sh runs one after another: entries, and the CPU time of the helper, find
    and sftp-server (ms, user and system) for each directory size. CPU time, not wall time: it is
    what the listing costs the host, and a busy machine disturbs it less."""
    rows, row = [], None
    for line in lines:
        m = re.match(r"== fs\.list of a directory of (\d+) files", line)
        if m:
            row = {"entries": float(m.group(1))}
            rows.append(row)
            continue
        if row is None:
            continue
        for key, label in (("helper", "ivra-helper fs.list"), ("find", "find -printf"), ("sftp", "sftp-server ls -l")):
            if line.strip().startswith(label):
                row[key] = float(re.search(r"CPU\s+([0-9.]+) ms", line).group(1))
    return rows


def source_line(meta):
    # Short enough for one line under the title: the helper's revision, the date, the machine
    # (the data file keeps the rest: the benchmarks' revision, the load average, the command).
    revision = re.sub(r", the benchmarks as of \w+", "", meta["revision"])
    machine = re.sub(r", load average.*", "", meta["machine"])
    # gnuplot's enhanced text takes _ for a subscript.
    return f"revision {revision}, {meta['date']}, {machine}".replace("_", "\\\\_")


def plot(name, title, meta, xlabel, ylabel, series, logx=False, logy=False, xtics=None, yrange=None,
         key="top left"):
    """One SVG, docs/plot-NAME.svg; series: (label, [(x, y), ...]) or (label, points, style):
    a measured curve is a line with points; an anchor or target is drawn in its own style beside
    it ("target" a red dashed line, "mark" a large open red point, "anchor" and "anchor2" grey dotted lines)."""
    styles = {
        None: "with linespoints lw 2 pt 7 ps 0.6",
        "target": "with lines lw 2 dt 2 lc rgb '#c00000'",
        "mark": "with points pt 6 ps 2.2 lw 2 lc rgb '#c00000'",
        "anchor": "with lines lw 2 dt 3 lc rgb '#505050'",
        "anchor2": "with lines lw 2 dt 4 lc rgb '#a0a0a0'",
        "points": "with points pt 7 ps 1.2",
    }
    script = [
        'set terminal svg size 760,440 dynamic font "Helvetica,12" background "#ffffff"',
        f'set output "{os.path.join(DOCS, "plot-" + name + ".svg")}"',
        f'set title "{title}\\n{{/*0.8 {source_line(meta)}}}"',
        f'set xlabel "{xlabel}"',
        f'set ylabel "{ylabel}"',
        f"set key {key} box opaque",
        "set grid",
        f"set yrange [{yrange}]" if yrange else "set yrange [0:*]" if not logy else "set logscale y",
    ]
    if xtics:
        script.append("set xtics (" + ", ".join(f'"{label}" {x}' for label, x in xtics) + ")")
        script.append(f"set xrange [-0.5:{len(xtics) - 0.5}]")
    if logx:
        script += ["set logscale x", 'set format x "%.0f"']
    blocks, plots = [], []
    for i, one in enumerate(series):
        label, points = one[0], one[1]
        style = one[2] if len(one) > 2 else None
        points = [(x, y) for x, y in points if y is not None]
        if not points:
            continue
        blocks.append(f"$s{i} << EOD")
        blocks += [f"{x:g} {y:g}" for x, y in points]
        blocks.append("EOD")
        plots.append(f'$s{i} using 1:2 {styles[style]} title "{label}"')
    text = "\n".join(blocks + script + ["plot " + ", ".join(plots)]) + "\n"
    try:
        subprocess.run(["gnuplot"], input=text.encode(), check=True)
    except FileNotFoundError:
        sys.exit("tools/plots.py: needs gnuplot (Debian's gnuplot-nox, Homebrew's gnuplot)")


def kernel_listings(lines):
    """hosts_bench.sh's table of what the kernel spends listing the links, by links."""
    return {r["links"]: r for r in table(lines, "links", "getlink_us")}


def compare_ratios(lines):
    """From compare_bench.py: for each measure's CPU row (and the peaks), its name and the paired
    ratios A/B and A/C, the two last-but-floor columns."""
    rows = []
    for line in lines:
        m = re.match(r"(fs\.stat 100,000|fs\.list [0-9,]+|fs\.read 256 MiB|20 stats\.get|4,000,071-byte line)\s+"
                     r"(cpu ms|peak kB)\s+(.*)", line)
        if not m:
            continue
        cells = m.group(3).split()
        # A B C, then floors when the measure has one, then A/B A/C and A/floor when it has one.
        values = [float(c) for c in cells]
        has_floor = m.group(1).startswith(("fs.stat", "fs.list")) and m.group(2) == "cpu ms"
        ratios = values[4:6] if has_floor else values[3:5]
        label = {"fs.stat 100,000": "fs.stat", "fs.list 100,000": "list 100k", "fs.list 1,000,000": "list 1M",
                 "fs.read 256 MiB": "fs.read", "20 stats.get": "stats.get",
                 "4,000,071-byte line": "line"}[m.group(1)] + (" peak" if m.group(2) == "peak kB" else "")
        rows.append((label, ratios[0], ratios[1]))
    return rows


def main():
    lines, meta = read("hosts")
    ticks = table(lines, "links", "tick_cpu_us")
    plot("tick", "CPU time of one stats.tick against the host's links", meta, "links", "microseconds per tick", [
        ("the helper: one tick", [(r["links"], r["tick_cpu_us"]) for r in ticks]),
        ("the helper: beyond a tick with no links", [(r["links"], r["beyond_us"]) for r in ticks]),
        ("the kernel: one statistics-only dump of the links (anchor)", [(r["links"], r["kstats_us"]) for r in ticks]),
        ("target for the part beyond: twice the kernel's dump at 1,000 links",
         [(r["links"], 2 * r["kstats_us"]) for r in ticks], "target"),
    ])
    requests = table(lines, "links", "hello_ms")
    kernel = kernel_listings(lines)
    plot("requests", "hello and stats.get against the host's links", meta, "links", "milliseconds per request", [
        ("hello, wall time", [(r["links"], r["hello_ms"]) for r in requests]),
        ("stats.get, wall time", [(r["links"], r["stats_get_ms"]) for r in requests]),
        ("hello, the helper's CPU time", [(r["links"], r["hello_cpu"]) for r in requests]),
        ("stats.get, the helper's CPU time", [(r["links"], r["stats_get_cpu"]) for r in requests]),
        ("the kernel: the links' whole description, one listing (anchor)",
         [(x, k["getlink_us"] / 1000) for x, k in sorted(kernel.items())], "anchor"),
        ("the kernel: one statistics-only dump, as a tick takes it (anchor)",
         [(x, k["cold_us"] / 1000) for x, k in sorted(kernel.items())], "anchor2"),
    ])
    addresses = table(lines, "addresses", "hello_ms")
    at_4000 = [r["hello_ms"] for r in addresses if r["addresses"] == 4000]
    targets = [("target: at most 10 ms with 4,000 addresses", [(4000, 10)], "mark")]
    if at_4000:
        targets.append(("target: at most 4 times the figure at 4,000, with 16,000", [(16000, 4 * at_4000[0])], "mark"))
    plot("hello", "hello against the addresses of one link (half IPv6)", meta, "addresses", "milliseconds per hello", [
        ("wall time", [(r["addresses"], r["hello_ms"]) for r in addresses]),
        ("the helper's CPU time", [(r["addresses"], r["hello_cpu"]) for r in addresses]),
    ] + targets)

    lines, meta = read("fs")
    listings = fs_listings(lines)
    plot("list", "Listing a directory: fs.list beside find and sftp-server", meta, "entries",
         "CPU milliseconds per listing", [
             ("ivra-helper fs.list, answer decoded", [(r["entries"], r.get("helper")) for r in listings]),
             ("find -printf (the floor, anchor)", [(r["entries"], r.get("find")) for r in listings]),
             ("target: 1.3 times find", [(r["entries"], 1.3 * r["find"]) for r in listings if r.get("find")], "target"),
             ("sftp-server ls -l (its client and server)", [(r["entries"], r.get("sftp")) for r in listings]),
         ], logx=True, logy=True)

    lines, meta = read("compare")
    rows = compare_ratios(lines)
    xs = range(len(rows))
    plot("compare", "The shipped file against the glibc build and c84255a's file (CPU time, peak memory)", meta,
         "measure (medians of paired ratios)", "the shipped file / the other", [
             ("against the glibc build of the same revision", [(x, r[1]) for x, r in zip(xs, rows)], "points"),
             ("against the file of c84255a", [(x, r[2]) for x, r in zip(xs, rows)], "points"),
             ("target against the glibc build: 1.03", [(-0.5, 1.03), (len(rows) - 0.5, 1.03)], "target"),
             ("target against c84255a: 1.00", [(-0.5, 1.0), (len(rows) - 0.5, 1.0)], "anchor"),
         ], xtics=[(r[0], x) for x, r in zip(xs, rows)], yrange="0.2:1.2", key="bottom left")


if __name__ == "__main__":
    main()
