#!/usr/bin/env bash
# Serve-loop figures on a release build: pipelined small requests, one 4 MiB request line, and the
# peak resident memory of an idle serve. Prints figures; asserts nothing.
#   bench/serve_bench.sh [path/to/ivra-helper]
set -euo pipefail
helper=${1:-$(cd "$(dirname "$0")/../../.." && pwd)/build/release/ivra-helper}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import sys, os, random
work = sys.argv[1]
with open(os.path.join(work, "small.jsonl"), "w") as f:
    for i in range(100000):
        f.write('{"jsonrpc":"2.0","id":%d,"method":"bench.nothing","params":{"path":"/tmp/x"}}\n' % i)
with open(os.path.join(work, "big.jsonl"), "w") as f:
    head = '{"jsonrpc":"2.0","id":1,"method":"bench.nothing","params":{"path":"'
    tail = '"}}\n'
    line = head + "a" * (4194304 - len(head) - len(tail)) + tail
    f.write(line * 16)
with open(os.path.join(work, "numbers.jsonl"), "w") as f:
    head = '{"jsonrpc":"2.0","id":1,"method":"bench.nothing","params":{"n":['
    body = ",".join(str(i * 7919 % 100000) for i in range(700000))
    line = head + body
    line = line[: 4194304 - 4]
    line = line[: line.rfind(",")] + "]}}\n"
    f.write(line * 16)
with open(os.path.join(work, "doubles.jsonl"), "w") as f:
    random.seed(1)
    head = '{"jsonrpc":"2.0","id":1,"method":"bench.nothing","params":{"d":['
    body = ",".join(repr(random.random() * 10.0 ** random.randint(-8, 20)) for i in range(250000))
    line = head + body
    line = line[: 4194304 - 4]
    line = line[: line.rfind(",")] + "]}}\n"
    f.write(line * 16)
PY

seconds() {  # seconds INPUT: best of three wall times of one serve run over INPUT
  python3 - "$helper" "$1" <<'PY'
import subprocess, sys, time
best = None
for _ in range(3):
    with open(sys.argv[2], "rb") as f:
        t = time.perf_counter()
        subprocess.run([sys.argv[1], "serve"], stdin=f, stdout=subprocess.PIPE, check=True)
        d = time.perf_counter() - t
    best = d if best is None else min(best, d)
print(f"{best:.4f}")
PY
}

small=$(seconds "$work/small.jsonl")
big=$(seconds "$work/big.jsonl")
numbers=$(seconds "$work/numbers.jsonl")
doubles=$(seconds "$work/doubles.jsonl")
python3 - "$small" "$big" "$numbers" "$doubles" <<'PY'
import sys
small, big, numbers, doubles = map(float, sys.argv[1:])
print(f"pipelined small requests: {100000 / small:,.0f} requests/s (100,000 in {small * 1000:.0f} ms)")
print(f"16 lines of 4 MiB, one string each:  {16 * 4194304 / big / 1e6:,.0f} MB/s ({big * 1000:.1f} ms)")
print(f"16 lines of 4 MiB, number arrays:    {16 * 4194304 / numbers / 1e6:,.0f} MB/s ({numbers * 1000:.1f} ms)")
print(f"16 lines of 4 MiB, double arrays:    {16 * 4194304 / doubles / 1e6:,.0f} MB/s ({doubles * 1000:.1f} ms)")
PY

# Peak resident set of a serve that answered one request and waits for more.
python3 - "$helper" <<'PY'
import subprocess, sys, time
p = subprocess.Popen([sys.argv[1], "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
p.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"hello"}\n')
p.stdin.flush()
p.stdout.readline()
time.sleep(0.2)
with open(f"/proc/{p.pid}/status") as f:
    for line in f:
        if line.startswith(("VmHWM", "VmRSS")):
            print("idle serve", " ".join(line.split()))
p.stdin.close()
p.wait()
PY
