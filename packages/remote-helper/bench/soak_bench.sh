#!/usr/bin/env bash
# A soak of the helper on a release build (Linux, as root, with iproute2): several clients at once
# (soak-client, each with a helper of its own), each sending a mix of every method one request at
# a time with ticks every 250 ms, while other processes keep every CPU busy and write to the disk.
# Two halves: first with only that load, then with network namespaces of many bridges made and
# deleted over and over beside it. For each half it prints, per method, the requests answered,
# the slowest response and how many took over one second (for stats.tick: the longest gap between
# two ticks, and how many gaps were over 1,250 ms); for the second, also how many namespaces came
# and went and the slowest `ip netns del`, and how long an `ip link` dump and /proc/net/dev took
# right after a deletion. Prints figures; asserts nothing.
#   bench/soak_bench.sh [BUILD_DIR [HELPER]]   (default build/bench; HELPER defaults to the one built there)
# Environment: SOAK_SECONDS (the whole run, default 600: ten minutes), SOAK_CLIENTS (default 4),
# SOAK_BRIDGES (bridges in each namespace that comes and goes, default 1000).
set -euo pipefail

if [ "$(uname -s)" != Linux ] || [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "soak_bench.sh: needs Linux, root and ip (iproute2) to make network namespaces" >&2
  exit 1
fi

root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/bench}
seconds=${SOAK_SECONDS:-600}
clients=${SOAK_CLIENTS:-4}
bridges=${SOAK_BRIDGES:-1000}
half=$((seconds / 2))
[ "$half" -ge 1 ] || half=1

if ! log=$(cmake -S "$root/packages/remote-helper" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DIVRA_BENCH=ON -DIVRA_TESTS=OFF 2>&1 && ninja -C "$build" -j2 ivra-helper soak-client 2>&1); then
  echo "$log" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
helper=${2:-$build/ivra-helper}
client=$build/bench/soak-client

out=$(mktemp -d)
load_pids=""
churn_pid=""
cleanup() {
  local pid ns
  if [ -n "$churn_pid" ]; then
    kill "$churn_pid" 2>/dev/null || true
    wait "$churn_pid" 2>/dev/null || true
  fi
  for pid in $load_pids; do kill "$pid" 2>/dev/null || true; done
  for ns in $(ip netns list 2>/dev/null | awk '$1 ~ /^ivra-soak-/ { print $1 }'); do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$out"
}
trap cleanup EXIT

# Each client's home: a tree with a file of 4 MiB and a few hundred entries to list.
i=1
while [ "$i" -le "$clients" ]; do
  mkdir -p "$out/home$i/tree"
  head -c 4194304 /dev/urandom >"$out/home$i/tree/file"
  (cd "$out/home$i/tree" && j=0 && while [ "$j" -lt 300 ]; do : >"entry$j" && j=$((j + 1)); done)
  i=$((i + 1))
done

# The load: a busy loop on every CPU the run may use (all of them, unless it was started under
# taskset), and a writer that rewrites 256 MiB with fsync.
cpus=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN)
i=0
while [ "$i" -lt "$cpus" ]; do
  (while :; do :; done) &
  load_pids="$load_pids $!"
  i=$((i + 1))
done
(while :; do dd if=/dev/zero of="$out/disk" bs=1M count=256 conv=fsync 2>/dev/null; rm -f "$out/disk"; done) &
load_pids="$load_pids $!"

ms_now() { date +%s%N | cut -c1-13; }

# Namespaces of $bridges bridges, made and deleted until killed; one line per deletion in
# $out/churn: the milliseconds of `ip netns del`, then of an `ip link` dump and of a read of
# /proc/net/dev started right after it.
churn() {
  local n=0 t0 t1 t2 t3 ns
  while :; do
    n=$((n + 1))
    ns=ivra-soak-$n
    ip netns add "$ns"
    awk -v n="$bridges" 'BEGIN { for (i = 1; i <= n; i++) printf "link add name br%d type bridge\n", i }' |
      ip -n "$ns" -batch - >/dev/null 2>&1 || true
    t0=$(ms_now)
    ip netns del "$ns"
    t1=$(ms_now)
    ip -o link >/dev/null
    t2=$(ms_now)
    cat /proc/net/dev >/dev/null
    t3=$(ms_now)
    echo "$((t1 - t0)) $((t2 - t1)) $((t3 - t2))" >>"$out/churn"
  done
}

# run_clients NAME: every client for $half seconds at once; then the table of the half.
run_clients() {
  local i pids="" failed=0
  i=1
  while [ "$i" -le "$clients" ]; do
    "$client" "$helper" "$out/home$i" "$half" >"$out/$1.$i" &
    pids="$pids $!"
    i=$((i + 1))
  done
  for pid in $pids; do wait "$pid" || failed=1; done
  [ "$failed" -eq 0 ] || echo "  (a client stopped early: a helper did not answer for 120 s)"
  cat "$out/$1".* | awk '
    { if (!($1 in count)) order[++n] = $1; count[$1] += $2; if ($3 > slowest[$1]) slowest[$1] = $3; over[$1] += $4 }
    END {
      printf "  %-16s %10s %12s %8s\n", "method", "requests", "slowest_ms", "over_1s"
      for (i = 1; i <= n; i++) printf "  %-16s %10d %12.1f %8d\n", order[i], count[order[i]], slowest[order[i]], over[order[i]]
    }'
}

echo "soak: $clients clients, $cpus CPUs kept busy, a disk writer; ${half} s per half"
echo "with the load only:"
run_clients quiet
echo "with the load and namespaces of $bridges bridges coming and going:"
churn &
churn_pid=$!
run_clients churn
kill "$churn_pid" 2>/dev/null || true
wait "$churn_pid" 2>/dev/null || true
churn_pid=""
if [ -s "$out/churn" ]; then
  awk '{ n++; for (k = 1; k <= 3; k++) if ($k > m[k]) m[k] = $k }
    END { printf "  namespaces deleted: %d; slowest ip netns del %d ms, ip link after it %d ms, /proc/net/dev after it %d ms\n", n, m[1], m[2], m[3] }' \
    "$out/churn"
else
  echo "  no namespace was deleted within the half"
fi
