#!/usr/bin/env python3
"""ivra-helper executables side by side, paired, and against the floors: each round runs every
measure with each executable in turn (the order rotating from round to round), so that load on
the machine falls on all alike. Prints the median of each figure and, for every executable after
the first, the median of the paired ratios first / other; asserts nothing.

  bench/compare_bench.py [--cpu N] [--rounds N] A B [C ...] [ROUNDS]

  e.g. the file that ships against the glibc build of the same revision and the file of an
  earlier release:
  bench/compare_bench.py dist/ivra-helper-linux-x86_64 build/release/ivra-helper /tmp/old-file

Every executable runs pinned to one processor with taskset (--cpu; the last one this process may
use by default), its input read from a file and its answers written to /dev/null, so that the
figures are the helper's and not a reader's. Measures: 100,000 pipelined fs.stat of / (beside
stat-floor, bench/stat_floor.c), fs.list of 100,000 and 1,000,000 entries (beside list-floor,
bench/list_floor.c), fs.read of a 256 MiB file in 1 MiB windows, and 20 stats.get (their CPU
time: the wall time is the CPU baseline's waits); each as wall and CPU time. The floors are built
with the C compiler (cc) when there is one. Then the peak resident memory of fs.list of 1,000,000
entries against its answer's size, and of one 4,000,071-byte line of two million integers
against its length (each helper's VmHWM, read while it waits for more input). The directories and
files are made once under $TMPDIR and removed after.
"""
import os, shutil, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import helper_client  # tools/helper_client.py, shared with tools/protocol.py

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(command, stdin_path, cpu):
    """Runs `command` pinned to `cpu`, input from `stdin_path`, output to /dev/null; wall and CPU
    milliseconds."""
    with open(stdin_path, "rb") as stdin, open(os.devnull, "wb") as stdout:
        start = time.perf_counter()
        p = subprocess.Popen(["taskset", "-c", str(cpu)] + command, stdin=stdin, stdout=stdout)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
    p.returncode = 0
    if status != 0:
        raise SystemExit(f"compare_bench.py: {' '.join(command)} failed ({status})")
    return elapsed * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def peak(helper, text, cpu):
    """The helper's VmHWM in kB and the bytes of its answers, once every answer to `text` (bytes)
    is in. Read while it waits for more input: the rusage maximum of a child forked from this
    process starts at the size of this Python process, since Linux keeps the high-water mark from
    before exec."""
    answers = text.count(b"\n")
    p = helper_client.Serve(helper, prefix=["taskset", "-c", str(cpu)])
    p.send_in_background(text)
    size = 0
    for _ in range(answers):
        line = p.read_line()
        if line is None:
            break
        size += len(line) + 1
    hwm = status_kb(p.pid, "VmHWM")
    p.finish()
    return hwm, size


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def request(i, method, params=None):
    body = f',"params":{params}' if params else ""
    return f'{{"jsonrpc":"2.0","id":{i},"method":"{method}"{body}}}\n'


def make_dir(path, n):
    os.mkdir(path)
    for i in range(n):
        os.close(os.open(os.path.join(path, f"entry-{i:07d}-{'x' * (i % 40)}"), os.O_CREAT | os.O_WRONLY, 0o644))


def build_floor(source, work):
    """The floor program of `source` (beside this script), or None without a C compiler."""
    compiler = shutil.which("cc")
    if compiler is None:
        return None
    exe = os.path.join(work, os.path.splitext(source)[0])
    subprocess.run([compiler, "-O2", "-o", exe, os.path.join(HERE, source)], check=True)
    return exe


def arguments(argv):
    cpu = max(os.sched_getaffinity(0))
    rounds = 5
    helpers = []
    i = 0
    while i < len(argv):
        if argv[i] in ("--cpu", "--rounds"):
            value = int(argv[i + 1])
            if argv[i] == "--cpu":
                cpu = value
            else:
                rounds = value
            i += 2
            continue
        helpers.append(argv[i])
        i += 1
    if len(helpers) > 2 and helpers[-1].isdigit():
        rounds = int(helpers.pop())
    if len(helpers) < 2:
        raise SystemExit(__doc__)
    return helpers, rounds, cpu


