// The JSON Schema (Draft-07) validator of tools/protocol.py: one process for a whole run, which
// reads one request a line on standard input and writes one answer a line on standard output.
// Run by protocol.py with the pinned ajv installed beside it (package-lock.json); not by hand.
//
//   {"op":"document","document":D}   D (the protocol document's schemas, made ready by
//                                    protocol.py) becomes what "#/..." references resolve in
//   {"op":"validate","id":N,"schema":S?,"value":V,"decimals":[P...],"exact":{P:TEXT}}
//                                    V against schema N (S the first time); each P a JSON pointer
//                                    into V: decimals were written with a fraction or an exponent,
//                                    exact holds the digits of a number JavaScript would round
//   {"op":"check_schema","schema":S} S against the Draft-07 meta-schema, patterns compiled
//   {"op":"openrpc","meta_dir":DIR,"value":V}
//                                    V against the OpenRPC meta-schema in DIR (tools/openrpc.sh)
//
// Each answer is {"errors":[{"path":P,"message":M}...]}, or {"failure":M} when the request could
// not be carried out (a schema that does not compile, say).
//
// JavaScript reads every JSON number as a double, so 1000.0 would pass for an integer and
// 9223372036854775808 for one at most 9223372036854775807. protocol.py therefore writes the
// schemas with `integer` as `number` plus exactInteger, and each bound as exactMinimum and the
// like with its digits as a string; those keywords judge the number at a path by its digits.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { join } from "node:path";
import Ajv from "ajv";

const DOCUMENT = "urn:ivra:protocol";

// The numbers of the value being validated that a double does not carry: JSON pointers to those
// written as decimals, and the digits of those a double would round.
let decimals = new Set();
let exact = new Map();

// A number as a coefficient and a power of ten, both BigInts: -12.5e3 is (-125, 2).
function decimal(text) {
  const m = /^(-?)(\d+)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/.exec(text);
  if (!m) throw new Error(`not a JSON number: ${text}`);
  const fraction = m[3] || "";
  const coefficient = BigInt(m[1] + m[2] + fraction);
  return { coefficient, exponent: BigInt(m[4] || "0") - BigInt(fraction.length) };
}

function digits(n) {
  return BigInt((n < 0n ? -n : n).toString().length);
}

// -1, 0 or 1 as a < b, a = b, a > b, exactly.
function compare(a, b) {
  const sa = a.coefficient > 0n ? 1 : a.coefficient < 0n ? -1 : 0;
  const sb = b.coefficient > 0n ? 1 : b.coefficient < 0n ? -1 : 0;
  if (sa !== sb || sa === 0) return Math.sign(sa - sb);
  // Of the same sign: the one of more digits before the point is the larger in magnitude, which
  // spares raising ten to a huge power for 1e400 against 100.
  const ma = digits(a.coefficient) + a.exponent;
  const mb = digits(b.coefficient) + b.exponent;
  if (ma !== mb) return ma > mb ? sa : -sa;
  const e = a.exponent < b.exponent ? a.exponent : b.exponent;
  const ca = a.coefficient * 10n ** (a.exponent - e);
  const cb = b.coefficient * 10n ** (b.exponent - e);
  return ca === cb ? 0 : ca > cb ? 1 : -1;
}

function numberAt(data, path) {
  const text = exact.get(path);
  if (text !== undefined) return decimal(text);
  // Not listed: an integer that a double holds exactly.
  return { coefficient: BigInt(data), exponent: 0n };
}

function bound(keyword, word, holds) {
  return {
    keyword,
    type: "number",
    schemaType: "string",
    errors: true,
    validate: function check(limit, data, _parent, cxt) {
      if (holds(compare(numberAt(data, cxt.instancePath), decimal(limit)))) return true;
      check.errors = [{ keyword, message: `must be ${word} ${limit}`, params: { limit } }];
      return false;
    },
  };
}

