#!/usr/bin/env bash
# Single quotes below hold patterns and stand-ins' own shell text, meant to expand later or never.
# shellcheck disable=SC2016
# Checks that the project's scripts also run on a Mac (bash 3.2, BSD tools, Homebrew), without
# one: shellcheck on each; a scan for forms that bash 3.2 lacks; and a run of the macOS branch of
# `tools/dev test` under stand-ins (a `uname` that says Darwin, a `brew` that records what it is
# asked, recording `cmake`, `ctest`, `npm` and `node`, a BSD-like `stat`, and no `dpkg-query`,
# `apt-get`, `sha256sum`, `ldd` or `qemu-*` on the path), which must get past the package check and
# ask for what a Mac needs. Needs bash, shellcheck and the usual tools; takes seconds.
#   tools/check-scripts.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scripts=("$root/tools/dev" "$root"/tools/*.sh "$root/.ci/run" "$root/tools/zig/home.sh" "$root"/tools/zig/bin/*)
failures=0

fail() {
  echo "check-scripts: $*" >&2
  failures=$((failures + 1))
}

# ---- shellcheck ----

shellcheck "${scripts[@]}" || fail "shellcheck found problems"

# ---- forms that bash 3.2 (macOS's /bin/bash) does not know ----

# Each pattern (an extended regular expression), @@, and what it is.
bash4_forms=(
  '(declare|local|typeset)[[:space:]]+-[a-zA-Z]*[AngG]@@associative arrays, namerefs or globals (bash 4)'
  '(^|[^[:alnum:]_])(ma[p]file|rea[d]array|co[p]roc)([^[:alnum:]_]|$)@@the builtins that read lines into an array or start a coprocess (bash 4)'
  '\$\{[#!]?[[:alnum:]_]+(\[[^]]*\])?([,]{1,2}|[\^]{1,2})[^}]*\}@@case conversion in a parameter expansion (bash 4)'
  '\|&@@the |& pipe (bash 4)'
  '&[>][>]@@appending both output streams in one redirection (bash 4)'
  ';;?&@@the ;& or ;;& case ends (bash 4)'
  '\$\{[[:alnum:]_]+@[QEPAaKkUuL]\}@@${x@Q} and other transformations (bash 4.4)'
  '\[\[[[:space:]]+-[v][[:space:]]@@the test whether a variable is set, in double brackets (bash 4.2)'
  '\$\{[[:alnum:]_]+\[-[0-9]+\]\}@@negative array indices (bash 4.3)'
  'wai[t][[:space:]]+-[n]@@waiting for whichever job ends first (bash 4.3)'
  '(EPOCHSECONDS|EPOCHREALTIME|BASH_ARGV0)@@bash 5 variables'
  'shopt[[:space:]]+-s[[:space:]]+(globstar|lastpipe|inherit_errexit)@@bash 4 options'
  "printf[[:space:]]+'%\\(@@printf's %(...)T (bash 4.2)"
  '\{[0-9a-z]+\.\.[0-9a-z]+\.\.[0-9]+\}@@brace ranges with a step (bash 4)'
)
for script in "${scripts[@]}"; do
  # This script holds the patterns themselves.
  [ "$script" = "$root/tools/check-scripts.sh" ] && continue
  for entry in "${bash4_forms[@]}"; do
    pattern=${entry%%@@*}
    # Comments are left out; a pattern may still match inside a string, which is fixed by
    # rewording it.
    if hits=$(sed 's/^[[:space:]]*#.*//' "$script" | grep -nE -- "$pattern"); then
      fail "${script#"$root"/}: ${entry#*@@}:"$'\n'"$hits"
    fi
  done
  # An array that may be empty, expanded as "${a[@]}", is an error under set -u in bash 3.2:
  # every array that starts empty is expanded as ${a[@]+"${a[@]}"}.
  for name in $(grep -oE '(^|[[:space:]])[[:alnum:]_]+=\(\)' "$script" | tr -d ' \t=()' | sort -u); do
    if hits=$(sed 's/^[[:space:]]*#.*//' "$script" | grep -nF -- "\"\${${name}[@]}\"" |
      grep -vF -- "\${${name}[@]+\"\${${name}[@]}\"}"); then
      fail "${script#"$root"/}: \"\${${name}[@]}\" of an array that starts empty (bash 3.2 under set -u):"$'\n'"$hits"
    fi
  done
  # GNU-only tools and forms, each in a portable helper or behind a check of the system.
  if hits=$(sed 's/^[[:space:]]*#.*//' "$script" | grep -nE -- 'stat -c|sed -i|readlink -f|date -d|grep -P|xargs -r|nproc|find [^|]*-printf' |
    grep -v 'stat -c %a "\$1" 2>/dev/null || stat -f'); then
    fail "${script#"$root"/}: GNU-only forms:"$'\n'"$hits"
  fi
