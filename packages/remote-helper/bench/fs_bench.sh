#!/usr/bin/env bash
# File-method figures on a release build, side by side with find (the floor: the same system
# calls, no encoding) and OpenSSH's sftp-server driven by the sftp client. Prints figures and
# ratios; asserts nothing.
#   bench/fs_bench.sh [BUILD_DIR]     (default build/bench; configured and built when needed)
#   IVRA_BENCH_HELPER=dist/ivra-helper-linux-x86_64 bench/fs_bench.sh   measures that executable
# Needs: cmake, ninja, g++, find, and openssh-client with openssh-sftp-server for the peer.
set -euo pipefail

root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/bench}
files=${FS_BENCH_FILES:-100000}
runs=${FS_BENCH_RUNS:-5}
sftp_server=/usr/lib/openssh/sftp-server

if ! log=$(cmake -S "$root/packages/remote-helper" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DIVRA_BENCH=ON -DIVRA_TESTS=OFF 2>&1 && ninja -C "$build" -j2 ivra-helper fs-bench-client 2>&1); then
  echo "$log" >&2
  exit 1
fi
helper=${IVRA_BENCH_HELPER:-$build/ivra-helper}
client=$build/bench/fs-bench-client

work=$(mktemp -d /tmp/ivra-fsbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/many"
(cd "$work/many" && seq -f 'file-%06g.txt' 0 $((files - 1)) | xargs touch)
head -c $((256 << 20)) /dev/urandom >"$work/big"
printf 'ls -l %s\n' "$work/many" >"$work/ls.batch"
printf 'get %s /dev/null\n' "$work/big" >"$work/get.batch"

# figure FILE KEY: the value of one "key value" line of the client's output.
figure() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%8.1f ms", s * 1000 }'; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== fs.list of a directory of $files files (best of $runs; CPU is user + system of the lister)"
"$client" list "$helper" "$work/many" "$runs" >"$work/list.helper"
"$client" time "$runs" /usr/bin/find "$work/many" -mindepth 1 -maxdepth 1 -printf '%f %y %s %T@ %m\n' \
  >"$work/list.find"
have_sftp=no
if [ -x "$sftp_server" ] && command -v sftp >/dev/null; then
  have_sftp=yes
  "$client" time 3 "$(command -v sftp)" -q -D "$sftp_server" -b "$work/ls.batch" >"$work/list.sftp"
fi
printf '  %-34s %s  CPU %s  (%s entries, %s bytes, peak RSS %s kB)\n' "ivra-helper fs.list, decoded" \
  "$(ms "$(figure "$work/list.helper" best_s)")" "$(ms "$(figure "$work/list.helper" cpu_s)")" \
  "$(figure "$work/list.helper" entries)" "$(figure "$work/list.helper" response_bytes)" \
  "$(figure "$work/list.helper" peak_rss_kb)"
printf '  %-34s %s  CPU %s\n' "find -printf (floor)" "$(ms "$(figure "$work/list.find" best_s)")" \
  "$(ms "$(figure "$work/list.find" cpu_s)")"
[ $have_sftp = yes ] && printf '  %-34s %s  CPU %s (client and server)\n' "sftp-server ls -l" \
  "$(ms "$(figure "$work/list.sftp" best_s)")" "$(ms "$(figure "$work/list.sftp" cpu_s)")"
echo "  helper / find:        $(ratio "$(figure "$work/list.helper" best_s)" "$(figure "$work/list.find" best_s)") (time)" \
  " $(ratio "$(figure "$work/list.helper" cpu_s)" "$(figure "$work/list.find" cpu_s)") (CPU)   target <= 1.3"
[ $have_sftp = yes ] && echo "  helper / sftp-server: $(ratio "$(figure "$work/list.helper" best_s)" \
  "$(figure "$work/list.sftp" best_s)") (time)   target <= 0.5"
echo

echo "== fs.read of a 256 MiB file in 1 MiB windows, 4 in flight, every byte decoded and checked (best of 3)"
"$client" read "$helper" "$work/big" 1048576 4 3 >"$work/read.helper"
[ $have_sftp = yes ] && "$client" time 3 "$(command -v sftp)" -q -D "$sftp_server" -b "$work/get.batch" \
  >"$work/read.sftp"
mb=$(awk 'BEGIN { print 268435456 / 1e6 }')
f=$work/read.helper
printf '  %-36s %8.0f MB/s  CPU %s  (median %.0f MB/s, data and eof right: %s, peak RSS %s kB)\n' \
  "ivra-helper fs.read" "$(figure "$f" mb_per_s)" "$(ms "$(figure "$f" cpu_s)")" \
  "$(figure "$f" median_mb_per_s)" "$(figure "$f" matches)" "$(figure "$f" peak_rss_kb)"
if [ $have_sftp = yes ]; then
  sftp_mbs=$(awk -v mb="$mb" -v s="$(figure "$work/read.sftp" best_s)" 'BEGIN { printf "%.0f", mb / s }')
  printf '  %-36s %8s MB/s  CPU %s (client and server)\n' "sftp-server get" "$sftp_mbs" \
    "$(ms "$(figure "$work/read.sftp" cpu_s)")"
  echo "  helper / sftp-server throughput: $(ratio "$(figure "$work/read.helper" mb_per_s)" "$sftp_mbs")   target >= 0.6"
fi
echo "  targets: >= 1000 MB/s, peak RSS < 16384 kB"
