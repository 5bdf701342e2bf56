#!/usr/bin/env bash
# Checks the release executables that `tools/dev dist` put into dist/: their modes, format and
# architecture; that the macOS ones bind only libSystem and carry a valid ad-hoc signature; that
# the Linux ones are static (no interpreter, no needed library) and answer hello with their own
# arch in an empty root directory; and the end-to-end tests against each Linux one, the x86-64
# one natively and the others under qemu-user, which binfmt_misc makes the kernel start for them.
# Needs root for the empty root directory and for binfmt_misc.
#   tools/check-dist.sh [TEST_BINARY]   TEST_BINARY: an ivra-e2e-tests build (default build/asan's)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dist="$root/dist"
tests=${1:-$root/build/asan/tests/ivra-e2e-tests}
failures=0
started=$SECONDS

fail() {
  echo "check-dist: $*" >&2
  failures=$((failures + 1))
}

# The permission bits in octal: GNU stat, else BSD stat.
file_mode() {
  stat -c %a "$1" 2>/dev/null || stat -f %Lp "$1"
}

# Checks SHA256SUMS in the current folder: coreutils' sha256sum, else Perl's shasum (macOS).
check_sums() {
  if command -v sha256sum >/dev/null; then
    sha256sum --quiet -c SHA256SUMS
  elif command -v shasum >/dev/null; then
    shasum -a 256 --quiet -c SHA256SUMS
  else
    echo "check-dist: neither sha256sum nor shasum is installed" >&2
    return 1
  fi
}

# name : what `file` begins with : readelf's Machine : hello's arch : qemu-user's name : the CPUs
# qemu emulates for the tests (its default when none)
linux_files=(
  "ivra-helper-linux-x86_64:ELF 64-bit LSB executable, x86-64:Advanced Micro Devices X86-64:x86_64::"
  "ivra-helper-linux-aarch64:ELF 64-bit LSB executable, ARM aarch64:AArch64:aarch64:aarch64:"
  "ivra-helper-linux-arm:ELF 32-bit LSB executable, ARM, EABI5:ARM:arm:arm:arm1176 cortex-a7"
  "ivra-helper-linux-riscv64:ELF 64-bit LSB executable, UCB RISC-V:RISC-V:riscv64:riscv64:"
)
macos_files=(ivra-helper-macos-aarch64 ivra-helper-macos-x86_64)

expect_file() {  # expect_file NAME PATTERN: `file` describes dist/NAME by PATTERN
  local description
  description=$(file -b "$dist/$1")
  [[ $description == "$2"* ]] || fail "$1 is \"$description\", not \"$2\""
}

# What ships is ready to run: a copy that keeps the mode starts without a chmod.
expected=("${macos_files[@]}" SHA256SUMS)
for entry in "${linux_files[@]}"; do expected+=("${entry%%:*}"); done
for name in "${expected[@]}"; do
  [ -f "$dist/$name" ] || fail "dist/$name is missing"
