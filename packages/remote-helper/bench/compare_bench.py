#!/usr/bin/env python3
"""Two ivra-helper executables side by side, paired: each round runs every measure with A and then
B (the order alternates between rounds), so that load on the machine falls on both alike. Prints
the median of each figure and B's ratio to A; asserts nothing.

  bench/compare_bench.py A B [ROUNDS]     e.g. an earlier dist/ivra-helper-linux-x86_64 against today's

Measures: fs.read of a 256 MiB file in 1 MiB windows, fs.list of 100,000 and 1,000,000 entries,
100,000 pipelined small requests, 1,000 stats.get (each: wall time, the helper's CPU time, which a
busy machine disturbs less, and its peak resident memory), and the resident memory of an idle
serve. The directories are made once under $TMPDIR and removed after.
"""
import os, shutil, statistics, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import helper_client  # tools/helper_client.py, shared with tools/protocol.py


def serve(helper, requests):
    """Runs one serve over `requests` (bytes, one request with an id a line) until every answer
    is in; wall and CPU milliseconds and peak RSS in kB. The peak is the helper's VmHWM, read
    while it waits for more input: the rusage maximum of a child forked from this process starts
    at the size of this Python process, since Linux keeps the high-water mark from before exec."""
    answers = requests.count(b"\n")
    start = time.perf_counter()
    p = helper_client.Serve(helper)
    p.send_in_background(requests)
    p.skip_lines(answers)
    elapsed = time.perf_counter() - start
    peak = status_kb(p.pid, "VmHWM")
    _, usage = p.finish()
    return elapsed * 1000, (usage.ru_utime + usage.ru_stime) * 1000, peak


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def idle_rss(helper):
    p = helper_client.Serve(helper)
    p.send(b'{"jsonrpc":"2.0","id":1,"method":"hello"}\n')
    p.read_line()
    time.sleep(0.2)
    rss = status_kb(p.pid, "VmRSS")
    p.finish()
    return rss


def request(i, method, params=None):
    body = f',"params":{params}' if params else ""
    return f'{{"jsonrpc":"2.0","id":{i},"method":"{method}"{body}}}\n'


def make_dir(path, n):
    os.mkdir(path)
    for i in range(n):
        os.close(os.open(os.path.join(path, f"entry-{i:07d}-{'x' * (i % 40)}"), os.O_CREAT | os.O_WRONLY, 0o644))


def main():
    a, b = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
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
        quoted = lambda p: '"' + p + '"'
        workloads = {
            "fs.read 256 MiB": "".join(
                request(i, "fs.read", f'{{"path":{quoted(big)},"offset":{i << 20}}}') for i in range(256)),
            "fs.list 100,000": request(1, "fs.list", f'{{"path":{quoted(dirs[100000])}}}'),
            "fs.list 1,000,000": request(1, "fs.list", f'{{"path":{quoted(dirs[1000000])}}}'),
            "100,000 small requests": "".join(
                request(i, "bench.nothing", '{"path":"/tmp/x"}') for i in range(100000)),
            "1,000 stats.get": "".join(request(i, "stats.get") for i in range(1000)),
        }
        figures = {}
        for r in range(rounds):
            order = (a, b) if r % 2 == 0 else (b, a)
            for name, text in workloads.items():
                for helper in order:
                    wall, cpu, peak = serve(helper, text.encode())
                    figures.setdefault((name, "ms", helper), []).append(wall)
                    figures.setdefault((name, "cpu ms", helper), []).append(cpu)
                    figures.setdefault((name, "peak kB", helper), []).append(peak)
            for helper in order:
                figures.setdefault(("idle serve", "RSS kB", helper), []).append(idle_rss(helper))
        print(f"{'measure':<24} {'figure':<8} {'A':>10} {'B':>10} {'B/A':>7}   (median of {rounds} paired rounds)")
        for (name, unit, helper) in figures:
            if helper != a:
                continue
            x, y = statistics.median(figures[(name, unit, a)]), statistics.median(figures[(name, unit, b)])
            print(f"{name:<24} {unit:<8} {x:>10.1f} {y:>10.1f} {y / x:>7.3f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
