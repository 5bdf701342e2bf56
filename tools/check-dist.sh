#!/usr/bin/env bash
# Checks the release executables that `tools/dev dist` put into dist/: their format and
# architecture, that the macOS ones bind only libSystem and carry a valid ad-hoc signature, that the
# Linux ones need no glibc newer than 2.17, and that they work: the end-to-end tests against the
# x86-64 one, and a short session with the aarch64 one under user-mode emulation.
#   tools/check-dist.sh [TEST_BINARY]   TEST_BINARY: an ivra-e2e-tests build (default build/asan's)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dist="$root/dist"
tests=${1:-$root/build/asan/tests/ivra-e2e-tests}
failures=0

fail() {
  echo "check-dist: $*" >&2
  failures=$((failures + 1))
}

expect_file() {  # expect_file NAME PATTERN: `file` describes dist/NAME by PATTERN
  local description
  description=$(file -b "$dist/$1")
  [[ $description == $2* ]] || fail "$1 is \"$description\", not \"$2\""
}

expect_file ivra-helper-macos-aarch64 "Mach-O 64-bit arm64 executable"
expect_file ivra-helper-macos-x86_64 "Mach-O 64-bit x86_64 executable"
expect_file ivra-helper-linux-x86_64 "ELF 64-bit LSB executable, x86-64"
expect_file ivra-helper-linux-aarch64 "ELF 64-bit LSB executable, ARM aarch64"

for name in ivra-helper-macos-aarch64 ivra-helper-macos-x86_64; do
  # The first line names the file itself; each further line is one library it binds.
  libraries=$(llvm-objdump --macho --dylibs-used "$dist/$name" | tail -n +2 | awk '{print $1}')
  [ "$libraries" = /usr/lib/libSystem.B.dylib ] ||
    fail "$name binds more than libSystem: $(echo "$libraries" | tr '\n' ' ')"
  llvm-objdump --macho --private-headers "$dist/$name" | grep -q 'cmd LC_CODE_SIGNATURE' ||
    fail "$name has no LC_CODE_SIGNATURE"
done
python3 "$root/tools/macho_signature.py" check "$dist/ivra-helper-macos-aarch64" \
  "$dist/ivra-helper-macos-x86_64" || fail "a macOS signature does not hold"

for name in ivra-helper-linux-x86_64 ivra-helper-linux-aarch64; do
  newest=$(objdump -T "$dist/$name" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
  [ "$(printf '%s\n' "$newest" 2.17 | sort -V | tail -1)" = 2.17 ] ||
    fail "$name needs GLIBC_$newest, more than 2.17"
  others=$(objdump -p "$dist/$name" | awk '/NEEDED/ {print $2}' |
    grep -v -E '^(libc|libm|libpthread|libdl|librt)\.so\.[0-9]+$|^ld-linux' || true)
  [ -z "$others" ] || fail "$name needs more than the C library: $others"
done

# The shipped bytes under the end-to-end tests. Not the fault-injection ones: built for glibc 2.17,
# which has no copy_file_range wrapper, the executable makes that call by number, out of reach of
# the preloaded library, so those tests cannot see the copy they expect to fail.
# Every line they exchange with it is checked against the protocol document, as tools/dev test does.
if [ -x "$tests" ]; then
  transcripts="$root/build/transcripts/dist-linux-x86_64"
  rm -rf "$transcripts"
  mkdir -p "$transcripts"
  IVRA_TEST_HELPER="$dist/ivra-helper-linux-x86_64" IVRA_TRANSCRIPT_DIR="$transcripts" "$tests" \
    --gtest_brief=1 --gtest_filter='-FaultInjectionTest.*' ||
    fail "tests failed against ivra-helper-linux-x86_64"
  /usr/bin/python3 "$root/tools/protocol.py" transcripts "$transcripts" ||
    fail "ivra-helper-linux-x86_64 broke the protocol document in the tests"
else
  fail "no test binary at $tests"
fi

# The aarch64 executable under qemu, with Debian's aarch64 glibc.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'the helper reads this\n' >"$probe/file.txt"
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"hello"}' \
  "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"fs.read\",\"params\":{\"path\":\"$probe/file.txt\"}}" \
  '{"jsonrpc":"2.0","id":3,"method":"stats.get"}' |
  qemu-aarch64 -L /usr/aarch64-linux-gnu "$dist/ivra-helper-linux-aarch64" serve >"$probe/answers" ||
  fail "ivra-helper-linux-aarch64 failed under qemu"
python3 - "$probe/answers" <<'PY' || fail "ivra-helper-linux-aarch64 answered wrongly under qemu"
import base64, json, sys
answers = {a["id"]: a for a in map(json.loads, open(sys.argv[1]))}
hello, read, stats = (answers[i]["result"] for i in (1, 2, 3))
assert hello["arch"] == "aarch64" and hello["os"] == "linux", hello
assert base64.b64decode(read["data"]) == b"the helper reads this\n" and read["eof"], read
assert stats["mem"]["total"] > 0 and stats["disk"]["total"] > 0 and len(stats["load"]) == 3, stats
PY

if [ "$failures" -ne 0 ]; then
  echo "check-dist: $failures check(s) failed" >&2
  exit 1
fi
echo "check-dist: the four release executables pass" >&2
