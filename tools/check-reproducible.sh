#!/usr/bin/env bash
# Checks that the release files do not depend on the caches: `tools/dev dist` in two clones of this
# checkout's HEAD commit, in different folders, one with the caches every checkout shares (warm when a
# dist ran before) and one with empty caches of its own (an empty Zig cache folder, ccache off),
# must give the same dist/SHA256SUMS. The cold one also builds on one processor (where taskset
# exists), since the linker's output once depended on how many it had. It rebuilds Zig's runtimes
# for every target: on a 2-core machine, some minutes to half an hour. Linux only, as tools/dev dist.
#   tools/check-reproducible.sh [work-folder]    (default: a new temporary folder, removed after)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -gt 0 ]; then
  work=$1
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# Both clones build the commit that HEAD is now, whatever HEAD becomes while the first one builds.
revision=$(git -C "$root" rev-parse HEAD)

dist() {  # dist NAME [environment...]: a clone of the revision in work/NAME/checkout and its dist
  local name=$1 started=$SECONDS
  shift
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  git clone -q "$root" "$work/$name/checkout"
  git -C "$work/$name/checkout" checkout -q "$revision"
  echo "check-reproducible: tools/dev dist in $work/$name/checkout ($*)" >&2
  if ! env "$@" "$work/$name/checkout/tools/dev" dist >"$work/$name/dist.log" 2>&1; then
    echo "check-reproducible: tools/dev dist failed in $work/$name; the end of its log:" >&2
    tail -n 30 "$work/$name/dist.log" >&2
    exit 1
  fi
  echo "check-reproducible: $name took $((SECONDS - started)) s" >&2
}

# One processor for the cold build, unless this process may use only one or there is no taskset.
one_processor=()
if command -v taskset >/dev/null; then
  processors=$(taskset -pc $$ | sed 's/.*: *//')
  case $processors in *[,-]*) one_processor=(taskset -c "${processors%%[,-]*}") ;; esac
fi

dist warm IVRA_CCACHE=on
dist cold IVRA_CCACHE=off IVRA_CACHE_DIR="$work/cold/cache" ${one_processor[@]+"${one_processor[@]}"}
if ! diff "$work/warm/checkout/dist/SHA256SUMS" "$work/cold/checkout/dist/SHA256SUMS" >&2; then
  echo "check-reproducible: the release files differ with warm and with empty caches (above)" >&2
  exit 1
fi
echo "check-reproducible: $revision: the same SHA256SUMS with warm and with empty caches:" >&2
cat "$work/warm/checkout/dist/SHA256SUMS"