function validator() {
  const ajv = new Ajv({ allErrors: true, strict: false, validateFormats: false, verbose: true });
  ajv.addKeyword({
    keyword: "exactInteger",
    type: "number",
    schemaType: "boolean",
    errors: true,
    validate: function check(wanted, _data, _parent, cxt) {
      if (!wanted || !decimals.has(cxt.instancePath)) return true;
      check.errors = [{ keyword: "type", message: "must be integer (it has a fraction or an exponent)", params: {} }];
      return false;
    },
  });
  ajv.addKeyword(bound("exactMinimum", ">=", (c) => c >= 0));
  ajv.addKeyword(bound("exactMaximum", "<=", (c) => c <= 0));
  ajv.addKeyword(bound("exactExclusiveMinimum", ">", (c) => c > 0));
  ajv.addKeyword(bound("exactExclusiveMaximum", "<", (c) => c < 0));
  return ajv;
}

// Draft-07's meta-schema as a schema checker: patterns must compile as the validator compiles
// them; its other formats (uri, uri-reference) are not checked. Compiled as a schema of its own,
// since ajv reads the meta-schema it validates schemas with blind to formats.
function schemaChecker() {
  const ajv = new Ajv({ allErrors: true, strict: false });
  ajv.addFormat("regex", (text) => {
    try {
      new RegExp(text, "u");
      return true;
    } catch {
      return false;
    }
  });
  ajv.addFormat("uri", true);
  ajv.addFormat("uri-reference", true);
  const draft07 = createRequire(import.meta.url)("ajv/dist/refs/json-schema-draft-07.json");
  return ajv.compile({ ...draft07, $id: "urn:ivra:draft-07" });
}

function openrpcValidator(metaDir) {
  const read = (name) => JSON.parse(readFileSync(join(metaDir, name), "utf8"));
  const ajv = new Ajv({ allErrors: true, strict: false, validateFormats: false, validateSchema: false });
  // The OpenRPC meta-schema names the JSON Schema one with and without the closing slash.
  const jsonSchema = read("json-schema.json");
  const { $id, ...withoutId } = jsonSchema;
  ajv.addSchema(jsonSchema);
  ajv.addSchema(withoutId, $id.replace(/\/$/, ""));
  return ajv.compile(read("openrpc.json"));
}

function describe(error) {
  const p = error.params || {};
  let message = error.message;
  if (error.keyword === "additionalProperties") message += `: ${JSON.stringify(p.additionalProperty)}`;
  else if (error.keyword === "enum") message += `: ${JSON.stringify(p.allowedValues)}`;
  else if (error.keyword === "const") message += `: ${JSON.stringify(p.allowedValue)}`;
  else if (error.keyword === "type" && error.parentSchema && error.parentSchema.exactInteger) {
    // `number` stands for `integer` (see above).
    message = message.replace(/\bnumber\b/, "integer");
  }
  return { path: error.instancePath, message };
}

function answer(errors) {
  return { errors: (errors || []).map(describe) };
}

const ajv = validator();
const compiled = new Map();
let checker = null;
const openrpc = new Map();

function handle(request) {
  switch (request.op) {
    case "document":
      ajv.addSchema(request.document, DOCUMENT);
      return { errors: [] };
    case "validate": {
      let validate = compiled.get(request.id);
      if (!validate) {
        validate = ajv.compile(request.schema);
        compiled.set(request.id, validate);
      }
      decimals = new Set(request.decimals);
      exact = new Map(Object.entries(request.exact));
      validate(request.value);
      return answer(validate.errors);
    }
    case "check_schema":
      checker = checker || schemaChecker();
      checker(request.schema);
      return answer(checker.errors);
    case "openrpc": {
      if (!openrpc.has(request.meta_dir)) openrpc.set(request.meta_dir, openrpcValidator(request.meta_dir));
      const validate = openrpc.get(request.meta_dir);
      validate(request.value);
      return answer(validate.errors);
    }
    default:
      throw new Error(`no such request: ${request.op}`);
  }
}

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  let reply;
  try {
    reply = handle(JSON.parse(line));
  } catch (e) {
    reply = { failure: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(reply) + "\n");
}
