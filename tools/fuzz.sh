#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz and runs each in turn for a given time, printing
# executions and coverage. Installs missing Debian packages when run as root; on macOS, where
# Apple's clang has no libFuzzer, missing Homebrew formulae and builds with Homebrew's LLVM.
#   tools/fuzz.sh [seconds-per-target] [target...]     targets: json serve text (default: all)
# Corpora grow in build/fuzz/corpus/<target>; crashes land in build/fuzz/artifacts/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_dir="$root/packages/remote-helper"
fuzz_dir="$source_dir/fuzz"
build="$root/build/fuzz"
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json serve text)

cxx=clang++
cmake_extra=()
if [ "$(uname -s)" = Darwin ]; then
  formulae=(cmake ninja llvm fast_float dragonbox node ccache)
  if ! command -v brew >/dev/null; then
    echo "tools/fuzz.sh: Homebrew is needed on macOS; once it is installed, run:" \
      "brew install ${formulae[*]}" >&2
    exit 1
  fi
  if ! listed=$(brew list --formula -1 2>&1); then
    echo "tools/fuzz.sh: \`brew list --formula -1\` failed, so the installed formulae are unknown:" >&2
    echo "$listed" >&2
    exit 1
  fi
  installed=" $(echo "$listed" | tr '\n' ' ') "
  missing=()
  for f in "${formulae[@]}"; do
    case $installed in *" $f "*) ;; *) missing+=("$f") ;; esac
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "tools/fuzz.sh: installing with Homebrew: ${missing[*]}" >&2
    if ! brew install ${missing[@]+"${missing[@]}"} >&2; then
      echo "tools/fuzz.sh: \`brew install ${missing[*]}\` failed (its message is above)" >&2
      exit 1
    fi
  fi
  cxx="$(brew --prefix llvm)/bin/clang++"
  cmake_extra=(-DCMAKE_PREFIX_PATH="$(brew --prefix)")
fi

packages=(cmake ninja-build clang libclang-rt-14-dev libfast-float-dev libdragonbox-dev ccache)
# npm installs the JSON conformance corpus, the first seeds (see tools/dev on Debian's npm).
command -v npm >/dev/null || packages+=(npm)
missing=()
[ "$(uname -s)" = Darwin ] || for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "tools/fuzz.sh: missing Debian packages: ${missing[*]}" >&2
    echo "tools/fuzz.sh: install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "tools/fuzz.sh: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends ${missing[@]+"${missing[@]}"} >&2
fi

# Through ccache when it is installed, shared by every checkout as in tools/dev.
if [ "${IVRA_CCACHE:-}" != off ] && command -v ccache >/dev/null; then
  cmake_extra+=("-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_BASEDIR=$root;CCACHE_NOHASHDIR=true;ccache")
fi
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DIVRA_TESTS=OFF -DIVRA_FUZZ=ON -DIVRA_SANITIZE=address,undefined \
  ${cmake_extra[@]+"${cmake_extra[@]}"} >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]/#/fuzz-}"

# Seeds, rebuilt on every run: the JSON conformance texts, and request lines behind two bytes
# that shape the serve target's reads.
seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds/json" "$seeds/text" "$seeds/serve" "$build/artifacts"
"$root/tools/corpus.sh" "$build/corpus"
for f in "$build/corpus/cases"/*.json; do
  [ -f "$f" ] || continue
  [ "$(wc -c <"$f")" -le 4096 ] || continue
  cp "$f" "$seeds/json/"
  cp "$f" "$seeds/text/"
  { printf '\x60\x01'; cat "$f"; } >"$seeds/serve/$(basename "$f")"
done
n=0
while IFS= read -r line; do
  n=$((n + 1))
  # shellcheck disable=SC2059  # the format is the two header bytes as escapes
  { printf "$(printf '\\x%02x\\x%02x' $((n * 37 % 256)) "$n")"; printf '%s\n' "$line"; } \
    >"$seeds/serve/request-$n"
done <"$fuzz_dir/seeds/serve.txt"
{ printf '\x40\x07'; cat "$fuzz_dir/seeds/serve.txt"; } >"$seeds/serve/all-small-reads"
{ printf '\xe0\x07'; cat "$fuzz_dir/seeds/serve.txt"; } >"$seeds/serve/all-one-read"

# Each target runs whatever happened to the one before; a failure names the target, its exit
# status and the end of its log, and the script ends non-zero once all have run.
number_after() {  # number_after LABEL TEXT: the number after "LABEL" in TEXT, or ?
  local n
  n=$(printf '%s\n' "$2" | sed -n "s/.*$1 *\([0-9][0-9]*\).*/\1/p" | tail -n 1)
  echo "${n:-?}"
}
failed=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus" "$(dirname "$log")"
  dict=()
  case $t in
    json) dict=(-dict="$fuzz_dir/json.dict") max_len=4096 ;;
    serve) dict=(-dict="$fuzz_dir/serve.dict") max_len=16384 ;;
    *) max_len=4096 ;;
  esac
  echo "tools/fuzz.sh: fuzz-$t for ${seconds}s"
  code=0
  "$build/fuzz/fuzz-$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 \
    -max_len="$max_len" ${dict[@]+"${dict[@]}"} -artifact_prefix="$build/artifacts/$t-" \
    "$corpus" "$seeds/$t" >"$log" 2>&1 || code=$?
  text=$(cat "$log")
  # libFuzzer's status lines start with #N; a target that crashed at once printed none.
  last=$(printf '%s\n' "$text" | grep -E '^#[0-9]+' | tail -n 1) || true
  printf '%-6s %s: %s executions (%s/s), cov %s, ft %s, corpus %s\n' \
    "$t" "$([ $code -eq 0 ] && echo ok || echo "FAILED with status $code")" \
    "$(number_after 'stat::number_of_executed_units:' "$text")" \
    "$(number_after 'stat::average_exec_per_sec:' "$text")" \
    "$(number_after 'cov:' "$last")" "$(number_after 'ft:' "$last")" \
    "$(find "$corpus" -type f | wc -l | tr -d ' ')"
  if [ $code -ne 0 ]; then
    failed+=("fuzz-$t")
    echo "tools/fuzz.sh: fuzz-$t failed with status $code; the end of $log:" >&2
    tail -n 40 "$log" >&2
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tools/fuzz.sh: failed: ${failed[*]} (crashing inputs, if any, are in $build/artifacts)" >&2
  exit 1
fi
