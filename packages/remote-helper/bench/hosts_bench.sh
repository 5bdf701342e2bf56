#!/usr/bin/env bash
# The helper on hosts with many links or many addresses, on a release build, in network
# namespaces made for the run (Linux, as root, with iproute2). For N links (bridges, one address
# each): the helper's CPU time per stats.tick at 250 ms and its share of a core, what a tick costs
# beyond one on the host without links, against the time the kernel spends on one
# statistics-only dump of the same links taken as a tick takes it, every 250 ms (netlink-dump,
# in the same run); the bytes a tick reads from the kernel (from strace, when installed); the
# kernel's bytes and time for the three ways of listing the links; hello and stats.get per
# request. Then hello with N addresses on one link (half of them IPv6). Prints figures; asserts
# nothing.
#   bench/hosts_bench.sh [BUILD_DIR [HELPER]]   (default build/bench; HELPER defaults to the one built there)
# Environment: HOSTS_BENCH_SECONDS (ticks measured per host, default 20), HOSTS_BENCH_LINKS
# (default "0 100 1000 4000"), HOSTS_BENCH_ADDRESSES (default "1000 4000 16000"),
# HOSTS_BENCH_ROUNDS (requests of each kind per host, default 20).
set -euo pipefail

if [ "$(uname -s)" != Linux ] || [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "hosts_bench.sh: needs Linux, root and ip (iproute2) to make network namespaces" >&2
  exit 1
fi

root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/bench}
seconds=${HOSTS_BENCH_SECONDS:-20}
link_counts=${HOSTS_BENCH_LINKS:-0 100 1000 4000}
address_counts=${HOSTS_BENCH_ADDRESSES:-1000 4000 16000}
rounds=${HOSTS_BENCH_ROUNDS:-20}

if ! log=$(cmake -S "$root/packages/remote-helper" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DIVRA_BENCH=ON -DIVRA_TESTS=OFF 2>&1 && ninja -C "$build" -j2 ivra-helper hosts-bench netlink-dump 2>&1); then
  echo "$log" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
helper=${2:-$build/ivra-helper}
bench=$build/bench/hosts-bench
dump=$build/bench/netlink-dump

out=$(mktemp -d)
namespaces=""
cleanup() {
  local ns
  for ns in $namespaces; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$out"
}
trap cleanup EXIT

# make_namespace NAME: an empty namespace whose loopback link is up, as on any host.
make_namespace() {
  ip netns add "$1"
  namespaces="$namespaces $1"
  ip -n "$1" link set lo up
}

# The 10.0.0.0/8 address number N, as text.
v4() { echo "10.$(($1 / 65536 % 256)).$(($1 / 256 % 256)).$(($1 % 256))"; }

figure() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# tick_bytes NAMESPACE: the median bytes that one tick reads (read, pread64, recvmsg) and of those
# the netlink answer's, over the ticks of a few seconds after the first, from strace.
tick_bytes() {
  if ! command -v strace >/dev/null; then
    echo "n/a n/a"
    return
  fi
  { echo '{"jsonrpc":"2.0","id":1,"method":"stats.subscribe","params":{"interval_ms":250}}'; sleep 4; } |
    ip netns exec "$1" strace -f -qq -o "$out/trace" \
      -e trace=read,pread64,recvmsg,recvfrom,nanosleep,clock_nanosleep "$helper" serve >/dev/null
  # The tick thread sleeps between ticks (and once for the first CPU sample); the reads after
  # each of its sleeps, from the third on, are one whole tick's. A call that another thread's
  # interrupted strace's line is counted from its "resumed" line. A peek at the size of the next
  # datagram (MSG_PEEK) copies nothing and is not counted.
  awk '
    NR == 1 { main = $1 }
    $1 == main || /MSG_PEEK/ { next }
    { name = $2 == "<..." ? $3 : substr($2, 1, index($2, "(") - 1) }
    name ~ /nanosleep$/ && $2 != "<..." { sleeps[$1]++; next }
    name ~ /^(read|pread64|recvmsg|recvfrom)$/ && $NF ~ /^[0-9]+$/ {
      n = sleeps[$1]; all[n] += $NF; if (name ~ /^recv/) net[n] += $NF; if (n > last) last = n
    }
    END { for (i = 3; i < last; i++) print all[i] + 0, net[i] + 0 }' "$out/trace" >"$out/tick-bytes"
  if [ ! -s "$out/tick-bytes" ]; then
    echo "n/a n/a"
    return
  fi
  local middle
  middle=$((($(wc -l <"$out/tick-bytes") + 1) / 2))
  echo "$(sort -n -k1,1 "$out/tick-bytes" | sed -n "${middle}p" | cut -d' ' -f1)" \
    "$(sort -n -k2,2 "$out/tick-bytes" | sed -n "${middle}p" | cut -d' ' -f2)"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), Linux $(uname -r); helper $helper"
