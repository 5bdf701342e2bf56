#!/usr/bin/env bash
# Installs the OpenRPC meta-schema and the JSON Schema meta-schema it refers to, the npm packages
# pinned with their hashes in tools/openrpc, into a build directory, and writes each schema out
# as JSON for tools/protocol.py check.
#   tools/openrpc.sh DIR    installs into DIR/node_modules, writes DIR/openrpc.json, DIR/json-schema.json
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pinned="$root/tools/openrpc"
dir=${1:?usage: tools/openrpc.sh DIR}

mkdir -p "$dir"
cp "$pinned/package.json" "$pinned/package-lock.json" "$dir/"
if ! npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=error >&2; then
  echo "tools/openrpc.sh: could not install the npm packages @open-rpc/meta-schema and" \
    "@json-schema-tools/meta-schema that the protocol check needs: npm ci needs the npm registry," \
    "or a cache that holds them" >&2
  exit 1
fi
# The OpenRPC meta-schema ships as a JavaScript module; the JSON Schema one as a JSON file.
(cd "$dir" && node -e '
  const fs = require("node:fs");
  fs.writeFileSync("openrpc.json", JSON.stringify(require("@open-rpc/meta-schema").default));
  fs.copyFileSync("node_modules/@json-schema-tools/meta-schema/schema.json", "json-schema.json");')