def main():
    helpers, rounds, cpu = arguments(sys.argv[1:])
    work = tempfile.mkdtemp(prefix="ivra-compare.")
    try:
        big = os.path.join(work, "big")
        with open(big, "wb") as f:
            for _ in range(256):
                f.write(os.urandom(1 << 20))
        dirs = {}
        for n in (100000, 1000000):
            dirs[n] = os.path.join(work, f"d{n}")
            make_dir(dirs[n], n)
        stat_floor = build_floor("stat_floor.c", work)
        list_floor = build_floor("list_floor.c", work)
        quoted = lambda p: '"' + p + '"'
        texts = {
            "fs.stat 100,000": "".join(request(i, "fs.stat", '{"path":"/"}') for i in range(100000)),
            "fs.list 100,000": request(1, "fs.list", f'{{"path":{quoted(dirs[100000])}}}'),
            "fs.list 1,000,000": request(1, "fs.list", f'{{"path":{quoted(dirs[1000000])}}}'),
            "fs.read 256 MiB": "".join(
                request(i, "fs.read", f'{{"path":{quoted(big)},"offset":{i << 20}}}') for i in range(256)),
            "20 stats.get": "".join(request(i, "stats.get") for i in range(20)),
        }
        inputs = {}
        for name, text in texts.items():
            inputs[name] = os.path.join(work, name.replace(" ", "_").replace(",", "") + ".jsonl")
            with open(inputs[name], "w") as f:
                f.write(text)
        floors = {"fs.stat 100,000": ("stat-floor", [stat_floor], inputs["fs.stat 100,000"])}
        for n in (100000, 1000000):
            floors[f"fs.list {n:,}"] = ("list-floor", [list_floor, dirs[n]], os.devnull)
        line = ('{"jsonrpc":"2.0","id":10000,"method":"bench.nothing","params":{"n":[' +
                ",".join(str(i % 10) for i in range(2000000)) + "]}}\n").encode()
        listing = texts["fs.list 1,000,000"].encode()

        figures = {}  # (measure, unit, who) -> [per round]
        def record(measure, unit, who, value):
            figures.setdefault((measure, unit, who), []).append(value)

        for r in range(rounds):
            order = helpers[r % len(helpers):] + helpers[:r % len(helpers)]
            for name in texts:
                for helper in order:
                    wall, cpu_ms = timed([helper, "serve"], inputs[name], cpu)
                    record(name, "ms", helper, wall)
                    record(name, "cpu ms", helper, cpu_ms)
                if name in floors and floors[name][1][0] is not None:
                    label, command, stdin = floors[name]
                    wall, cpu_ms = timed(command, stdin, cpu)
                    record(name, "ms", label, wall)
                    record(name, "cpu ms", label, cpu_ms)
            for helper in order:
                hwm, size = peak(helper, listing, cpu)
                record("fs.list 1,000,000", "peak kB", helper, hwm)
                record("fs.list 1,000,000", "x answer", helper, hwm * 1024 / size)
                hwm, _ = peak(helper, line, cpu)
                record("4,000,071-byte line", "peak kB", helper, hwm)
                record("4,000,071-byte line", "x line", helper, hwm * 1024 / len(line))

        first = helpers[0]
        whos = helpers + sorted({w for (_, _, w) in figures} - set(helpers))
        names = {w: chr(ord("A") + i) for i, w in enumerate(helpers)}
        for w in whos[len(helpers):]:
            names[w] = w
        print(f"pinned to cpu {cpu}; medians of {rounds} rounds; ratios are medians of the paired "
              f"ratios A / other")
        for w in helpers:
            print(f"  {names[w]} = {w}")
        head = f"{'measure':<22} {'figure':<9}" + "".join(f" {names[w]:>10}" for w in whos)
        head += "".join(f" {'A/' + names[w]:>12}" for w in whos[1:])
        print(head)
        measures = []
        for (measure, unit, _) in figures:
            if (measure, unit) not in measures:
                measures.append((measure, unit))
        for measure, unit in measures:
            row = f"{measure:<22} {unit:<9}"
            for w in whos:
                values = figures.get((measure, unit, w))
                row += f" {statistics.median(values):>10.{3 if unit.startswith('x') else 1}f}" if values else f" {'':>10}"
            for w in whos[1:]:
                a, b = figures.get((measure, unit, first)), figures.get((measure, unit, w))
                if a and b and len(a) == len(b) and not unit.startswith("x"):
                    row += f" {statistics.median(x / y for x, y in zip(a, b)):>12.3f}"
                else:
                    row += f" {'':>12}"
            print(row)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