echo "ticks measured for $seconds s per host; $rounds requests of each kind"
echo
printf '%-6s %10s %8s %10s %10s %8s %11s %10s %7s\n' links tick_cpu_us core_% beyond_us kstats_us ratio tick_bytes netlink_b sys_share
plain=""
for n in $link_counts; do
  ns=ivra-bench-$$-$n
  make_namespace "$ns"
  i=1
  while [ "$i" -le "$n" ]; do
    echo "link add name br$i type bridge"
    echo "addr add $(v4 "$i")/32 dev br$i"
    i=$((i + 1))
  done | ip -n "$ns" -batch -
  dump_rounds=$((200000 / (n + 10)))
  [ "$dump_rounds" -lt 20 ] && dump_rounds=20
  ip netns exec "$ns" "$dump" "$dump_rounds" >"$out/dump-$n"
  ip netns exec "$ns" "$bench" ticks "$helper" "$seconds" >"$out/ticks-$n"
  ip netns exec "$ns" "$bench" requests "$helper" "$rounds" >"$out/requests-$n"
  read -r bytes net_bytes <<EOF
$(tick_bytes "$ns")
EOF
  ip netns del "$ns"
  namespaces=${namespaces% "$ns"}
  tick=$(figure "$out/ticks-$n" cpu_per_tick_us)
  [ -z "$plain" ] && plain=$tick
  kstats=$(awk '$1 == "stats_spaced" { print $4 }' "$out/dump-$n")
  beyond=$(calc "%.1f" "$tick - $plain")
  ratio=$(awk -v b="$beyond" -v k="$kstats" 'BEGIN { if (k > 0) printf "%.2f", b / k; else print "-" }')
  printf '%-6s %10s %8s %10s %10s %8s %11s %10s %7s\n' "$n" "$tick" "$(figure "$out/ticks-$n" core_percent)" \
    "$beyond" "$kstats" "$ratio" "$bytes" "$net_bytes" "$(figure "$out/ticks-$n" system_share)"
done
echo "tick_cpu_us: the helper's CPU time per tick (all its threads); beyond_us: less that of the first row;"
echo "kstats_us: the kernel's time for one statistics-only dump of the same links, one every 250 ms as ticks"
echo "take it (netlink-dump); ratio = beyond/kstats;"
echo "tick_bytes: what one tick reads from the kernel, netlink_b of it from route netlink; sys_share: system"
echo "time's share of the helper's CPU time. Targets: ratio <= 2 at 1000 links; core_% at 0 links about 0.1."
echo

echo "the kernel listing the links: bytes, and system time of one listing in us, many in a row (hot)"
echo "and one every 250 ms (cold; statistics-only dump)"
printf '%-6s %10s %9s %9s %10s %11s %10s %11s\n' links stats_B stats_us cold_us getlink_B getlink_us net_dev_B net_dev_us
for n in $link_counts; do
  awk -v n="$n" '{ b[$1] = $2; s[$1] = $3; c[$1] = $4 } END {
    printf "%-6s %10s %9s %9s %10s %11s %10s %11s\n", n, b["stats"], s["stats"], c["stats_spaced"], b["getlink"],
      s["getlink"], b["proc_net_dev"], s["proc_net_dev"] }' "$out/dump-$n"
done
echo

echo "requests, one after another: wall time (median) and the helper's CPU time per request, in ms"
printf '%-6s %10s %10s %14s %14s\n' links hello_ms hello_cpu stats_get_ms stats_get_cpu
for n in $link_counts; do
  f=$out/requests-$n
  printf '%-6s %10s %10s %14s %14s\n' "$n" "$(calc "%.3f" "$(figure "$f" hello_wall_us) / 1000")" \
    "$(calc "%.3f" "$(figure "$f" hello_cpu_us) / 1000")" "$(calc "%.3f" "$(figure "$f" stats_get_wall_us) / 1000")" \
    "$(calc "%.3f" "$(figure "$f" stats_get_cpu_us) / 1000")"
done
echo

echo "hello with N addresses on one link (half IPv6): wall time (median) and CPU time per request, in ms"
printf '%-9s %8s %10s %10s\n' addresses listed hello_ms hello_cpu
for n in $address_counts; do
  ns=ivra-bench-$$-addresses-$n
  make_namespace "$ns"
  ip -n "$ns" link add name br0 type bridge
  i=1
  while [ "$i" -le "$n" ]; do
    if [ $((i % 2)) -eq 0 ]; then
      printf 'addr add fd00:%x:%x::1/128 dev br0\n' $((i / 65536)) $((i % 65536))
    else
      echo "addr add $(v4 "$i")/32 dev br0"
    fi
    i=$((i + 1))
  done | ip -n "$ns" -batch -
  ip netns exec "$ns" "$bench" requests "$helper" "$rounds" >"$out/addresses-$n"
  ip netns del "$ns"
  namespaces=${namespaces% "$ns"}
  f=$out/addresses-$n
  printf '%-9s %8s %10s %10s\n' "$n" "$(figure "$f" hello_addrs)" "$(calc "%.3f" "$(figure "$f" hello_wall_us) / 1000")" \
    "$(calc "%.3f" "$(figure "$f" hello_cpu_us) / 1000")"
done
echo "targets: hello at most 10 ms with 4000 addresses, at most 4 times that with 16000"