done

# ---- the macOS branch of tools/dev test, under stand-ins ----

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A copy of what tools/dev reads, so that the run touches no build folder of this checkout:
# the sources, the documents (whose links and paths it checks) and the tools; protocol.py,
# protocol_test.py and clients.sh are replaced by recorders.
repo="$scratch/repo"
mkdir -p "$repo/.ci"
cp -R "$root/tools" "$root/packages" "$root/docs" "$root/README.md" "$repo/"
cp "$root/.ci/run" "$repo/.ci/"
mkdir -p "$repo/dist"
: >"$repo/dist/ivra-helper-macos-aarch64"

bin="$scratch/bin"
log="$scratch/calls"
mkdir -p "$bin"
# The few real tools a Mac has as well; python3 as the interpreter itself, not a launcher of it.
ln -s "$(python3 -c 'import sys; print(sys.executable)')" "$bin/python3" ||
  fail "no python3 here for the stand-in run"
for tool in bash env sh cat grep sed tr wc cut mkdir rm cp cmp dirname basename id ls head tail \
  sort find chmod mktemp touch printf sleep date awk shellcheck uname; do
  real=$(command -v "$tool") || {
    fail "no $tool here for the stand-in run"
    continue
  }
  [ "$tool" = uname ] && continue
  ln -s "$real" "$bin/$tool"
done
# Each stand-in records its name and arguments (and the helper under test, for ctest).
standin() {  # standin NAME BODY
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n%s\n' "$1" "$log" "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
standin uname 'case ${1:-} in -m) echo arm64 ;; -sm) echo "Darwin arm64" ;; *) echo Darwin ;; esac'
# brew: cmake and ninja installed, everything else missing.
standin brew 'case $1 in
  list) printf "cmake\nninja\n" ;;
  --prefix) echo /opt/homebrew ;;
  install) ;;
  *) exit 1 ;;
esac'
standin cmake ''
standin ctest 'echo "ctest IVRA_TEST_HELPER=${IVRA_TEST_HELPER:-}" >>"'"$log"'"'
standin npm ''
standin node 'echo 318'
standin otool 'printf "%s:\n\t/usr/lib/libc++.1.dylib (x)\n\t/usr/lib/libSystem.B.dylib (x)\n" "$2"'
# BSD's stat: -f, no -c.
standin stat 'case $1 in -c) echo "stat: illegal option -- c" >&2; exit 1 ;; esac; exit 1'
# This check itself, run by tools/dev test, records only.
printf '#!/bin/sh\necho "check-scripts.sh $*" >>"%s"\n' "$log" >"$repo/tools/check-scripts.sh"
# So does the generated clients' check (npm packages, tsc and go), with the Python it is given.
printf '#!/bin/sh\necho "clients.sh PYTHON=$PYTHON CARGO=$CARGO RUSTC=$RUSTC CARGO_REGISTRY_DIR=$CARGO_REGISTRY_DIR $*" >>"%s"\n' \
  "$log" >"$repo/tools/clients.sh"
