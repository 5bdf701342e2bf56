#!/usr/bin/env bash
# Generates clients from the protocol document with the OpenRPC project's generator, as a client
# developer would, and compiles them: the TypeScript under `tsc --strict`, the Go with the go tool.
# The TypeScript compile also takes every example result of the document and every result, error
# and stats.tick of the end-to-end tests' transcripts, each as an object literal of its generated
# type (tools/protocol.py typescript), so an answer the generated types refuse fails it; a Go
# program (tools/clients/go/errors.go) reads every error object into the generated Go type.
# Then the Rust client that tools/protocol.py makes of the document is built with cargo, and a
# program of its crate (tools/clients/rust/transcripts.rs) reads every answer and notification of
# the transcripts into its types, once strict (unknown members refused) and once not.
# The generator and the compiler are the npm packages pinned with their hashes in tools/clients,
# installed with npm ci into DIR; everything the check writes, Go's build cache too, stays in DIR.
# tools/clients/generate.js runs the generator as its command line would, less its document reader
# (the meta-schema check is protocol.py's, and the references all point inside the document).
#   tools/clients.sh DIR [TRANSCRIPT_DIR...]
# CARGO names the cargo to run (cargo on the path by default; RUSTC, the compiler it runs), and
# CARGO_REGISTRY_DIR, when set, a folder of crates (Debian's /usr/share/cargo/registry) that stands
# in for crates.io, offline; otherwise cargo fetches what tools/clients/rust/Cargo.lock pins.
#
# The generator's Rust is left out, for two faults of its own that no document can mend: it writes
# the methods as free functions taking `&mut self`, without bodies, returning an undefined
# `RpcRequest<...>` (`RpcRequest<void>` for a notification); and it derives `Default` for every
# struct while its enums (an enumerated string, a constant, a nullable number) have none, so a
# struct with such a member (the kind of an entry, `version`, `cpu_pct`) does not compile. The
# Rust client is tools/protocol.py's own (docs/development.md says why).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pinned="$root/tools/clients"
document="$root/packages/remote-helper/protocol/openrpc.json"
dir=${1:?usage: tools/clients.sh DIR [TRANSCRIPT_DIR...]}
shift
# tools/protocol.py needs Python 3.9 or later (and node, for its validator).
python=${PYTHON:-python3}
started=$SECONDS

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# Installed again only when the lock file changed since the last install that went through.
if ! cmp -s "$pinned/package-lock.json" "$dir/installed-lock.json"; then
  rm -f "$dir/installed-lock.json"
  rm -rf "$dir/no-reader"
  cp -R "$pinned/package.json" "$pinned/package-lock.json" "$pinned/no-reader" "$dir/"
  if ! npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=error >&2; then
    echo "tools/clients.sh: could not install the npm packages @open-rpc/typings and typescript" \
      "that the client check needs: npm ci needs the npm registry, or a cache that holds them" >&2
    exit 1
  fi
  cp "$pinned/package-lock.json" "$dir/installed-lock.json"
fi
if ! command -v go >/dev/null; then
  echo "tools/clients.sh: the go tool is needed to build the generated Go client (Debian's golang-go)" >&2
  exit 1
fi

# The generator warns about every nullable type (a type list, which it reads as oneOf); its
# output is shown only when it fails.
rm -rf "$dir/ts" "$dir/go"
if ! node "$pinned/generate.js" "$dir" "$document" "$dir/ts" "$dir/go" >"$dir/generate.log" 2>&1 ||
  [ ! -f "$dir/ts/index.ts" ] || [ ! -f "$dir/go/index.go" ] || [ ! -f "$dir/ts/errors.ts" ] ||
  [ ! -f "$dir/go/errors.go" ]; then
  cat "$dir/generate.log" >&2
  echo "tools/clients.sh: the generator could not make clients of the protocol document" >&2
  exit 1
fi

"$python" "$root/tools/protocol.py" typescript "$dir/ts/answers.ts" ${1+"$@"}
if ! (cd "$dir/ts" && "$dir/node_modules/.bin/tsc" --strict --noEmit --pretty false index.ts errors.ts answers.ts) \
  >"$dir/tsc.log"; then
  cat "$dir/tsc.log" >&2
  # Where each value refused came from: the comment on the line above it.
  sed -n 's/^answers\.ts(\([0-9]*\),.*/\1/p' "$dir/tsc.log" | sort -n -u | while read -r line; do
    echo "  answers.ts:$line is $(sed -n "$((line - 1))s|^// ||p" "$dir/ts/answers.ts")" >&2
  done
  echo "tools/clients.sh: the TypeScript generated from the protocol document does not compile" \
    "(index.ts), or does not take an answer of the helper (answers.ts), in $dir/ts" >&2
  exit 1
fi

