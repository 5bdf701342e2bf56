#!/usr/bin/env bash
# The peak resident memory and the time of one large request line: 4,000,071 bytes holding an
# array of two million one-digit integers, read by `ivra-helper serve`, beside the same line read
# by Python's json module and, where Debian's rapidjson-dev is installed, by RapidJSON's DOM.
# Each figure is the best of three runs, each a fresh process, its whole resident set counted
# (for Python, its interpreter). Prints figures; asserts nothing.
#   bench/large_line_bench.sh [path/to/ivra-helper]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
helper=${1:-$root/build/release/ivra-helper}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -x "$helper" ]; then
  echo "large_line_bench.sh: no helper at $helper (build it with tools/dev serve, or name one)" >&2
  exit 1
fi

python3 - "$work/line.jsonl" <<'PY'
import sys
head = '{"jsonrpc":"2.0","id":10000,"method":"bench.nothing","params":{"n":['
line = head + ",".join(str(i % 10) for i in range(2000000)) + "]}}\n"
assert len(line) == 4000071, len(line)
with open(sys.argv[1], "w") as f:
    f.write(line)
PY

# A C++ reference: RapidJSON reads the line into its DOM (header-only, Debian's rapidjson-dev).
reference=()
if [ -f /usr/include/rapidjson/document.h ]; then
  cat >"$work/rapidjson_read.cpp" <<'CPP'
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  struct stat status;
  if (::fstat(0, &status) != 0) return 1;
  std::string line(static_cast<std::size_t>(status.st_size), '\0');  // read once, at its size
  if (::read(0, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  rapidjson::Document document;
  document.Parse(line.data(), line.size());
  if (document.HasParseError()) return 1;
  std::printf("%u\n", document["params"]["n"].Size());
  return 0;
}
CPP
  if g++ -std=c++17 -O2 -o "$work/rapidjson_read" "$work/rapidjson_read.cpp"; then
    reference=("$work/rapidjson_read")
  fi
fi

python3 - "$work/line.jsonl" "$helper" "${reference[@]+"${reference[@]}"}" <<'PY'
import os, subprocess, sys, time

line_path, helper = sys.argv[1], sys.argv[2]
size = os.path.getsize(line_path)
with open(line_path, "rb") as f:
    line = f.read()

# A reader that exits when done: its time, and its peak from the rusage of a small runner's
# children. Linux keeps a child's high-water mark from before exec, so a reader smaller than
# the runner (some 10 MB) would show the runner's size; both references are larger.
RUNNER = r'''
import resource, subprocess, sys, time
with open(sys.argv[1], "rb") as f:
    t = time.perf_counter()
    subprocess.run(sys.argv[2:], stdin=f, stdout=subprocess.DEVNULL, check=True)
    d = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(d, peak * (1 if sys.platform == "darwin" else 1024))
'''


def reader_run(command):
    out = subprocess.run([sys.executable, "-c", RUNNER, line_path] + command,
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def helper_run(command):
    """The time to the answer, and the helper's own high-water mark (VmHWM) while it waits for
    the next line; where there is no /proc, the runner's figure, as for the references."""
    if not os.path.exists("/proc/self/status"):
        return reader_run(command)
    t = time.perf_counter()
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(line)
    p.stdin.flush()
    p.stdout.readline()
    d = time.perf_counter() - t
    with open(f"/proc/{p.pid}/status") as status:
        peak = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmHWM"))
    p.stdin.close()
    p.wait()
    return d, peak


def measure(run, command):
    """The best time and the least peak of three runs."""
    runs = [run(command) for _ in range(3)]
    return min(r[0] for r in runs), min(r[1] for r in runs)


rows = [("ivra-helper serve", helper_run, [helper, "serve"]),
        ("Python json.loads", reader_run,
         [sys.executable, "-c", "import json, sys; json.loads(sys.stdin.buffer.read())"])]
if len(sys.argv) > 3:
    rows.append(("RapidJSON Document::Parse", reader_run, [sys.argv[3]]))
else:
    print("(RapidJSON left out: install Debian's rapidjson-dev to compare with it)")
print(f"one request line of {size:,} bytes, two million integers")
for name, run, command in rows:
    seconds, peak = measure(run, command)
    print(f"  {name:27} peak {peak / 1e6:6.1f} MB ({peak / size:4.1f}x the line)  {seconds * 1000:7.1f} ms")
PY
