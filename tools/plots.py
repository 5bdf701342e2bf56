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
    # gnuplot's enhanced text takes _ for a subscript.
    return f"revision {meta['revision']}, {meta['date']}, {meta['machine']}".replace("_", "\\\\_")


def plot(name, title, meta, xlabel, ylabel, series, logx=False, logy=False):
    """One SVG, docs/plot-NAME.svg; series: (label, [(x, y), ...]), each a line with points."""
    script = [
        'set terminal svg size 760,440 dynamic font "Helvetica,12" background "#ffffff"',
        f'set output "{os.path.join(DOCS, "plot-" + name + ".svg")}"',
        f'set title "{title}\\n{{/*0.8 {source_line(meta)}}}"',
        f'set xlabel "{xlabel}"',
        f'set ylabel "{ylabel}"',
        "set key top left box",
        "set grid",
        "set yrange [0:*]" if not logy else "set logscale y",
    ]
    if logx:
        script += ["set logscale x", 'set format x "%.0f"']
    blocks, plots = [], []
    for i, (label, points) in enumerate(series):
        points = [(x, y) for x, y in points if y is not None]
        if not points:
            continue
        blocks.append(f"$s{i} << EOD")
        blocks += [f"{x:g} {y:g}" for x, y in points]
        blocks.append("EOD")
        plots.append(f'$s{i} using 1:2 with linespoints lw 2 pt 7 ps 0.6 title "{label}"')
    text = "\n".join(blocks + script + ["plot " + ", ".join(plots)]) + "\n"
    try:
        subprocess.run(["gnuplot"], input=text.encode(), check=True)
    except FileNotFoundError:
        sys.exit("tools/plots.py: needs gnuplot (Debian's gnuplot-nox, Homebrew's gnuplot)")


def main():
    lines, meta = read("hosts")
    ticks = table(lines, "links", "tick_cpu_us")
    plot("tick", "CPU time of one stats.tick against the host's links", meta, "links", "microseconds per tick", [
        ("the helper: one tick", [(r["links"], r["tick_cpu_us"]) for r in ticks]),
        ("the helper: beyond a tick with no links", [(r["links"], r["beyond_us"]) for r in ticks]),
        ("the kernel: one statistics-only dump of the links", [(r["links"], r["kstats_us"]) for r in ticks]),
    ])
    requests = table(lines, "links", "hello_ms")
    plot("requests", "hello and stats.get against the host's links", meta, "links", "milliseconds per request", [
        ("hello, wall time", [(r["links"], r["hello_ms"]) for r in requests]),
        ("stats.get, wall time", [(r["links"], r["stats_get_ms"]) for r in requests]),
        ("hello, the helper's CPU time", [(r["links"], r["hello_cpu"]) for r in requests]),
        ("stats.get, the helper's CPU time", [(r["links"], r["stats_get_cpu"]) for r in requests]),
    ])
    addresses = table(lines, "addresses", "hello_ms")
    plot("hello", "hello against the addresses of one link (half IPv6)", meta, "addresses", "milliseconds per hello", [
        ("wall time", [(r["addresses"], r["hello_ms"]) for r in addresses]),
        ("the helper's CPU time", [(r["addresses"], r["hello_cpu"]) for r in addresses]),
    ])

    lines, meta = read("fs")
    listings = fs_listings(lines)
    plot("list", "Listing a directory: fs.list beside find and sftp-server", meta, "entries",
         "CPU milliseconds per listing", [
             ("ivra-helper fs.list, answer decoded", [(r["entries"], r.get("helper")) for r in listings]),
             ("find -printf (the floor)", [(r["entries"], r.get("find")) for r in listings]),
             ("sftp-server ls -l (its client and server)", [(r["entries"], r.get("sftp")) for r in listings]),
         ], logx=True, logy=True)


if __name__ == "__main__":
    main()
