#!/usr/bin/env bash
# Runs one benchmark and keeps what it prints in docs/data/NAME.txt, under lines that say where
# the figures came from (revision, date, machine, command), so that the plots made from it
# (tools/plots.py) and the figures quoted in docs/performance.md can name their source.
#   tools/bench-record.sh NAME COMMAND [ARGUMENTS...]
#   e.g. HOSTS_BENCH_SECONDS=10 tools/bench-record.sh hosts packages/remote-helper/bench/hosts_bench.sh build/release
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: tools/bench-record.sh NAME COMMAND [ARGUMENTS...]" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=$1
shift
out="$root/docs/data/$name.txt"
mkdir -p "$root/docs/data"

cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu)
revision=$(git -C "$root" rev-parse --short=7 HEAD)
# The revision names the tree; the figures belong to the helper's sources, which a later commit
# of documents, tools or benchmarks alone does not change. The benchmarks' own last change is
# named too; uncommitted changes to either are named.
helper_paths=(packages/remote-helper ":(exclude)packages/remote-helper/bench")
sources=$(git -C "$root" log -1 --format=%h --abbrev=7 -- "${helper_paths[@]}")
bench=$(git -C "$root" log -1 --format=%h --abbrev=7 -- packages/remote-helper/bench)
[ "$sources" = "$revision" ] || revision="$revision (the helper's sources as of $sources, the benchmarks as of $bench)"
if ! git -C "$root" diff --quiet HEAD -- "${helper_paths[@]}"; then
  revision="$revision with uncommitted changes to the helper"
fi
if ! git -C "$root" diff --quiet HEAD -- packages/remote-helper/bench; then
  revision="$revision with uncommitted changes to the benchmarks"
fi
settings=$(env | grep -E '^(HOSTS|FS|LIST)_BENCH_' | sort | tr '\n' ' ' || true)

tmp="$out.tmp.$$"
trap 'rm -f "$tmp"' EXIT
{
  echo "# revision: $revision"
  echo "# date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "# machine: $cores cores, $(uname -s) $(uname -r) $(uname -m), load average $(uptime | sed 's/.*load average[s]*: //')"
  echo "# command: ${settings}$*"
  "$@"
} >"$tmp"
mv "$tmp" "$out"
trap - EXIT
echo "tools/bench-record.sh: wrote $out" >&2