done
for path in "$dist"/*; do
  name=$(basename "$path")
  want=755
  [ "$name" = SHA256SUMS ] && want=644
  [[ " ${expected[*]} " == *" $name "* ]] || fail "dist/$name is not one of the release files"
  [ "$(file_mode "$path")" = "$want" ] || fail "dist/$name has mode $(file_mode "$path"), not $want"
done
(cd "$dist" && check_sums) || fail "SHA256SUMS does not match dist/"

expect_file ivra-helper-macos-aarch64 "Mach-O 64-bit arm64 executable"
expect_file ivra-helper-macos-x86_64 "Mach-O 64-bit x86_64 executable"
for name in "${macos_files[@]}"; do
  # The first line names the file itself; each further line is one library it binds.
  libraries=$(llvm-objdump --macho --dylibs-used "$dist/$name" | tail -n +2 | awk '{print $1}')
  [ "$libraries" = /usr/lib/libSystem.B.dylib ] ||
    fail "$name binds more than libSystem: $(echo "$libraries" | tr '\n' ' ')"
  llvm-objdump --macho --private-headers "$dist/$name" | grep -q 'cmd LC_CODE_SIGNATURE' ||
    fail "$name has no LC_CODE_SIGNATURE"
done
python3 "$root/tools/macho_signature.py" check "$dist/ivra-helper-macos-aarch64" \
  "$dist/ivra-helper-macos-x86_64" || fail "a macOS signature does not hold"

scratch=$(mktemp -d)
registered=()
mounted_binfmt=false
cleanup() {
  local entry
  for entry in ${registered[@]+"${registered[@]}"}; do echo -1 >"/proc/sys/fs/binfmt_misc/$entry" || true; done
  if $mounted_binfmt; then umount /proc/sys/fs/binfmt_misc || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Lets the kernel start static executables for CPU through qemu-user, under a name of our own
# that cleanup removes again. The magic is the ELF header up to e_machine: class, byte order and
# version, any OS ABI, an executable (2) or position-independent one (3), and the machine.
register_qemu() {  # register_qemu CPU
  local magic
  case $1 in
    aarch64) magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' ;;
    arm) magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' ;;
    riscv64) magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xf3\x00' ;;
  esac
  local mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  local name="ivra-check-$1"
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || return 1
    mounted_binfmt=true
  fi
  [ -e "/proc/sys/fs/binfmt_misc/$name" ] && echo -1 >"/proc/sys/fs/binfmt_misc/$name"
  echo ":$name:M::$magic:$mask:$(command -v "qemu-$1"):" >/proc/sys/fs/binfmt_misc/register || return 1
  registered+=("$name")
}

# An empty root directory with the executable as /ivra-helper; for another CPU also qemu-user
# and the host libraries it loads, which the guest cannot use.
empty_root() {  # empty_root DIR EXECUTABLE [QEMU]
  local dir=$1 library
  mkdir -p "$dir"
  cp "$2" "$dir/ivra-helper"
  [ -n "${3:-}" ] || return 0
  cp "$(command -v "qemu-$3")" "$dir/qemu"
  local libraries
  libraries=$(ldd "$(command -v "qemu-$3")") || return 1
  for library in $(echo "$libraries" | grep -o '/[^ ]*'); do
    mkdir -p "$dir/$(dirname "$library")"
    cp -L "$library" "$dir/$library"
  done
}

for entry in "${linux_files[@]}"; do
  IFS=: read -r name description machine arch cpu models <<<"$entry"
  path="$dist/$name"
  [ -f "$path" ] || continue
  expect_file "$name" "$description"
  [[ $(file -b "$path") == *"statically linked"* ]] || fail "$name is not statically linked"
  actual=$(readelf -h "$path" | sed -n 's/^ *Machine: *//p')
  [ "$actual" = "$machine" ] || fail "$name is for \"$actual\", not \"$machine\""
  ! readelf -lW "$path" | grep -q 'INTERP' || fail "$name names a program interpreter"
  ! readelf -dW "$path" | grep -q '(NEEDED)' || fail "$name needs a shared library"

  # Nothing of the host but the kernel: hello in an empty root directory, HOME set.
  if [ "$(id -u)" -eq 0 ]; then
    jail="$scratch/root-$arch"
    empty_root "$jail" "$path" "$cpu" || fail "cannot make an empty root for $name"
    start=(/ivra-helper serve)
    [ -n "$cpu" ] && start=(/qemu /ivra-helper serve)
    [ -n "$models" ] && start=(/qemu -cpu "${models%% *}" /ivra-helper serve)
    answer=$(echo '{"jsonrpc":"2.0","id":1,"method":"hello"}' |
      env -i HOME=/ "$(command -v chroot)" "$jail" "${start[@]}" 2>&1) ||
      fail "$name failed in an empty root: $answer"
    [[ $answer == *"\"arch\":\"$arch\""*'"os":"linux"'* ]] ||
      fail "$name answered hello in an empty root with: $answer"
    # No HOME and no /etc/passwd: the home directory's error, not a crash.
    answer=$(echo '{"jsonrpc":"2.0","id":2,"method":"fs.stat","params":{"path":"~"}}' |
      env -i "$(command -v chroot)" "$jail" "${start[@]}" 2>&1) || fail "$name failed without HOME: $answer"
    [[ $answer == *'"message":"cannot determine the home directory'* ]] ||
      fail "$name answered without HOME and passwd entry with: $answer"
  else
    fail "not root: cannot run $name in an empty root directory"
  fi

  # The end-to-end tests against the shipped bytes. Not the fault-injection ones: a preloaded
  # library cannot reach into a static executable.
  if [ -n "$cpu" ] && ! register_qemu "$cpu"; then
    fail "cannot register qemu-$cpu with binfmt_misc: the tests against $name did not run"
    continue
  fi
  if [ ! -x "$tests" ]; then
    fail "no test binary at $tests"
    continue
  fi
  # 32-bit Arm: ARMv6 readelf-wise, so no instruction of a later CPU.
  if [ "$arch" = arm ]; then
    cpu_arch=$(readelf -A "$path" | sed -n 's/^ *Tag_CPU_arch: *//p')
    case $cpu_arch in
      v6 | v6K | v6KZ) ;;
      *) fail "$name is for Arm $cpu_arch, not ARMv6" ;;
    esac
  fi
  # Every line they exchange with it is checked against the protocol document, as tools/dev
  # test does. qemu-user takes the CPU to emulate from QEMU_CPU, also when the kernel starts it.
  for model in ${models:-default}; do
    suite_started=$SECONDS
    label=${name#ivra-helper-}
    [ "$model" = default ] || label=$label-$model
    transcripts="$root/build/transcripts/dist-$label"
    rm -rf "$transcripts"
    mkdir -p "$transcripts"
    # The tests that preload the fault library stay with the normal build: a preloaded library
    # cannot reach into a static executable.
    left_out='FaultInjectionTest.*:StatsGet.ARefusedStatisticsDumpGivesTheSameFigures'
    # Under emulation, three tests measure qemu rather than the helper: qemu-user maps the guest's
    # memory its own way (a 32-bit guest's whole address space at start), so a cap on the address
    # space of the qemu process does not bound the helper; it copies sysinfo's 64-bit memory
    # figures into a 32-bit guest's fields without scaling mem_unit as the kernel does; and the
    # tick spacing, measured from the client, stretches with emulation. The out-of-memory test
    # runs against the x86-64 file, whose allocator (musl's) is the same code on every CPU.
    [ -n "$cpu" ] && left_out+=':OutOfMemory.*:StatsGet.ShapeFiguresAndTheBaselineWait'
    [ -n "$cpu" ] && left_out+=':ThreadedSubscribe.TicksArriveBetweenAnswers'
    qemu_cpu=
    [ "$model" = default ] || qemu_cpu=$model
    if [ -n "$qemu_cpu" ]; then export QEMU_CPU=$qemu_cpu; else unset QEMU_CPU; fi
    IVRA_TEST_HELPER="$path" IVRA_TRANSCRIPT_DIR="$transcripts" "$tests" --gtest_brief=1 \
      --gtest_filter="-$left_out" || fail "tests failed against $name${qemu_cpu:+ on $qemu_cpu}"
    /usr/bin/python3 "$root/tools/protocol.py" transcripts "$transcripts" ||
      fail "$name broke the protocol document in the tests${qemu_cpu:+ on $qemu_cpu}"
    echo "check-dist: the tests against $label took $((SECONDS - suite_started)) s" >&2
  done
  unset QEMU_CPU
done

if [ "$failures" -ne 0 ]; then
  echo "check-dist: $failures check(s) failed" >&2
  exit 1
fi
echo "check-dist: the six release executables pass ($((SECONDS - started)) s)" >&2
