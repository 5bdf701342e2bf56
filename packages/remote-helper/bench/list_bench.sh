#!/usr/bin/env bash
# fs.list at scale on a release build: for directories of 100,000 and 1,000,000 entries, the
# answer's size, the helper's peak resident memory against it, and the helper's time against
# the system-call floor (list-floor: readdir, fstatat, readlinkat and printf, nothing else).
# Prints figures; asserts nothing.
#   bench/list_bench.sh [BUILD_DIR [HELPER]]   (default build/bench; HELPER defaults to the one built there)
# The directories are made once under BUILD_DIR/list-dirs and reused (the larger takes a minute).
set -euo pipefail

root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/bench}
runs=${LIST_BENCH_RUNS:-5}
sizes=${LIST_BENCH_SIZES:-100000 1000000}

if ! log=$(cmake -S "$root/packages/remote-helper" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DIVRA_BENCH=ON -DIVRA_TESTS=OFF 2>&1 && ninja -C "$build" -j2 ivra-helper fs-bench-client list-floor 2>&1); then
  echo "$log" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
helper=${2:-$build/ivra-helper}
client=$build/bench/fs-bench-client
floor=$build/bench/list-floor

# make_dir N DIR: N entries with names of 7 to 60 bytes, one in 10,000 a symbolic link.
make_dir() {
  local n=$1 dir=$2
  [ -e "$dir/.complete" ] && return
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "creating $n entries in $dir ..." >&2
  (cd "$dir" && awk -v n="$n" 'BEGIN {
      pad = "-abcdefghijklmnopqrstuvwxyz0123456789-abcdefghijklmnopqrstuvwxyz"
      for (i = 0; i < n; i++) {
        if (i % 10000 == 5000) continue
        printf "e%06d%s\n", (i * 7919) % n, substr(pad, 1, (i * 31) % 54)
      }
    }' | xargs touch)
  local i
  for ((i = 5000; i < n; i += 10000)); do ln -s "../target-of-link-$i" "$dir/link-$i"; done
  touch "$dir/.complete"
}

figure() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); helper $helper"
printf '%-9s %12s %12s %8s %10s %10s %8s %10s\n' entries answer_bytes peak_rss_kB rss/ans helper_ms floor_ms t/floor cpu/floor
for n in $sizes; do
  dir=$build/list-dirs/$n
  make_dir "$n" "$dir"
  # One listing per helper for its peak memory; the best of the runs in another for its time.
  "$client" list "$helper" "$dir" 1 >"$out/one"
  "$client" list "$helper" "$dir" "$runs" >"$out/many"
  "$client" time "$runs" "$floor" "$dir" >"$out/floor"
  bytes=$(figure "$out/one" response_bytes)
  rss=$(figure "$out/one" peak_rss_kb)
  best=$(figure "$out/many" answer_best_s)  # to the answer's last byte, not its decoding
  floor_s=$(figure "$out/floor" best_s)
  printf '%-9s %12s %12s %8s %10.1f %10.1f %8s %10s\n' "$(figure "$out/one" entries)" "$bytes" "$rss" \
    "$(ratio "$((rss * 1024))" "$bytes")" "$(awk -v s="$best" 'BEGIN { print s * 1000 }')" \
    "$(awk -v s="$floor_s" 'BEGIN { print s * 1000 }')" "$(ratio "$best" "$floor_s")" \
    "$(ratio "$(figure "$out/many" cpu_s)" "$(figure "$out/floor" cpu_s)")"
  echo "  peak RSS over $runs listings in one helper: $(figure "$out/many" peak_rss_kb) kB"
done
echo "targets: rss/ans <= 1.2, t/floor <= 1.2 (cpu/floor: CPU per listing, less sensitive to a busy machine)"
echo

# Small requests stay as fast: a pipelined burst of fs.list of a 10-entry directory, and of fs.stat.
small=$build/list-dirs/10
if [ ! -e "$small/.complete" ]; then
  mkdir -p "$small"
  (cd "$small" && touch a b c d e f g h && mkdir dir && ln -sf a link && touch .complete)
fi
python3 - "$helper" "$small" "$runs" <<'PY'
import subprocess, sys, time
helper, small, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
count = 50000
for method in ("fs.list", "fs.stat"):
    burst = "".join('{"jsonrpc":"2.0","id":%d,"method":"%s","params":{"path":"%s"}}\n' % (i, method, small)
                    for i in range(count)).encode()
    best = None
    for _ in range(runs):
        t = time.perf_counter()
        out = subprocess.run([helper, "serve"], input=burst, stdout=subprocess.PIPE, check=True).stdout
        d = time.perf_counter() - t
        best = d if best is None else min(best, d)
    assert out.count(b"\n") == count and b'"error"' not in out
    what = "fs.list of a 10-entry directory" if method == "fs.list" else "fs.stat of that directory"
    print(f"{what}: {count} pipelined requests in {best * 1000:.0f} ms, "
          f"{count / best:,.0f} requests/s (best of {runs})")
PY
