#!/usr/bin/env python3
"""Draws the floors of packages/remote-helper/src from the sources' own #include lines, so that the
picture in docs/architecture.md cannot drift from the code.

A module is a source file's path without its extension (json_value.h and json_value.cpp are
`json_value`). A module's floor is one above the highest floor it includes; the ground floor
includes nothing of ours. That only works while no module includes itself by a way round, so a cycle
fails here: it breaks the rule that each file includes only files further down. An arrow that a
longer way down already implies is left out of the picture; the arrows of a request's way
(REQUEST_WAY) are always drawn, and each must still be an include.

  python3 tools/diagram.py write    writes docs/architecture.dot, and docs/architecture.svg with
                                    Graphviz's dot (the SVG names the hash of its source)
  python3 tools/diagram.py check    fails when docs/architecture.dot is not what today's tree
                                    makes, or the SVG was not made from it (needs no Graphviz)
  python3 tools/diagram.py floors   prints the floors, top down
Python 3.9 or later, standard library only.
"""
import hashlib
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "packages", "remote-helper", "src")
DOT = os.path.join(ROOT, "docs", "architecture.dot")
SVG = os.path.join(ROOT, "docs", "architecture.svg")

# One request's way, as docs/architecture.md tells it: (from, to, label). Each is an include of
# `from`; the numbers give the order.
REQUEST_WAY = [
    ("main", "serve", "1 serve"),
    ("serve", "protocol", "2 line"),
    ("protocol", "json_reader", "3 read"),
    ("protocol", "jsonrpc", "4 envelope"),
    ("protocol", "methods", "5 dispatch"),
    ("methods", "fsops", "6 handler"),
    ("fsops", "params", "7 params"),
    ("fsops", "paths", "8 path"),
    ("serve", "output", "9 answer"),
]
# The tick thread's way: started by a request, writing through the same output channel.
TICK_WAY = [
    ("methods", "stats/subscription", "tick thread"),
    ("stats/subscription", "stats/sampler", "sample"),
    ("methods", "output", "stats.tick"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# A file for one system only refuses to build elsewhere: `#ifndef __linux__` then `#error`.
GUARD = re.compile(r"^#ifndef (__linux__|__APPLE__)\s*\n#error", re.MULTILINE)
SYSTEMS = {"__linux__": "Linux", "__APPLE__": "macOS"}
FILL = {"Linux": "#dce9f5", "macOS": "#f5e6dc", None: "#ffffff"}


def sources():
    """Every source file under src/, as a path relative to it ('/' separated), sorted."""
    found = []
    for folder, dirs, files in os.walk(SRC):
        dirs.sort()
        for name in files:
            if name.endswith((".h", ".cpp", ".inc")):
                found.append(os.path.relpath(os.path.join(folder, name), SRC).replace(os.sep, "/"))
    return sorted(found)


def module_of(path):
    return path.rsplit(".", 1)[0]


def read_tree():
    """The modules, each with the modules it includes and the system it is for (None: all)."""
    includes, system = {}, {}
    for path in sources():
        with open(os.path.join(SRC, path), encoding="utf-8") as f:
            text = f.read()
        module = module_of(path)
        deps = includes.setdefault(module, set())
        for name in INCLUDE.findall(text):
            if not os.path.isfile(os.path.join(SRC, name)):
                # Includes are written from src/; a name that is no file there is not ours.
                continue
            if module_of(name) != module:
                deps.add(module_of(name))
        guard = GUARD.search(text)
        if guard:
            system[module] = SYSTEMS[guard.group(1)]
        else:
            system.setdefault(module, None)
    return includes, system


def floors_of(includes):
    """Each module's floor; exits naming a cycle if there is one."""
    floor, state = {}, {}

    def visit(module, way):
        if state.get(module) == "done":
            return floor[module]
        if state.get(module) == "open":
            cycle = way[way.index(module):] + [module]
            sys.exit("tools/diagram.py: these includes go round, so no file can stand below the "
                     "others: " + " -> ".join(cycle))
        state[module] = "open"
        below = [visit(d, way + [module]) for d in sorted(includes[module])]
        floor[module] = 1 + max(below) if below else 0
        state[module] = "done"
        return floor[module]

    for module in sorted(includes):
        visit(module, [])
    return floor


def reachable(includes, start, skip_edge):
    """The modules reachable from `start`, not using the one edge `skip_edge`."""
    seen, todo = set(), [start]
    while todo:
        module = todo.pop()
        for d in includes[module]:
            if (module, d) == skip_edge or d in seen:
                continue
            seen.add(d)
            todo.append(d)
    return seen


def make_dot():
    includes, system = read_tree()
    floor = floors_of(includes)
    way = {(a, b): label for a, b, label in REQUEST_WAY}
    tick = {(a, b): label for a, b, label in TICK_WAY}
    for a, b in list(way) + list(tick):
        if b not in includes.get(a, ()):
            sys.exit(f"tools/diagram.py: the way it draws has {a} -> {b}, but {a} no longer "
                     f"includes {b}; change REQUEST_WAY or TICK_WAY and docs/architecture.md")
    lines = [
        "// The floors of packages/remote-helper/src, made by tools/diagram.py from the sources'",
        "// #include lines: do not edit; run python3 tools/diagram.py write.",
        "digraph floors {",
        '  graph [rankdir=TB, ranksep=0.45, nodesep=0.2, fontname="Helvetica", fontsize=10];',
        '  node [shape=box, style="rounded,filled", fontname="Helvetica", fontsize=10, height=0.3];',
        '  edge [color="#9a9a9a", arrowsize=0.6, fontname="Helvetica", fontsize=9];',
    ]
    for level in sorted(set(floor.values()), reverse=True):
        members = sorted(m for m in floor if floor[m] == level)
        lines.append(f"  subgraph floor_{level} {{ rank=same;")
        for m in members:
            label = m if system[m] is None else f"{m}\\n({system[m]})"
            lines.append(f'    "{m}" [label="{label}", fillcolor="{FILL[system[m]]}"];')
        lines.append("  }")
    for a in sorted(includes):
        for b in sorted(includes[a]):
            if (a, b) in way:
                lines.append(f'  "{a}" -> "{b}" [color="#c0392b", fontcolor="#c0392b", penwidth=2, '
                             f'label="{way[(a, b)]}"];')
            elif (a, b) in tick:
                lines.append(f'  "{a}" -> "{b}" [color="#2471a3", fontcolor="#2471a3", penwidth=2, '
                             f'style=dashed, label="{tick[(a, b)]}"];')
            elif b not in reachable(includes, a, (a, b)):
                lines.append(f'  "{a}" -> "{b}";')
    lines.append("}")
    return "\n".join(lines) + "\n", floor


def source_mark(dot_text):
    return "<!-- made from architecture.dot, sha256 %s -->" % hashlib.sha256(dot_text.encode()).hexdigest()


def write():
    dot_text, _ = make_dot()
    with open(DOT, "w", encoding="utf-8") as f:
        f.write(dot_text)
    try:
        svg = subprocess.run(["dot", "-Tsvg"], input=dot_text.encode(), capture_output=True, check=True).stdout
    except FileNotFoundError:
        sys.exit("tools/diagram.py: wrote docs/architecture.dot; rendering it needs Graphviz's dot "
                 "(Debian's graphviz, Homebrew's graphviz)")
    except subprocess.CalledProcessError as e:
        sys.exit("tools/diagram.py: dot refused docs/architecture.dot:\n" + e.stderr.decode(errors="replace"))
    text = svg.decode()
    # Renderers differ by version, so the picture is never compared byte for byte; instead it
    # names the hash of the source it was drawn from, which the check compares.
    at = text.index("<svg")
    text = text[:at] + source_mark(dot_text) + "\n" + text[at:]
    with open(SVG, "w", encoding="utf-8") as f:
        f.write(text)


def check():
    dot_text, _ = make_dot()
    failures = []
    try:
        with open(DOT, encoding="utf-8") as f:
            committed = f.read()
    except FileNotFoundError:
        committed = ""
    if committed != dot_text:
        failures.append("docs/architecture.dot is not what the includes of today's tree make")
    try:
        with open(SVG, encoding="utf-8") as f:
            svg = f.read()
    except FileNotFoundError:
        svg = ""
    if source_mark(committed) not in svg:
        failures.append("docs/architecture.svg was not rendered from docs/architecture.dot")
    for failure in failures:
        print(f"tools/diagram.py: {failure}; run python3 tools/diagram.py write (needs Graphviz)",
              file=sys.stderr)
    return 1 if failures else 0


def print_floors():
    _, floor = make_dot()
    for level in sorted(set(floor.values()), reverse=True):
        print(level, " ".join(sorted(m for m in floor if floor[m] == level)))


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "write":
        write()
    elif command == "check":
        sys.exit(check())
    elif command == "floors":
        print_floors()
    else:
        sys.exit("usage: tools/diagram.py write | check | floors")


if __name__ == "__main__":
    main()