# python3 runs the tools' Python files by path: recorders stand in for them.
for file in protocol.py protocol_test.py; do
  printf 'import sys\nwith open("%s", "a") as f:\n    f.write("%s " + " ".join(sys.argv[1:]) + "\\n")\n' \
    "$log" "$file" >"$repo/tools/$file"
done

run_standin() {  # run_standin OUTPUT: tools/dev test under the stand-ins; its status
  : >"$log"
  env -i HOME="$scratch" PATH="$bin" "$bin/bash" "$repo/tools/dev" test >"$1" 2>&1
}

expect_call() {  # expect_call PATTERN WHAT: a recorded call matches the extended regex
  grep -qE -- "$1" "$log" || fail "stand-in run: $2 (no call matching $1)"
}

started=$SECONDS
status=0
run_standin "$scratch/out" || status=$?
if [ "$status" -ne 0 ]; then
  fail "stand-in run of tools/dev test on \"Darwin\" failed ($status):"$'\n'"$(tail -n 20 "$scratch/out")"
fi
installs=$(grep -c '^brew install' "$log" || true)
[ "$installs" -eq 1 ] || fail "stand-in run: $installs brew install calls, not one"
expect_call '^brew install fast_float dragonbox ccache googletest node go rust shellcheck tmux dash-shell mksh$' \
  "one brew install naming exactly the missing formulae"
expect_call '^cmake -S .* -B .*/build/asan -G Ninja -DCMAKE_PREFIX_PATH=/opt/homebrew ' \
  "the sanitizer build configured with Homebrew's prefix"
expect_call '^cmake -S .* -B .*/build/release -G Ninja -DCMAKE_PREFIX_PATH=/opt/homebrew ' \
  "the release build configured with Homebrew's prefix"
expect_call '^otool -L .*/build/release/ivra-helper$' "the release executable's libraries listed by otool"
expect_call '^npm ci --prefix .*/build/openrpc ' "the OpenRPC meta-schemas installed"
expect_call '^npm ci --prefix .*/build/asan/corpus ' "the JSON corpus installed"
expect_call '^protocol.py check ' "the protocol document checked"
expect_call '^protocol.py compat$' "the document compared with the last release's"
expect_call '^protocol_test.py' "the transcript check held to its small transcripts"
expect_call '^check-scripts.sh' "the scripts checked"
expect_call '^protocol.py transcripts .*/build/transcripts/asan$' "the exchanges of the tests checked"
expect_call '^ctest IVRA_TEST_HELPER=.*/build/release/ivra-helper$' "the tests run against the release executable"
expect_call '^ctest IVRA_TEST_HELPER=.*/dist/ivra-helper-macos-aarch64$' \
  "the tests run against dist/'s macOS file for this CPU"
expect_call '^clients.sh PYTHON=python3 CARGO=cargo RUSTC=rustc CARGO_REGISTRY_DIR= .*/build/clients .*/build/transcripts/asan .*/build/transcripts/release$' \
  "the generated clients checked, with the python3 and cargo on the path and crates from crates.io"
if grep -qE '^cmake .*(toolchain|build/unit-)|zig' "$log"; then
  fail "stand-in run: the cross unit tests were built, which a Mac cannot: $(grep -E 'toolchain|zig' "$log")"
fi
grep -q 'skipped the unit tests on other CPUs' "$scratch/out" ||
  fail "stand-in run: no word that the cross unit tests were skipped"

# A failing `brew list` is named, with brew's own message, and stops the run.
cp "$bin/brew" "$scratch/brew"
standin brew 'echo "Error: stand-in brew cannot list" >&2; exit 1'
if run_standin "$scratch/out"; then
  fail "stand-in run: tools/dev went on after brew list failed"
fi
{ grep -q 'brew list --formula -1` failed' "$scratch/out" && grep -q 'stand-in brew cannot list' "$scratch/out"; } ||
  fail "stand-in run: a failing brew list was not named with its message:"$'\n'"$(cat "$scratch/out")"
