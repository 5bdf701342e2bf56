// Generates the TypeScript and Go clients from the protocol document with the OpenRPC project's
// generator, as its command line does, less that command line's document reader. The reader
// would check the document against the OpenRPC meta-schema, which the protocol check already
// does, and resolve its references, which here all point inside the document: that is done below.
// The generator types only methods' params and results, so the error object (the schema
// RpcError, with IoFailureData) is typed by the JSON Schema transpiler that the generator itself
// runs, into errors.ts and errors.go beside the rest.
//   node generate.js INSTALL_DIR DOCUMENT TS_DIR GO_DIR
"use strict";
const fs = require("fs");
const path = require("path");

const [installDir, documentPath, tsDir, goDir] = process.argv.slice(2);
const { generateTypingsFile } = require(
  require.resolve("@open-rpc/typings/build/generate-typings-file", { paths: [installDir] }));
const transpiler = require(require.resolve("@json-schema-tools/transpiler", { paths: [installDir] }));
const Transpiler = transpiler.default || transpiler;

const document = JSON.parse(fs.readFileSync(documentPath, "utf8"));

// Each "#/..." reference is replaced by what it points at, resolved once, so that a schema used
// in several places is one object, as the generator's reader leaves it.
const resolved = new Map();
const RESOLVING = Symbol("resolving");
function resolve(value) {
  if (Array.isArray(value)) return value.map(resolve);
  if (value === null || typeof value !== "object") return value;
  if (typeof value.$ref === "string") return target(value.$ref);
  const out = {};
  for (const [key, member] of Object.entries(value)) out[key] = resolve(member);
  return out;
}
function target(ref) {
  if (!ref.startsWith("#/")) throw new Error(`generate.js: a reference outside the document: ${ref}`);
  if (resolved.get(ref) === RESOLVING) throw new Error(`generate.js: a reference that holds itself: ${ref}`);
  if (!resolved.has(ref)) {
    resolved.set(ref, RESOLVING);
    let value = document;
    for (const token of ref.slice(2).split("/")) {
      const key = token.replace(/~1/g, "/").replace(/~0/g, "~");
      if (value === null || typeof value !== "object" || !(key in value)) {
        throw new Error(`generate.js: a reference to nothing: ${ref}`);
      }
      value = value[key];
    }
    resolved.set(ref, resolve(value));
  }
  return resolved.get(ref);
}

const resolvedDocument = resolve(document);
generateTypingsFile(resolvedDocument, [
  { dirName: tsDir, fileName: "./index", lang: "typescript" },
  { dirName: goDir, fileName: "./index", lang: "go" },
]).then(() => {
  const errors = new Transpiler([JSON.parse(JSON.stringify(resolvedDocument.components.schemas.RpcError))]);
  fs.writeFileSync(path.join(tsDir, "errors.ts"), errors.to("typescript") + "\n");
  fs.writeFileSync(path.join(goDir, "errors.go"), errors.to("go") + "\n");
}).catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