# The generator writes Go declarations without a package clause, which is left to the program
# that takes them in.
for file in index:client errors:errors; do
  {
    echo "package ivrahelper"
    echo
    cat "$dir/go/${file%%:*}.go"
  } >"$dir/go/${file#*:}.go.tmp"
done
rm "$dir/go/index.go" "$dir/go/errors.go"
for file in client errors; do mv "$dir/go/$file.go.tmp" "$dir/go/$file.go"; done
printf 'module ivrahelper.invalid/client\n\ngo 1.19\n' >"$dir/go/go.mod"
# Beside it, a program that reads the error object of every answer of the transcripts into the
# generated type (tools/clients/go/errors.go).
mkdir -p "$dir/go/errors-check"
cp "$pinned/go/errors.go" "$dir/go/errors-check/main.go"
"$python" "$root/tools/protocol.py" lines "$dir/lines.txt" ${1+"$@"} >&2
if [ $# -gt 0 ] && [ ! -s "$dir/lines.txt" ]; then
  echo "tools/clients.sh: no answers in the transcripts of $*: the tests kept none" >&2
  exit 1
fi
# The go tool in DIR/go, offline, with everything it writes in DIR.
go_here() (
  cd "$dir/go" && export GOCACHE="$dir/go-cache" GOPATH="$dir/go-path" GOPROXY=off GOTOOLCHAIN=local \
    GOTELEMETRY=off GOFLAGS= && go "$@"
)
if ! go_here build ./... || ! go_here vet ./...; then
  echo "tools/clients.sh: the Go generated from the protocol document does not build, in $dir/go" >&2
  exit 1
fi
if ! go_here run ./errors-check "$dir/lines.txt"; then
  echo "tools/clients.sh: the Go generated from the protocol document does not take the helper's" \
    "errors as it must, in $dir/go" >&2
  exit 1
fi

# The Rust client, in a crate of its own with the lock file that pins serde and serde_json. On
# Debian the crates come from its registry folder, offline, with the checksums that it gives:
# Debian repacks some crates (syn), and has no checksum for those.
rust="$dir/rust"
rm -rf "$rust/src" "$rust/examples" "$rust/.cargo"
"$python" "$root/tools/protocol.py" rust "$rust" >&2
mkdir -p "$rust/examples"
cp "$pinned/rust/transcripts.rs" "$rust/examples/"
cp "$pinned/rust/Cargo.lock" "$rust/Cargo.lock"
cargo=${CARGO:-cargo}
cargo_home=
if [ -n "${CARGO_REGISTRY_DIR:-}" ]; then
  mkdir -p "$rust/.cargo"
  printf '[source.crates-io]\nreplace-with = "packaged"\n\n[source.packaged]\ndirectory = "%s"\n\n[net]\noffline = true\n' \
    "$CARGO_REGISTRY_DIR" >"$rust/.cargo/config.toml"
  "$python" - "$CARGO_REGISTRY_DIR" "$rust/Cargo.lock" <<'LOCK'
import json, os, re, sys
registry, lock = sys.argv[1:]
with open(lock) as f:
    text = f.read()
def packaged(match):
    name, version = match.group(1), match.group(2)
    try:
        with open(os.path.join(registry, f"{name}-{version}", ".cargo-checksum.json")) as f:
            checksum = json.load(f)["package"]
    except (OSError, ValueError, KeyError):
        sys.exit(f"tools/clients.sh: {registry} has no {name} {version}, which tools/clients/rust/Cargo.lock pins")
    return f'{match.group(0)[:match.start(3) - match.start(0)]}{checksum}"'
text = re.sub(r'name = "([^"]+)"\nversion = "([^"]+)"\nsource = "[^"]+"\nchecksum = "([^"]*)"', packaged, text)
with open(lock, "w") as f:
    f.write(text)
LOCK
  # Nothing of the user's cargo set-up is read, and nothing is written beside it.
  cargo_home="$dir/cargo-home"
fi
if ! command -v "$cargo" >/dev/null; then
  echo "tools/clients.sh: cargo is needed to build the Rust client ($cargo)" >&2
  exit 1
fi
# A warning in the client would be a terminal's warning too: it fails the build.
for features in --features=strict ""; do
  if ! (cd "$rust" && if [ -n "$cargo_home" ]; then export CARGO_HOME="$cargo_home"; fi &&
    RUSTFLAGS="-D warnings" "$cargo" run --quiet --locked --example transcripts ${features:+"$features"} -- \
      "$dir/lines.txt"); then
    echo "tools/clients.sh: the Rust client made from the protocol document does not build, or does not" \
      "take the helper's answers as it must (${features:-default features}), in $rust" >&2
    exit 1
  fi
done

echo "tools/clients.sh: the TypeScript, Go and Rust clients made from the protocol document compile," \
  "the TypeScript and Rust take every example and answer, the Go every error, in $((SECONDS - started)) s" >&2