cp "$scratch/brew" "$bin/brew"

# tools/fuzz.sh with stand-in targets: fuzz-json crashes before libFuzzer's first status line, the
# others run. The crash is named with its status and log, the others still run, and the script
# ends non-zero.
fuzz_bin="$repo/build/fuzz/fuzz"
mkdir -p "$fuzz_bin"
printf '#!/bin/sh\necho "==1==ERROR: AddressSanitizer: SEGV on unknown address (stand-in)"\nexit 7\n' \
  >"$fuzz_bin/fuzz-json"
for t in serve text; do
  printf '#!/bin/sh\necho "#2 INITED cov: 11 ft: 13 corp: 1/1b"\necho "stat::number_of_executed_units: 5"\necho "stat::average_exec_per_sec: 5"\n' \
    >"$fuzz_bin/fuzz-$t"
done
chmod +x "$fuzz_bin"/fuzz-*
: >"$log"
status=0
env -i HOME="$scratch" PATH="$bin" "$bin/bash" "$repo/tools/fuzz.sh" 1 >"$scratch/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "stand-in fuzz run: a crashing target ended with status 0"
for expected in '^json +FAILED with status 7' 'fuzz-json failed with status 7' \
  'AddressSanitizer: SEGV on unknown address \(stand-in\)' '^serve +ok: 5 executions \(5/s\), cov 11, ft 13' \
  '^text +ok' 'failed: fuzz-json '; do
  grep -qE -- "$expected" "$scratch/out" ||
    fail "stand-in fuzz run: no line matching $expected:"$'\n'"$(cat "$scratch/out")"
done

# A document that names a file that is not there stops the run before any build, naming it.
cp "$repo/docs/development.md" "$scratch/development.md"
printf '\nSee [the notes](notes.md) and `tools/no-such-tool.sh`.\n' >>"$repo/docs/development.md"
if run_standin "$scratch/out"; then
  fail "stand-in run: a document with a link and a path to nothing passed"
fi
if ! grep -q 'docs/development.md: link to notes.md' "$scratch/out" ||
  ! grep -q 'docs/development.md: tools/no-such-tool.sh' "$scratch/out"; then
  fail "stand-in run: the missing link and path were not named:"$'\n'"$(tail -n 5 "$scratch/out")"
fi
grep -q '^cmake ' "$log" && fail "stand-in run: a build started although a document names what does not exist"
cp "$scratch/development.md" "$repo/docs/development.md"

# A library from Homebrew in the release executable fails the run, and so does a missing otool.
standin otool 'printf "%s:\n\t/opt/homebrew/lib/libfoo.dylib (x)\n\t/usr/lib/libSystem.B.dylib (x)\n" "$2"'
if run_standin "$scratch/out"; then
  fail "stand-in run: a release executable that binds a Homebrew library passed"
fi
rm "$bin/otool"
if run_standin "$scratch/out"; then
  fail "stand-in run: a Mac without otool passed the release check"
fi
# Without Homebrew: one line that names every formula to install, and a stop.
rm "$bin/brew"
if run_standin "$scratch/out"; then
  fail "stand-in run: a Mac without Homebrew went on"
fi
grep -q 'brew install cmake ninja fast_float dragonbox ccache googletest node go rust shellcheck tmux dash-shell mksh' "$scratch/out" ||
  fail "stand-in run without Homebrew: no brew install line naming the formulae:"$'\n'"$(cat "$scratch/out")"
echo "check-scripts: the stand-in runs of the macOS branch took $((SECONDS - started)) s" >&2

if [ "$failures" -ne 0 ]; then
  echo "check-scripts: $failures check(s) failed" >&2
  exit 1
fi
echo "check-scripts: ${#scripts[@]} scripts pass shellcheck, the bash 3.2 scan and the macOS stand-in run" >&2
