// Generates the TypeScript and Go clients from the protocol document with the OpenRPC project's
// generator, as its command line does, less that command line's document reader. The reader
// would check the document against the OpenRPC meta-schema, which the protocol check already
// does, and resolve its references, which here all point inside the document: that is done below.
//   node generate.js INSTALL_DIR DOCUMENT TS_DIR GO_DIR
"use strict";
const fs = require("fs");

const [installDir, documentPath, tsDir, goDir] = process.argv.slice(2);
const { generateTypingsFile } = require(
  require.resolve("@open-rpc/typings/build/generate-typings-file", { paths: [installDir] }));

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

generateTypingsFile(resolve(document), [
  { dirName: tsDir, fileName: "./index", lang: "typescript" },
  { dirName: goDir, fileName: "./index", lang: "go" },
]).catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
