#!/usr/bin/env python3
"""The protocol document (packages/remote-helper/protocol/openrpc.json) and what holds it true.

  protocol.py check META_DIR          the document against the OpenRPC meta-schema (META_DIR holds
                                      openrpc.json and json-schema.json from tools/openrpc), and its
                                      examples against its own schemas
  protocol.py transcripts DIR...      every line of the end-to-end tests' transcripts against the
                                      document: each answer against its method's result or errors,
                                      each stats.tick against its params
  protocol.py examples HELPER         each example of the document sent to the helper; the answer
                                      must equal it, or match its schema where it is host-dependent
  protocol.py docs [--check]          write docs/protocol.md from the document, or fail when the
                                      file differs from what it would write
  protocol.py typescript OUT DIR...   write OUT, a TypeScript file that gives each example result
                                      and each result, error and stats.tick of the transcripts in
                                      DIR the type of a client generated from the document
                                      (tools/clients.sh)
  protocol.py lines OUT DIR...        write OUT: every answer and notification of the transcripts
                                      in DIR, each with the method it answers, for the Rust and Go
                                      checks of tools/clients.sh
  protocol.py rust DIR                write the Rust client of the document, a crate, into DIR
  protocol.py compat [OLD NEW]        the changes from the document OLD to NEW, each with its rule;
                                      fails on one that breaks a client of OLD unless the version
                                      moved to a new major (while 0.x, a new minor). Without
                                      documents, the last release's (protocol/releases) and today's

Numbers are read as the helper reads them: a number with a fraction or an exponent is not an
integer, so 1000.0 does not pass for an `interval_ms`, and integers are compared digit for digit.

Runs with Python 3.9 or later and its standard library alone. Schemas are judged by ajv (JSON
Schema Draft-07), the npm package pinned in tools/validator, in one node process for the whole run;
the first run installs it with `npm ci` into build/validator, so it needs node and npm (and the npm
registry, or a cache that holds the package, that once).
"""

import argparse
import decimal
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import helper_client

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCUMENT = os.path.join(ROOT, "packages", "remote-helper", "protocol", "openrpc.json")
REFERENCE = os.path.join(ROOT, "docs", "protocol.md")
MAX_LINE_BYTES = 4194304
MAX_DEPTH = 127
# What the helper trims from both ends of a line: the characters with Unicode's White_Space.
WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a" \
              "\u2028\u2029\u202f\u205f\u3000"


class NotJson(ValueError):
    pass


def _refuse_constant(name):
    raise NotJson(f"{name} is not JSON")


def _integer(text):
    # -0 is the double -0.0 to the helper, not an integer.
    return decimal.Decimal(text) if text == "-0" else int(text)


def loads(text, check_order=False):
    """JSON as the helper reads it: fractions and exponents make decimals, not integers; NaN
    and Infinity are refused. With check_order, object keys must come in byte order."""

    def pairs(items):
        if check_order:
            keys = [k.encode("utf-8", "surrogatepass") for k, _ in items]
            if keys != sorted(keys):
                raise NotJson("object keys are not in byte order: " + ", ".join(k for k, _ in items))
        return dict(items)

    try:
        return json.loads(text, parse_float=decimal.Decimal, parse_int=_integer, parse_constant=_refuse_constant,
                          object_pairs_hook=pairs)
    except (ValueError, RecursionError) as e:
        raise NotJson(str(e)) from None


def load_document(path=DOCUMENT):
    with open(path, encoding="utf-8") as f:
        return loads(f.read())


def depth(value):
    if isinstance(value, dict):
        return 1 + max((depth(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return 1 + max((depth(v) for v in value), default=0)
    return 0


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_number(value):
    return is_integer(value) or isinstance(value, decimal.Decimal)


def strict_form(value):
    """A schema, or the whole document, with each schema's `x-strict` made part of it: the rules
    that generators would mistype, which answers obey all the same."""
    if isinstance(value, list):
        return [strict_form(v) for v in value]
    if not isinstance(value, dict):
        return value
    plain_part = {k: strict_form(v) for k, v in value.items() if k != "x-strict"}
    if "x-strict" not in value:
        return plain_part
    return {"allOf": [plain_part, strict_form(value["x-strict"])]}


# --- the validator -----------------------------------------------------------------------------

VALIDATOR = os.path.join(ROOT, "tools", "validator")
# What "#/..." references of a schema resolve in: the document's schemas, as the validator has them.
DOCUMENT_URI = "urn:ivra:protocol"
# The largest integer a double holds exactly, with all below it.
EXACT_IN_A_DOUBLE = 2 ** 53
# Bounds in the validator's keywords that judge a number by its digits (tools/validator/validate.mjs).
BOUNDS = {"minimum": "exactMinimum", "maximum": "exactMaximum", "exclusiveMinimum": "exactExclusiveMinimum",
          "exclusiveMaximum": "exactExclusiveMaximum"}
# The keywords of Draft-07 whose values are schemas: one, a list, or an object of them.
ONE_SCHEMA = ("additionalItems", "additionalProperties", "contains", "propertyNames", "if", "then", "else", "not")
SCHEMA_LISTS = ("allOf", "anyOf", "oneOf")
SCHEMA_OBJECTS = ("properties", "patternProperties", "definitions", "dependencies")


def pointer_token(key):
    return key.replace("~", "~0").replace("/", "~1")


def finite(number):
    """A number as the nearest double, the largest one for those beyond."""
    try:
        value = float(number)
    except OverflowError:
        value = float("inf") if number > 0 else float("-inf")
    if value in (float("inf"), float("-inf")):
        return sys.float_info.max if value > 0 else -sys.float_info.max
    return value


def wire_value(value):
    """A value as the validator reads it: JSON that a double-minded reader takes in, and beside
    it what doubles lose, by JSON pointer: the numbers written with a fraction or an exponent
    (decimals), and the digits of each number a double does not hold exactly."""
    decimals, exact = [], {}

    def walk(v, pointer):
        if isinstance(v, dict):
            return {k: walk(x, pointer + "/" + pointer_token(k)) for k, x in v.items()}
        if isinstance(v, list):
            return [walk(x, f"{pointer}/{i}") for i, x in enumerate(v)]
        if isinstance(v, decimal.Decimal):
            decimals.append(pointer)
            exact[pointer] = str(v)
            return finite(v)
        if is_integer(v) and not -EXACT_IN_A_DOUBLE <= v <= EXACT_IN_A_DOUBLE:
            exact[pointer] = str(v)
            return finite(v)
        return v

    return walk(value, ""), decimals, exact


def wire_schema(schema):
    """A schema as the validator takes it: `integer` as `number` with exactInteger, each bound in
    the keyword that compares digits, references into the document made absolute. Keywords the
    validator could only judge as doubles (multipleOf, a number a double rounds in const or enum)
    are refused, so that nothing is checked less than it says."""
    if not isinstance(schema, dict):
        return schema
    out = {}
    for key, v in schema.items():
        if key in BOUNDS and is_number(v):
            out[BOUNDS[key]] = str(v)
        elif key == "type":
            types = [v] if isinstance(v, str) else list(v)
            if "integer" in types:
                if "number" in types:
                    types.remove("integer")
                else:
                    types[types.index("integer")] = "number"
                    out["exactInteger"] = True
            out["type"] = types[0] if len(types) == 1 else types
        elif key == "multipleOf" or (key in ("const", "enum") and any(wire_value(v)[1:])):
            raise ValueError(f"the validator would judge {key} {compact(v)} as doubles")
        elif key == "$ref" and isinstance(v, str) and v.startswith("#"):
            out[key] = DOCUMENT_URI + v
        elif key in ONE_SCHEMA:
            out[key] = wire_schema(v)
        elif key == "items":
            out[key] = [wire_schema(s) for s in v] if isinstance(v, list) else wire_schema(v)
        elif key in SCHEMA_LISTS and isinstance(v, list):
            out[key] = [wire_schema(s) for s in v]
        elif key in SCHEMA_OBJECTS and isinstance(v, dict):
            out[key] = {name: wire_schema(s) for name, s in v.items()}
        else:
            out[key] = wire_value(v)[0]
    return out


def install_validator():
    """The folder of build/validator that holds the pinned validator, installed by npm ci unless
    it is there; named after what it was made from, and moved into place whole, so that runs side
    by side neither rebuild nor see half an installation."""
    sources = [os.path.join(VALIDATOR, name) for name in ("package.json", "package-lock.json", "validate.mjs")]
    digest = hashlib.sha256()
    for source in sources:
        with open(source, "rb") as f:
            digest.update(f.read())
    parent = os.path.join(ROOT, "build", "validator")
    home = os.path.join(parent, digest.hexdigest()[:16])
    if os.path.isfile(os.path.join(home, "node_modules", "ajv", "package.json")):
        return home
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(prefix="installing-", dir=parent)
    for source in sources:
        shutil.copy(source, staging)
    try:
        done = subprocess.run(["npm", "ci", "--prefix", staging, "--ignore-scripts", "--no-audit", "--no-fund",
                               "--loglevel=error"], stdout=sys.stderr)
    except FileNotFoundError:
        done = None
    if done is None or done.returncode != 0:
        shutil.rmtree(staging, ignore_errors=True)
        sys.exit("protocol.py: could not install the JSON Schema validator (the npm package ajv, pinned in "
                 "tools/validator): npm ci needs node and npm, and the npm registry or a cache that holds it")
    try:
        os.rename(staging, home)
    except OSError:
        # Another run put it there first.
        shutil.rmtree(staging, ignore_errors=True)
    # Those made from earlier sources go.
    for name in os.listdir(parent):
        if name != os.path.basename(home) and not name.startswith("installing-"):
            shutil.rmtree(os.path.join(parent, name), ignore_errors=True)
    return home


class Validator:
    """ajv in one node process (tools/validator/validate.mjs), asked one request at a time over a
    pipe; started on the first request. Errors come back as (JSON pointer, message)."""

    def __init__(self, document):
        self.document = document
        self.process = None

    def ask(self, request):
        if self.process is None:
            self.start()
        try:
            self.process.stdin.write(json.dumps(request, allow_nan=False, separators=(",", ":")).encode() + b"\n")
            self.process.stdin.flush()
            line = self.process.stdout.readline()
        except BrokenPipeError:
            line = b""
        if not line:
            self.process = None
            sys.exit(f"protocol.py: the validator ({self.script}) ended without answering")
        reply = json.loads(line)
        if "failure" in reply:
            sys.exit(f"protocol.py: the validator could not carry out {request['op']}: {reply['failure']}")
        return [(e["path"], e["message"]) for e in reply["errors"]]

    def start(self):
        self.script = os.path.join(install_validator(), "validate.mjs")
        try:
            self.process = subprocess.Popen(["node", self.script], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        except FileNotFoundError:
            sys.exit("protocol.py: node is needed to run the JSON Schema validator")
        schemas = strict_form(self.document["components"]["schemas"])
        self.ask({"op": "document", "document": {"components": {"schemas": {
            name: wire_schema(schema) for name, schema in schemas.items()}}}})

    def close(self):
        if self.process is not None:
            self.process.stdin.close()
            self.process.wait()
            self.process = None


def json_path(pointer):
    """A JSON pointer as a path of member names and indices: /a/0 is a/0."""
    return "/".join(t.replace("~1", "/").replace("~0", "~") for t in pointer.split("/")[1:])


class Protocol:
    """The document, with the validator that judges values against its schemas. The validator
    sees the strict form of every schema (strict_form); the rest reads the document as it stands."""

    def __init__(self, document):
        self.document = document
        self.validator = Validator(document)
        self.methods = {m["name"]: m for m in document["methods"]}
        self.any_request_errors = [self.deref(e) for e in document["x-errors-of-any-request"]]
        # Those that come before the request is known, whose id may be null for want of one.
        self.envelope_errors = [self.deref(e) for e in document["x-errors-of-any-request"]
                                if e["$ref"].rsplit("/", 1)[1] not in AFTER_ENVELOPE]
        self._schema_ids = {}
        self._judged = {}
        self._params_schemas = {}
        # What every error object is, whatever its method.
        self.error_schema = {"$ref": "#/components/schemas/RpcError"}

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.validator.close()

    def deref(self, node):
        """What a reference of the document ("#/components/...") points at, as the document has it."""
        while isinstance(node, dict) and "$ref" in node:
            target = self.document
            for key in node["$ref"].lstrip("#/").split("/"):
                target = target[key]
            node = target
        return node

    def problems(self, schema, value):
        """The ways `value` fails `schema`, as short texts; empty when it passes. Answers repeat
        (a stress test sends the same requests thousands of times), so each is judged once."""
        key = (id(schema), json.dumps(value, sort_keys=True, default=repr))
        if key not in self._judged:
            self._judged[key] = self._problems(schema, value)
        return self._judged[key]

    def _problems(self, schema, value):
        text = json.dumps(schema, sort_keys=True, default=str)
        wired, decimals, exact = wire_value(value)
        request = {"op": "validate", "value": wired, "decimals": decimals, "exact": exact}
        if text not in self._schema_ids:
            # The validator compiles each schema once, and knows it by its number after.
            self._schema_ids[text] = len(self._schema_ids)
            request["schema"] = wire_schema(strict_form(schema))
        request["id"] = self._schema_ids[text]
        return [f"{json_path(pointer) or 'the value'}: {message[:300]}"
                for pointer, message in sorted(self.validator.ask(request))]

    def params_schema(self, method, exact=False):
        """The schema of a method's params object, from its content descriptors. The helper
        ignores members it does not know, but sends its own notifications' params exactly. The
        same object each time, since problems() knows schemas by identity."""
        key = (method["name"], exact)
        if key not in self._params_schemas:
            self._params_schemas[key] = self._params_schema(method, exact)
        return self._params_schemas[key]

    def _params_schema(self, method, exact):
        properties, required = {}, []
        for descriptor in (self.deref(p) for p in method["params"]):
            properties[descriptor["name"]] = descriptor["schema"]
            if descriptor.get("required"):
                required.append(descriptor["name"])
        schema = {"type": "object", "properties": properties, "required": required}
        if exact:
            schema["additionalProperties"] = False
        return schema

    def errors_of(self, method):
        return [self.deref(e) for e in method.get("errors", [])]

    def error_problem(self, candidates, error):
        """None when `error` is one of the error objects `candidates` describe, else why not."""
        for candidate in candidates:
            if candidate["code"] != error.get("code"):
                continue
            if not message_pattern(candidate["message"]).fullmatch(error.get("message", "")):
                continue
            if "data" in candidate:
                if "data" not in error or self.problems(candidate["data"], error["data"]):
                    continue
            elif "data" in error:
                continue
            return None
        return "no error of the document has this code, message and data"


# The errors of any request that a well-formed request gets, with its own id.
AFTER_ENVELOPE = {"UnknownMethod", "PositionalParams", "OutOfMemoryAnswering"}

_patterns = {}


def message_pattern(template):
    """A message of the document as a pattern: each {placeholder} stands for any text."""
    if template not in _patterns:
        parts = re.split(r"\{[^{}]*\}", template)
        _patterns[template] = re.compile(".*".join(re.escape(p) for p in parts), re.DOTALL)
    return _patterns[template]


# --- check ------------------------------------------------------------------------------------


def check_document(protocol, meta_dir):
    document = protocol.document
    validator = protocol.validator
    # The OpenRPC meta-schema takes its JSON Schema definitions from the JSON Schema meta-schema
    # by address; both come from the pinned packages, nothing from the network.
    failures = [f"meta-schema: {json_path(pointer)}: {message[:300]}" for pointer, message in validator.ask(
        {"op": "openrpc", "meta_dir": os.path.abspath(meta_dir), "value": wire_value(document)[0]})]
    for schema in document["components"]["schemas"].values():
        failures += [f"schema {schema.get('title')}: {json_path(pointer) or 'the schema'}: {message}"
                     for pointer, message in validator.ask(
                         {"op": "check_schema", "schema": wire_value(strict_form(schema))[0]})]
    if failures:
        # The examples cannot be judged by schemas that are not schemas.
        return report_document_failures(failures)
    names = [m["name"] for m in document["methods"]]
    if len(names) != len(set(names)):
        failures.append("a method name comes twice")
    locked = rust_locked_version()
    if locked != document["info"]["version"]:
        failures.append(f"{os.path.relpath(RUST_LOCK, ROOT)} pins {RUST_CRATE} {locked}, not the document's version "
                        f"{document['info']['version']}: set its version there too")
    failures += generator_problems(document)
    for method in document["methods"]:
        for pairing in method.get("examples", []):
            where = f"{method['name']}, example \"{pairing['name']}\""
            params = {p["name"]: p["value"] for p in pairing["params"]}
            for problem in protocol.problems(protocol.params_schema(method, "x-sent-by" in method), params):
                failures.append(f"{where}: params: {problem}")
            if "result" in pairing:
                for problem in protocol.problems(method["result"]["schema"], pairing["result"]["value"]):
                    failures.append(f"{where}: result: {problem}")
        # An error may well answer params that the document refuses, so those go unchecked.
        for pairing in method.get("x-error-examples", []):
            problem = protocol.error_problem(protocol.errors_of(method), pairing["error"])
            if problem:
                failures.append(f"{method['name']}, error example \"{pairing['name']}\": {problem}")
    if failures:
        return report_document_failures(failures)
    with open(os.path.join(meta_dir, "node_modules", "@open-rpc", "meta-schema", "package.json")) as f:
        meta_version = json.load(f)["version"]
    print(f"protocol.py: the document (OpenRPC {document['openrpc']}, {len(names)} methods, "
          f"{sum(len(m.get('examples', [])) + len(m.get('x-error-examples', [])) for m in document['methods'])} "
          f"examples) passes the meta-schema of @open-rpc/meta-schema {meta_version}, and its examples its own "
          f"schemas; every schema of params and results has a title and a form that generators type")
    return 0


def report_document_failures(failures):
    for failure in failures:
        print(f"protocol.py: {DOCUMENT}: {failure}", file=sys.stderr)
    return 1


def type_name(text):
    """The name a code generator makes of a title or a method name: its words run together, each
    with a capital (fs.list is FsList)."""
    return "".join(word[:1].upper() + word[1:] for word in re.split(r"[^A-Za-z0-9]+", text))


def generator_problems(document):
    """Where the schemas of params and results leave code generators to guess: a schema without a
    title (it would get a name with a hash), a title that comes twice or names a method too, and
    the forms that generators mistype (a tuple, a const without its type, allOf). A stricter rule
    goes in x-strict, which generators pass by and this does not look into."""
    problems, titles = [], {}
    components = document["components"]["schemas"]
    seen = set()

    def walk(schema, where):
        if "$ref" in schema:
            name = schema["$ref"].rsplit("/", 1)[1]
            if name not in seen:
                seen.add(name)
                if components[name].get("title") != name:
                    problems.append(f"schema {name}: its title is not its name")
                walk(components[name], f"schema {name}")
            return
        if "title" in schema:
            titles.setdefault(type_name(schema["title"]), []).append(where)
        else:
            problems.append(f"{where}: no title")
        if isinstance(schema.get("items"), list):
            problems.append(f"{where}: a tuple (items as a list); put it in x-strict")
        if "const" in schema and "type" not in schema:
            problems.append(f"{where}: a const without its type")
        if "allOf" in schema:
            problems.append(f"{where}: allOf")
        for name, sub in schema.get("properties", {}).items():
            walk(sub, f"{where}, member {name}")
        if isinstance(schema.get("items"), dict):
            walk(schema["items"], f"{where}, items")
        for keyword in ("anyOf", "oneOf"):
            for i, sub in enumerate(schema.get(keyword, [])):
                walk(sub, f"{where}, {keyword} {i}")

    for method in document["methods"]:
        for param in method["params"]:
            walk(param["schema"], f"{method['name']}, param {param['name']}")
        if "result" in method:
            walk(method["result"]["schema"], f"{method['name']}, result")
    # The error object, which the clients type too.
    walk({"$ref": "#/components/schemas/RpcError"}, "the error object")
    # Generators name each method's type after the method, and Go's interface of them all after
    # the document's title.
    for name in [m["name"] for m in document["methods"]] + [document["info"]["title"]]:
        if type_name(name) in titles:
            titles[type_name(name)].append(f"the type of {name}")
    for name, places in titles.items():
        if len(places) > 1:
            problems.append(f"{' and '.join(places)}: the same type name {name}")
    return problems


# --- transcripts ------------------------------------------------------------------------------


class Sent:
    """One line sent to the helper, as the helper would take it."""

    def __init__(self, number, raw):
        self.number = number
        self.request = None  # (id, method, params) of a well-formed request
        self.refused = False  # a JSON object whose id could be read but whose envelope is wrong
        self.id = None
        self.has_id = False
        if len(raw) + 1 > MAX_LINE_BYTES:
            return
        try:
            text = raw.decode("utf-8").strip(WHITE_SPACE)
            value = loads(text)
        except (UnicodeDecodeError, NotJson):
            return
        # A line with no more brackets than the limit cannot nest deeper; only others are measured.
        deep = text.count("{") + text.count("[") > MAX_DEPTH and depth(value) > MAX_DEPTH
        if not isinstance(value, dict) or deep or "id" not in value:
            return
        ident = value["id"]
        if not (ident is None or is_number(ident) or isinstance(ident, str)):
            return
        self.has_id, self.id = True, ident
        params = value.get("params")
        if (value.get("jsonrpc") != "2.0" or not isinstance(value.get("method"), str)
                or not (params is None or isinstance(params, (dict, list)))):
            self.refused = True
            return
        self.request = (ident, value["method"], params)


def id_key(ident):
    """An id as the helper echoes it: an integer beyond 64 bits, or one with a fraction or an
    exponent, comes back as a double (1e2 as 100.0)."""
    if isinstance(ident, str):
        return ("string", ident)
    if isinstance(ident, decimal.Decimal) or (is_integer(ident) and not -2**63 <= ident < 2**64):
        return ("number", float(ident))
    return ("number", ident) if ident is not None else ("null",)


class TranscriptChecker:
    def __init__(self, protocol, keep=False):
        self.protocol = protocol
        self.failures = []
        self.lines = 0
        self.answers = 0
        self.ticks = 0
        # With keep, each result and each notification's params, as (method, value, file:line);
        # each error object, as (error, file:line); and every line received
        # that passed, as (method name or None, file:line, the line's bytes).
        self.kept = [] if keep else None
        self.kept_errors = [] if keep else None
        self.kept_lines = [] if keep else None
        self.where = None
        # The method of the document that the line being checked answers, if any.
        self.answered = None

    def fail(self, path, number, line, message):
        excerpt = line[:240].decode("utf-8", "replace") + ("..." if len(line) > 240 else "")
        self.failures.append(f"{path}:{number}: {message}\n    {excerpt}")

    def check_file(self, path):
        with open(path, "rb") as f:
            records = f.read().split(b"\n")
        if records and records[-1] == b"":
            records.pop()
        waiting = {}  # id key -> lines sent with that id, oldest first
        received = []
        for number, record in enumerate(records, 1):
            direction, line = record[:2], record[2:]
            if direction == b"> ":
                sent = Sent(number, line)
                # A refused envelope with id null is answered as a line without an id.
                if sent.has_id and not (sent.refused and sent.id is None):
                    waiting.setdefault(id_key(sent.id), []).append(sent)
            elif direction == b"< ":
                received.append((number, line))
            else:
                self.fail(path, number, record, "not a transcript record")
        # Each direction keeps its order; a writer and a reader thread may interleave records.
        self.lines += len(records)
        for number, line in received:
            self.where = f"{path}:{number}"
            self.answered = None
            problem = self.check_received(line, waiting)
            if problem:
                self.fail(path, number, line, problem)
            elif self.kept_lines is not None:
                self.kept_lines.append((self.answered, self.where, line))

    def check_received(self, line, waiting):
        try:
            message = loads(line.decode("utf-8"), check_order=True)
        except (UnicodeDecodeError, NotJson) as e:
            return f"not a JSON text as the helper writes them: {e}"
        if not isinstance(message, dict):
            return "not a JSON object"
        if "method" in message:
            return self.check_notification(message)
        self.answers += 1
        if message.get("jsonrpc") != "2.0":
            return 'no "jsonrpc":"2.0"'
        if set(message) == {"id", "jsonrpc", "result"}:
            error = None
        elif set(message) == {"error", "id", "jsonrpc"}:
            error = message["error"]
            if (not isinstance(error, dict) or not set(error) <= {"code", "data", "message"}
                    or not is_integer(error.get("code")) or not isinstance(error.get("message"), str)):
                return "not a JSON-RPC error object"
            problems = self.protocol.problems(self.protocol.error_schema, error)
            if problems:
                return "the error does not match RpcError: " + "; ".join(problems)
            if self.kept_errors is not None:
                self.kept_errors.append((error, self.where))
        else:
            return "neither a result nor an error answer: members " + ", ".join(message)
        queue = waiting.get(id_key(message["id"]), [])
        if message["id"] is None and error is not None:
            # Either the answer to a request sent with id null, or the error of a line whose id
            # could not be read (or of a notification whose envelope was wrong).
            if self.protocol.error_problem(self.protocol.envelope_errors, error) is None:
                if queue and queue[0].refused:
                    queue.pop(0)
                return None
            if not queue or queue[0].request is None:
                return "error of no request: no error of the document has this code, message and data"
        if not queue:
            return "answers no request that was sent"
        sent = queue.pop(0)
        if sent.refused:
            problem = self.protocol.error_problem(self.protocol.any_request_errors, error or {})
            return problem and f"answer to a request with a wrong envelope: {problem}"
        method = self.protocol.methods.get(sent.request[1])
        if method is not None and "x-sent-by" not in method:
            self.answered = method["name"]
        return self.check_answer(sent.request, message.get("result"), error)

    def check_answer(self, request, result, error):
        _, name, params = request
        method = self.protocol.methods.get(name)
        protocol = self.protocol
        if method is None or "x-sent-by" in method:
            if error is None:
                return f"a result for {name}, which is no method of the document"
            if isinstance(params, list):
                expected = "params must be an object; positional params are not supported"
            else:
                expected = "unknown method: " + name
            if error.get("code") == -32000 and error.get("message") == "out of memory while answering " + name:
                return None
            return None if error.get("message") == expected and "data" not in error else \
                f"{name} is no method of the document, and the answer is not {expected!r}"
        params_problems = None if isinstance(params, list) else \
            protocol.problems(protocol.params_schema(method), {} if params is None else params)
        if error is None:
            if params_problems is None:
                return f"a result for {name} with positional params"
            if params_problems:
                return f"{name} answered params the document refuses: " + "; ".join(params_problems)
            if self.kept is not None:
                self.kept.append((method, result, self.where))
            problems = protocol.problems(method["result"]["schema"], result)
            return problems and f"{name} result does not match the document: " + "; ".join(problems)
        if error.get("code") == -32601:
            return f"{name} is a method of the document, yet the helper does not know it"
        problem = protocol.error_problem(protocol.errors_of(method) + protocol.any_request_errors, error)
        if problem:
            return f"{name} error: {problem}"
        if error.get("code") == -32602 and params_problems == []:
            return f"{name} refused params that the document allows"
        return None

    def check_notification(self, message):
        if set(message) != {"jsonrpc", "method", "params"} or message["jsonrpc"] != "2.0":
            return "not a notification as the helper writes them"
        method = self.protocol.methods.get(message["method"])
        if method is None or method.get("x-sent-by") != "helper":
            return f"the helper sends no notification {message['method']}"
        self.ticks += 1
        self.answered = method["name"]
        if self.kept is not None:
            self.kept.append((method, message["params"], self.where))
        problems = self.protocol.problems(self.protocol.params_schema(method, exact=True), message["params"])
        return problems and f"{message['method']} params do not match the document: " + "; ".join(problems)


def check_transcripts(protocol, directories):
    checker = TranscriptChecker(protocol)
    files = 0
    for directory in directories:
        for name in sorted(os.listdir(directory)):
            checker.check_file(os.path.join(directory, name))
            files += 1
    if files == 0 or checker.answers == 0:
        print(f"protocol.py: no answers in the transcripts of {' '.join(directories)}: the tests kept none",
              file=sys.stderr)
        return 1
    for failure in checker.failures[:50]:
        print(f"protocol.py: {failure}", file=sys.stderr)
    print(f"protocol.py: {checker.lines} lines of {files} transcripts: {checker.answers} answers and "
          f"{checker.ticks} notifications checked against the document, {len(checker.failures)} failed")
    return 1 if checker.failures else 0


# --- typescript -------------------------------------------------------------------------------


def write_typescript(protocol, out, directories):
    """A TypeScript file that gives each example result and each result and notification of the
    transcripts the type a client generated from the document has for it (the awaited result of
    the method's type; for a notification, an object of its params' types), and each error object
    of the document's examples and the transcripts the type RpcError, as an object literal, so
    that the compiler refuses a value of the wrong type and a member the type lacks; and error
    objects wrong in one way each, marked as errors the compiler must find. Equal values are
    written once. The generated types are imported from index.ts and errors.ts beside it."""
    checker = TranscriptChecker(protocol, keep=True)
    for directory in directories:
        for name in sorted(os.listdir(directory)):
            checker.check_file(os.path.join(directory, name))
    values = []
    for method in protocol.document["methods"]:
        for pairing in method.get("examples", []):
            value = {p["name"]: p["value"] for p in pairing["params"]} if "x-sent-by" in method \
                else pairing["result"]["value"]
            values.append((method, value, f"{method['name']} example \"{pairing['name']}\""))
    for method in protocol.document["methods"]:
        for pairing in method.get("x-error-examples", []):
            checker.kept_errors.append((pairing["error"], f"{method['name']} error example \"{pairing['name']}\""))
    written = set()
    lines = [
        "// Made by tools/protocol.py typescript; each value's origin is on the line above it.",
        'import type * as Client from "./index";',
        'import type * as Errors from "./errors";',
        "",
        "type Result<Method extends (...args: never[]) => unknown> = Awaited<ReturnType<Method>>;",
    ]
    for method in protocol.document["methods"]:
        if "x-sent-by" in method:
            members = [f"{p['name']}{'' if p.get('required') else '?'}: Parameters<Client.{type_name(method['name'])}>[{i}];"
                       for i, p in enumerate(protocol.deref(p) for p in method["params"])]
            lines.append(f"type {type_name(method['name'])}Params = {{ {' '.join(members)} }};")
    for method, value, where in values + checker.kept:
        # ASCII with escapes: JSON's string escapes are TypeScript's too.
        text = json.dumps(plain(value), separators=(",", ":"))
        if (method["name"], text) in written:
            continue
        written.add((method["name"], text))
        kind = f"{type_name(method['name'])}Params" if "x-sent-by" in method \
            else f"Result<Client.{type_name(method['name'])}>"
        lines += ["", f"// {where}", f"export const value{len(written)}: {kind} = {text};"]
    for error, where in checker.kept_errors:
        text = json.dumps(plain(error), separators=(",", ":"))
        if ("error", text) in written:
            continue
        written.add(("error", text))
        lines += ["", f"// {where}", f"export const value{len(written)}: Errors.RpcError = {text};"]
    for number, (what, text) in enumerate(WRONG_ERRORS, 1):
        lines += ["", f"// wrong on purpose: {what}", "// @ts-expect-error",
                  f"export const wrong{number}: Errors.RpcError = {text};"]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"protocol.py: {out}: {len(written)} different values, of {len(values)} examples, "
          f"{len(checker.kept)} results and notifications and {len(checker.kept_errors)} error objects in the "
          f"transcripts and the document; {len(WRONG_ERRORS)} error objects wrong on purpose")
    return 0


# Error objects that the generated RpcError must refuse, each wrong in one way.
WRONG_ERRORS = [
    ("a member the type lacks", '{"code":-32601,"message":"unknown method: x","retry":true}'),
    ("a code as a string", '{"code":"-32601","message":"unknown method: x"}'),
    ("no message", '{"code":-32601}'),
    ("data with a member the type lacks",
     '{"code":-32000,"data":{"errno":2,"fd":3,"op":"read","path":"/h/f"},"message":"read /h/f: x (os error 2)"}'),
    ("an errno as a string", '{"code":-32000,"data":{"errno":"2","op":"read","path":"/h/f"},"message":"read /h/f: x"}'),
    ("data without its path", '{"code":-32000,"data":{"errno":2,"op":"read"},"message":"read /h/f: x (os error 2)"}'),
]


def write_lines(protocol, out, directories):
    """OUT: every answer and notification of the transcripts in DIR that the document passes, one a
    line as the method it answers (`-` for none of the document's), a tab, where it was, a tab,
    and the line as the helper sent it; for programs in other languages that read them into a
    client's types (tools/clients/rust/transcripts.rs)."""
    checker = TranscriptChecker(protocol, keep=True)
    for directory in directories:
        for name in sorted(os.listdir(directory)):
            checker.check_file(os.path.join(directory, name))
    with open(out, "wb") as f:
        for method, where, line in checker.kept_lines:
            f.write(f"{method or '-'}\t{where}\t".encode() + line + b"\n")
    print(f"protocol.py: {out}: {len(checker.kept_lines)} lines of the transcripts, {checker.answers} answers and "
          f"{checker.ticks} notifications, {len(checker.failures)} left out for not matching the document")
    return 0


# --- rust -------------------------------------------------------------------------------------

# The Rust client is made here rather than by a generator from npm: quicktype, the one that types
# this document best, writes every count as i64 (so 18446744073709551615 is refused), a `const`
# as an enum of one value (so a client would refuse the next version's `hello`), a required
# member that may be null as one that may be left out, no switch to refuse unknown members, and
# neither params, methods nor the envelope; mending that is a rewrite keyed on the document, member
# by member, which is what this is.

RUST_CRATE = "ivra-helper-client"
# The lock file of the Rust client's check, which names the crate's version, the document's.
RUST_LOCK = os.path.join(ROOT, "tools", "clients", "rust", "Cargo.lock")
RUST_KEYWORDS = {
    "as", "async", "await", "box", "break", "const", "continue", "crate", "dyn", "else", "enum", "extern",
    "false", "fn", "for", "if", "impl", "in", "let", "loop", "match", "mod", "move", "mut", "pub", "ref",
    "return", "self", "static", "struct", "super", "trait", "true", "try", "type", "unsafe", "use", "where",
    "while", "abstract", "become", "do", "final", "macro", "override", "priv", "typeof", "unsized",
    "virtual", "yield"}
I64_MIN, I64_MAX, U64_MAX = -2 ** 63, 2 ** 63 - 1, 2 ** 64 - 1


class RustError(ValueError):
    pass


def rust_variant(value):
    """An enum value as a variant name: its words capitalised and run together, digits apart
    kept apart by an underscore (x86_64 is X86_64, as rustc's lint allows)."""
    words = [w for w in re.split(r"[^A-Za-z0-9]+", value) if w]
    name = ""
    for word in words:
        if name and name[-1].isdigit() and word[0].isdigit():
            name += "_"
        name += word[:1].upper() + word[1:]
    if not name or name[0].isdigit():
        name = "V" + name
    return name


def doc_comment(text, indent=""):
    """A description as `///` lines of at most 100 columns."""
    if not text:
        return []
    lines = []
    for paragraph in text.split("\n\n"):
        if lines:
            lines.append(f"{indent}///")
        line = ""
        for word in paragraph.split():
            if line and len(indent) + 4 + len(line) + 1 + len(word) > 100:
                lines.append(f"{indent}/// {line}")
                line = word
            else:
                line = f"{line} {word}" if line else word
        if line:
            lines.append(f"{indent}/// {line}")
    return lines


def rust_string(text):
    return json.dumps(text)


def schema_types(schema):
    kind = schema.get("type")
    if kind is None:
        return []
    return [kind] if isinstance(kind, str) else list(kind)


class RustEmitter:
    """The types of the document as Rust: a struct per object, an enum per enumerated string, an
    alias per other named schema; integers that are never negative are u64, others i64."""

    def __init__(self, protocol):
        self.protocol = protocol
        self.document = protocol.document
        self.items = {}  # item name -> its lines; None while it is being made
        self.keys = {}  # item name -> what it was made of

    def claim(self, name, key, where):
        """False when the item is made or being made already; the same name for another schema
        fails."""
        if name in self.items:
            if self.keys[name] != key:
                raise RustError(f"{where}: the Rust name {name} is taken")
            return False
        self.items[name], self.keys[name] = None, key
        return True

    def type_of(self, schema, where):
        """The Rust type of a schema's values other than null, and whether null is one of them."""
        if "$ref" in schema:
            name = schema["$ref"].rsplit("/", 1)[1]
            target = self.protocol.deref(schema)
            self.component(name, target)
            return name, "null" in schema_types(target)
        types = schema_types(schema)
        nullable = "null" in types
        rest = [t for t in types if t != "null"]
        if len(rest) != 1:
            raise RustError(f"{where}: no Rust type for the type {compact(types)}")
        return self.inline_type(rest[0], schema, where), nullable

    def inline_type(self, kind, schema, where):
        if kind == "string" and "enum" in schema:
            return self.enum(schema["title"], schema)
        if kind == "object":
            return self.struct(schema["title"], schema, where)
        if kind == "array":
            items = schema.get("items")
            if not isinstance(items, dict):
                raise RustError(f"{where}: an array without one schema for its items")
            item, nullable = self.type_of(items, where + ", items")
            return f"Vec<Option<{item}>>" if nullable else f"Vec<{item}>"
        if kind == "integer":
            low, high = schema.get("minimum"), schema.get("maximum")
            if is_integer(low) and low >= 0 and (high is None or high <= U64_MAX):
                return "u64"
            if (low is None or low >= I64_MIN) and (high is None or high <= I64_MAX):
                return "i64"
            raise RustError(f"{where}: integers from {low} to {high} fit neither i64 nor u64")
        if kind in ("string", "boolean", "number"):
            # A const is a string or a bool like the others: a client must take the next
            # version's value too (the version of `hello`, say).
            return {"string": "String", "boolean": "bool", "number": "f64"}[kind]
        raise RustError(f"{where}: no Rust type for the type {kind}")

    def component(self, name, schema):
        types = [t for t in schema_types(schema) if t != "null"]
        if types == ["object"]:
            self.struct(name, schema, f"schema {name}")
        elif types == ["string"] and "enum" in schema:
            self.enum(name, schema)
        elif self.claim(name, id(schema), f"schema {name}"):
            rust, _ = self.type_of(schema, f"schema {name}")
            self.items[name] = doc_comment(schema.get("description")) + [f"pub type {name} = {rust};"]

    def enum(self, name, schema):
        if not self.claim(name, id(schema), f"schema {name}"):
            return name
        lines = doc_comment(schema.get("description")) + [
            "#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash, Serialize, Deserialize)]", f"pub enum {name} {{"]
        for value in schema["enum"]:
            lines += [f"    #[serde(rename = {rust_string(value)})]", f"    {rust_variant(value)},"]
        self.items[name] = lines + ["}"]
        return name

    def struct(self, name, schema, where, members=None, key=None):
        """A struct of an object's members, or of the given (name, schema, required, description)."""
        if not self.claim(name, id(schema) if key is None else key, where):
            return name
        if members is None:
            required = schema.get("required", [])
            members = [(member, sub, member in required, sub.get("description") or
                        self.protocol.deref(sub).get("description"))
                       for member, sub in schema.get("properties", {}).items()]
        fields = []
        for member, sub, required, description in members:
            rust, nullable = self.type_of(sub, f"{where}, member {member}")
            fields += [""] if fields else []
            fields += doc_comment(description, "    ") + self.field(member, rust, nullable, required)
        self.items[name] = doc_comment(schema.get("description")) + [
            "#[derive(Debug, Clone, PartialEq, Serialize, Deserialize)]",
            '#[cfg_attr(feature = "strict", serde(deny_unknown_fields))]'] + (
            [f"pub struct {name} {{"] + fields + ["}"] if fields else [f"pub struct {name} {{}}"])
        return name

    @staticmethod
    def field(member, rust, nullable, required):
        ident = member
        attributes = []
        if not re.fullmatch(r"[a-z_][a-z0-9_]*", member) or member in RUST_KEYWORDS:
            ident = re.sub(r"[^A-Za-z0-9_]", "_", member).lower().lstrip("0123456789") + "_"
            attributes.append(f"rename = {rust_string(member)}")
        if nullable or not required:
            rust = f"Option<{rust}>"
        if not required:
            # Left out when absent, never written as null.
            attributes += ["default", 'skip_serializing_if = "Option::is_none"']
        elif nullable:
            # Required although it may be null: serde would take a missing Option as None.
            attributes.append('deserialize_with = "Option::deserialize"')
        lines = [f"    #[serde({', '.join(attributes)})]"] if attributes else []
        return lines + [f"    pub {ident}: {rust},"]

    def method(self, method):
        """A method's params struct, and its marker type with the trait that ties the params to
        the result (or, for a notification the helper sends, to nothing)."""
        name = type_name(method["name"])
        params = [self.protocol.deref(p) for p in method["params"]]
        params_type = self.struct(f"{name}Params", {"description": f"The params of `{method['name']}`."},
                                  f"{method['name']}, params",
                                  [(p["name"], p["schema"], bool(p.get("required")), p.get("description"))
                                   for p in params], key=id(method))
        lines = doc_comment(f"`{method['name']}`: {method['summary']}") + [f"pub enum {name} {{}}", ""]
        if method.get("x-sent-by") == "helper":
            lines += [f"impl HelperNotification for {name} {{",
                      f"    const NAME: &'static str = {rust_string(method['name'])};",
                      f"    type Params = {params_type};", "}"]
        else:
            result, nullable = self.type_of(method["result"]["schema"], f"{method['name']}, result")
            lines += [f"impl Method for {name} {{",
                      f"    const NAME: &'static str = {rust_string(method['name'])};",
                      f"    type Params = {params_type};",
                      f"    type Result = {f'Option<{result}>' if nullable else result};", "}"]
        if self.claim(name, id(method), method["name"]):
            self.items[name] = lines

    def emit(self):
        for name, schema in self.document["components"]["schemas"].items():
            self.component(name, schema)
        for method in self.document["methods"]:
            self.method(method)
        for name in ("RpcError",):
            if name not in self.items:
                raise RustError(f"the document has no schema {name}, which the envelope names")
        version = self.document["info"]["version"]
        out = [f"// Made by tools/protocol.py rust from packages/remote-helper/protocol/openrpc.json "
               f"(version {version}); edit those, not this file.",
               "",
               f"//! The types of the `{self.document['info']['title']}` protocol, version {version}: the params "
               "and result",
               "//! of each method, the notification the helper sends, the error object and the envelope of",
               "//! each line. Built with the feature `strict`, every object refuses members it does not know;",
               "//! without it they are ignored, so that a later helper may add a result member.",
               "",
               "#![forbid(unsafe_code)]",
               "",
               "use serde::de::{DeserializeOwned, Deserializer, Error as _};",
               "use serde::{Deserialize, Serialize};",
               "",
               "/// The version of the protocol document these types were made from, the helper's version.",
               f"pub const PROTOCOL_VERSION: &str = {rust_string(version)};",
               ""] + RUST_ENVELOPE
        for lines in self.items.values():
            out += [""] + lines
        return "\n".join(out) + "\n"


RUST_ENVELOPE = r'''/// A method: the request's `method` and the types of its params and of its result.
pub trait Method {
    const NAME: &'static str;
    type Params: Serialize + DeserializeOwned;
    type Result: Serialize + DeserializeOwned;
}

/// A notification that the helper sends: its `method` and the type of its params.
pub trait HelperNotification {
    const NAME: &'static str;
    type Params: Serialize + DeserializeOwned;
}

/// The `jsonrpc` member of every line, always "2.0".
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash, Serialize, Deserialize)]
pub enum JsonRpc {
    #[serde(rename = "2.0")]
    V2,
}

/// A request's `id`. A string comes back as it was sent; a number as the helper reads it: an
/// integer of 64 bits as written, any other number as a double (`1.5e3` as `1500.0`).
#[derive(Debug, Clone, PartialEq, Serialize, Deserialize)]
#[serde(untagged)]
pub enum Id {
    Number(serde_json::Number),
    String(String),
}

impl From<u64> for Id {
    fn from(number: u64) -> Self {
        Id::Number(number.into())
    }
}

impl From<&str> for Id {
    fn from(text: &str) -> Self {
        Id::String(text.to_owned())
    }
}

/// A request line: `Request::new::<FsList>(1.into(), params)`.
#[derive(Debug, Clone, PartialEq, Serialize, Deserialize)]
#[cfg_attr(feature = "strict", serde(deny_unknown_fields))]
pub struct Request<P> {
    pub jsonrpc: JsonRpc,
    pub id: Id,
    pub method: String,
    pub params: P,
}

impl<P> Request<P> {
    pub fn new<M: Method<Params = P>>(id: Id, params: P) -> Self {
        Request { jsonrpc: JsonRpc::V2, id, method: M::NAME.to_owned(), params }
    }
}

/// What a line from the helper is, read before its type is known: a notification has a
/// `method`, an answer has none. Members it does not name are passed by, strict or not.
#[derive(Debug, Clone, PartialEq, Deserialize)]
pub struct Incoming {
    #[serde(default)]
    pub method: Option<String>,
    #[serde(default)]
    pub id: Option<Id>,
}

/// An answer line: to the request with `id` (None when the helper could not read the request's
/// id), its result or its error; `Answer<<FsList as Method>::Result>`, say.
#[derive(Debug, Clone, PartialEq)]
pub struct Answer<R> {
    pub id: Option<Id>,
    pub outcome: Result<R, RpcError>,
}

#[derive(Deserialize)]
#[cfg_attr(feature = "strict", serde(deny_unknown_fields))]
struct AnswerLine<R> {
    #[serde(deserialize_with = "Option::deserialize")]
    id: Option<Id>,
    #[serde(rename = "jsonrpc")]
    _jsonrpc: JsonRpc,
    result: Option<R>,
    error: Option<RpcError>,
}

impl<'de, R: Deserialize<'de>> Deserialize<'de> for Answer<R> {
    fn deserialize<D: Deserializer<'de>>(deserializer: D) -> Result<Self, D::Error> {
        let line = AnswerLine::<R>::deserialize(deserializer)?;
        let outcome = match (line.result, line.error) {
            (Some(result), None) => Ok(result),
            (None, Some(error)) => Err(error),
            (Some(_), Some(_)) => return Err(D::Error::custom("an answer with both a result and an error")),
            (None, None) => return Err(D::Error::custom("an answer with neither a result nor an error")),
        };
        Ok(Answer { id: line.id, outcome })
    }
}

/// A notification line from the helper: `Notification<<StatsTick as HelperNotification>::Params>`.
#[derive(Debug, Clone, PartialEq, Serialize, Deserialize)]
#[cfg_attr(feature = "strict", serde(deny_unknown_fields))]
pub struct Notification<P> {
    pub jsonrpc: JsonRpc,
    pub method: String,
    pub params: P,
}'''.split("\n")


def rust_manifest(document):
    return "\n".join([
        "# Made by tools/protocol.py rust from packages/remote-helper/protocol/openrpc.json; edit those, not this file.",
        "[package]",
        f"name = {rust_string(RUST_CRATE)}",
        f"version = {rust_string(document['info']['version'])}",
        'edition = "2021"',
        'rust-version = "1.63"',
        f"description = {rust_string('Types of the ' + document['info']['title'] + ' protocol, made from its OpenRPC document')}",
        "publish = false",
        "",
        "[features]",
        "# Every object refuses members it does not know, as the tests want; a terminal leaves it off,",
        "# so that a later helper may add a result member.",
        "strict = []",
        "",
        "[dependencies]",
        'serde = { version = "1.0.100", features = ["derive"] }',
        'serde_json = "1.0.40"',
    ]) + "\n"


def rust_locked_version():
    with open(RUST_LOCK, encoding="utf-8") as f:
        match = re.search(r'\nname = "' + re.escape(RUST_CRATE) + r'"\nversion = "([^"]+)"', f.read())
    return match.group(1) if match else None


def write_rust(protocol, out):
    """The crate of the Rust client in OUT: Cargo.toml and src/lib.rs."""
    try:
        library = RustEmitter(protocol).emit()
    except RustError as e:
        print(f"protocol.py: no Rust client of the document: {e}", file=sys.stderr)
        return 1
    os.makedirs(os.path.join(out, "src"), exist_ok=True)
    with open(os.path.join(out, "Cargo.toml"), "w", encoding="utf-8") as f:
        f.write(rust_manifest(protocol.document))
    with open(os.path.join(out, "src", "lib.rs"), "w", encoding="utf-8") as f:
        f.write(library)
    print(f"protocol.py: the Rust client of the document, {RUST_CRATE} {protocol.document['info']['version']}, "
          f"is in {out}")
    return 0


# --- compat -----------------------------------------------------------------------------------

RELEASES = os.path.join(ROOT, "packages", "remote-helper", "protocol", "releases")

# The rules a change of the document is held to, against the document of the last release: each
# breaking one fails the check unless the version moved to a new major (while 0.x, a new minor).
# Params are what a client sends and the helper reads, so they may only take more; results (and
# the params of a notification the helper sends) are what a client reads, so they may only hold
# less, less a member, since clients ignore members they do not know. (rule, breaking, meaning)
COMPAT_RULES = [
    ("method-removed", True, "a method is gone"),
    ("param-removed", True, "a param is gone: the helper would ignore what an older client sends"),
    ("param-added-required", True, "a new param is required, so an older client's requests are refused"),
    ("param-made-required", True, "a param that could be left out is required"),
    ("result-member-removed", True, "a member of a result, or of a notification's params, is gone"),
    ("result-member-made-optional", True, "a member that a result always had may be missing"),
    ("member-renamed", True, "a member or param has another name (one is gone and one of the same schema came)"),
    ("enum-value-removed", True, "a value of an enumeration is gone"),
    ("enum-value-added-to-result", True, "a result may hold a value of an enumeration that it never held"),
    ("null-lost", True, "a param no longer takes null"),
    ("null-added-to-result", True, "a result may be null where it never was"),
    ("type-narrowed", True, "a param no longer takes a type that it took (`number` to `integer`, say)"),
    ("type-widened", True, "a result may be of a type that it never was (`integer` to `number`, say)"),
    ("range-tightened", True, "a bound of a param is tighter (minimum, maximum, length, items, uniqueness)"),
    ("range-widened", True, "a bound of a result is looser"),
    ("pattern-tightened", True, "a param has a pattern that it lacked, or another one"),
    ("pattern-loosened", True, "a result lost its pattern, or has another one"),
    ("const-changed", True, "a `const` has another value, or came to a param, or left a result"),
    ("object-closed", True, "an object that took other members no longer does (`additionalProperties: false`)"),
    ("object-opened", True, "an object that had only its members may have others"),
    ("default-changed", True, "a param's default changed, so the same request means something else"),
    ("schema-changed", True, "a part the check cannot compare changed: anyOf, oneOf, allOf, if, then, else, "
                             "not, a tuple, an `x-strict` rule (unless it came to a result or left a param)"),
    ("method-added", False, "a new method"),
    ("param-added-optional", False, "a new param that may be left out"),
    ("result-member-added", False, "a new member of a result or of a notification's params"),
    ("enum-value-added-to-param", False, "a param takes a value of an enumeration that it did not take"),
    ("param-widened", False, "a param takes more: a type, null, a wider range, no pattern"),
    ("result-narrowed", False, "a result holds less: fewer types, a tighter range, a pattern, a member always there"),
    ("words-changed", False, "titles, descriptions, summaries, examples and the like"),
]
BREAKING = {rule: breaking for rule, breaking, _ in COMPAT_RULES}
# The keywords of a schema that are words for people, and generators' names.
WORDS = {"title", "description", "examples", "$comment"}
# The keywords whose values are objects of schemas by name, every name a part of the schema.
NAMED_SCHEMAS = ("properties", "patternProperties", "definitions", "dependencies")
LOWER_BOUNDS = ("minimum", "exclusiveMinimum", "minLength", "minItems", "minProperties")
UPPER_BOUNDS = ("maximum", "exclusiveMaximum", "maxLength", "maxItems", "maxProperties")
UNCOMPARED = ("anyOf", "oneOf", "allOf", "if", "then", "else", "not", "additionalItems", "contains",
              "patternProperties", "dependencies", "propertyNames", "format", "multipleOf")


def document_deref(document, node):
    while isinstance(node, dict) and "$ref" in node:
        target = document
        for key in node["$ref"].lstrip("#/").split("/"):
            target = target[key.replace("~1", "/").replace("~0", "~")]
        node = target
    return node


def canonical(document, schema, depth=0):
    """A schema with its references resolved and its words left out, as compact JSON: two
    schemas that say the same of values compare equal."""
    def walk(node, depth):
        if depth > 50:
            return "..."
        node = document_deref(document, node)
        if isinstance(node, dict):
            return {k: ({name: walk(s, depth + 1) for name, s in sorted(v.items())}
                        if k in NAMED_SCHEMAS and isinstance(v, dict) else walk(v, depth + 1))
                    for k, v in sorted(node.items()) if k not in WORDS}
        if isinstance(node, list):
            return [walk(v, depth + 1) for v in node]
        return node
    return compact(walk(schema, depth))


def type_set(schema):
    kind = schema.get("type")
    if kind is None:
        return None
    return {kind} if isinstance(kind, str) else set(kind)


def takes(types, kind):
    """Whether a schema of the types takes values of the type kind (None: of any type)."""
    return types is None or kind in types or (kind == "integer" and "number" in types)


class Compat:
    """The changes from one document to another, method by method, each with its rule."""

    def __init__(self, old, new):
        self.old, self.new = old, new
        self.findings = []  # (rule, method, where, detail)
        # The pairs of schemas being compared, against a schema that holds itself.
        self.comparing = set()

    def find(self, rule, method, where, detail):
        self.findings.append((rule, method, where, detail))

    def run(self):
        old_methods = {m["name"]: m for m in self.old["methods"]}
        new_methods = {m["name"]: m for m in self.new["methods"]}
        for name in old_methods:
            if name not in new_methods:
                self.find("method-removed", name, "", "")
        for name, method in new_methods.items():
            if name not in old_methods:
                self.find("method-added", name, "", "")
                continue
            before = len(self.findings)
            self.method(old_methods[name], method)
            if len(self.findings) == before and compact(old_methods[name]) != compact(method):
                self.find("words-changed", name, "", "")
        info = [{k: v for k, v in d["info"].items() if k != "version"} for d in (self.old, self.new)]
        if compact(info[0]) != compact(info[1]):
            self.find("words-changed", "the document", "info", "")
        old_error = self.old.get("components", {}).get("schemas", {}).get("RpcError")
        new_error = self.new.get("components", {}).get("schemas", {}).get("RpcError")
        if old_error is not None and new_error is not None:
            self.schema(old_error, new_error, "result", "the error object", "")
        return self.findings

    def method(self, old, new):
        name = new["name"]
        # The params of a notification the helper sends are read by the client, like a result.
        role = "result" if new.get("x-sent-by") == "helper" else "param"
        self.params(old, new, role)
        if ("result" in old) != ("result" in new):
            self.find("schema-changed", name, "result", "a result came or went")
        elif "result" in new:
            self.schema(old["result"]["schema"], new["result"]["schema"], "result", name, "result")

    def params(self, old, new, role):
        """The params as the members of an object: open for a request (the helper ignores
        members it does not know), closed for a notification."""
        def as_object(document, method):
            descriptors = [document_deref(document, p) for p in method["params"]]
            return {"type": "object", "properties": {p["name"]: p["schema"] for p in descriptors},
                    "required": [p["name"] for p in descriptors if p.get("required")],
                    "additionalProperties": role != "result"}
        self.schema(as_object(self.old, old), as_object(self.new, new), role, new["name"], "params")

    def schema(self, old, new, role, method, where):
        old, new = document_deref(self.old, old), document_deref(self.new, new)
        key = (id(old), id(new), role)
        if key in self.comparing:
            return
        self.comparing.add(key)
        try:
            self.compare(old, new, role, method, where)
        finally:
            self.comparing.discard(key)

    def compare(self, old, new, role, method, where):
        param = role == "param"
        self.types(old, new, param, method, where)
        self.values(old, new, param, method, where)
        self.bounds(old, new, param, method, where)
        if param and compact(old.get("default")) != compact(new.get("default")):
            self.find("default-changed", method, where,
                      f"{compact(old.get('default'))} to {compact(new.get('default'))}")
        if "properties" in old or "properties" in new:
            self.members(old, new, role, method, where)
        old_items, new_items = old.get("items"), new.get("items")
        if isinstance(old_items, dict) and isinstance(new_items, dict):
            self.schema(old_items, new_items, role, method, f"{where}[]")
        elif isinstance(old_items, list) or isinstance(new_items, list):
            if canonical(self.old, old_items) != canonical(self.new, new_items):
                self.find("schema-changed", method, where, "items")
        elif old_items is not None and new_items is None:
            self.find("param-widened" if param else "type-widened", method, where, "its items may be anything")
        elif old_items is None and new_items is not None:
            self.find("type-narrowed" if param else "result-narrowed", method, where, "its items have a schema")
        for keyword in UNCOMPARED:
            if canonical(self.old, old.get(keyword)) != canonical(self.new, new.get(keyword)):
                self.find("schema-changed", method, where, keyword)
        old_strict, new_strict = old.get("x-strict"), new.get("x-strict")
        if canonical(self.old, old_strict) != canonical(self.new, new_strict):
            if (param and new_strict is None) or (not param and old_strict is None):
                self.find("param-widened" if param else "result-narrowed", method, where, "x-strict")
            else:
                self.find("schema-changed", method, where, "x-strict")

    def types(self, old, new, param, method, where):
        old_types, new_types = type_set(old), type_set(new)
        if old_types == new_types:
            return
        # What the reader must take (the helper, of params; the client, of results) and what the
        # writer may now send.
        reader_had, writer_has = (new_types, old_types) if param else (old_types, new_types)
        for kind in sorted(writer_has or {"any"}):
            if kind == "any" and reader_had is not None:
                self.find("type-narrowed" if param else "type-widened", method, where, "any type to "
                          + " or ".join(sorted(reader_had)))
            elif kind != "any" and not takes(reader_had, kind):
                if kind == "null":
                    rule = "null-lost" if param else "null-added-to-result"
                    self.find(rule, method, where, "null")
                else:
                    detail = f"{kind} no longer taken" if param else f"{kind} may come"
                    if kind == "number" and "integer" in (reader_had or ()):
                        detail = "number to integer" if param else "integer to number"
                    self.find("type-narrowed" if param else "type-widened", method, where, detail)
        if any(not takes(writer_has, kind) for kind in (reader_had or {"any"}) if kind != "any") or \
                (reader_had is None and writer_has is not None):
            self.find("param-widened" if param else "result-narrowed", method, where,
                      f"type {compact(sorted(old_types or []))} to {compact(sorted(new_types or []))}")

    def values(self, old, new, param, method, where):
        missing = object()
        old_const, new_const = old.get("const", missing), new.get("const", missing)
        if old_const is not missing or new_const is not missing:
            if old_const is not missing and new_const is not missing:
                if compact(old_const) != compact(new_const):
                    self.find("const-changed", method, where, f"{compact(old_const)} to {compact(new_const)}")
            elif (new_const is not missing) == param:
                self.find("const-changed", method, where, "came" if param else "went")
            else:
                self.find("result-narrowed" if not param else "param-widened", method, where, "const")
        if "enum" not in old and "enum" not in new:
            return
        if "enum" in old and "enum" in new:
            old_values = [compact(v) for v in old["enum"]]
            new_values = [compact(v) for v in new["enum"]]
            for value in old_values:
                if value not in new_values:
                    self.find("enum-value-removed", method, where, value)
            for value in new_values:
                if value not in old_values:
                    self.find("enum-value-added-to-param" if param else "enum-value-added-to-result",
                              method, where, value)
        elif "enum" in new:
            self.find("type-narrowed" if param else "result-narrowed", method, where,
                      "one of " + ", ".join(compact(v) for v in new["enum"]))
        else:
            self.find("param-widened" if param else "type-widened", method, where, "no longer an enumeration")

    def bounds(self, old, new, param, method, where):
        for keyword in LOWER_BOUNDS + UPPER_BOUNDS:
            before, after = old.get(keyword), new.get(keyword)
            if before == after:
                continue
            lower = keyword in LOWER_BOUNDS
            if before is None or after is None:
                tighter = before is None
            else:
                tighter = after > before if lower else after < before
            detail = f"{keyword} {'none' if before is None else before} to {'none' if after is None else after}"
            if tighter:
                self.find("range-tightened" if param else "result-narrowed", method, where, detail)
            else:
                self.find("param-widened" if param else "range-widened", method, where, detail)
        if bool(old.get("uniqueItems")) != bool(new.get("uniqueItems")):
            tighter = bool(new.get("uniqueItems"))
            rule = ("range-tightened" if param else "result-narrowed") if tighter else \
                ("param-widened" if param else "range-widened")
            self.find(rule, method, where, "uniqueItems")
        before, after = old.get("pattern"), new.get("pattern")
        if before != after:
            if param:
                self.find("pattern-tightened" if after is not None else "param-widened", method, where,
                          f"pattern {after}" if after is not None else "no pattern")
            else:
                self.find("pattern-loosened" if before is not None else "result-narrowed", method, where,
                          f"pattern {before} to {after}" if before is not None else f"pattern {after}")

    def members(self, old, new, role, method, where):
        param = role == "param"
        old_closed = old.get("additionalProperties") is False
        new_closed = new.get("additionalProperties") is False
        if old_closed != new_closed:
            self.find("object-closed" if new_closed else "object-opened", method, where, "")
        old_members, new_members = old.get("properties", {}), new.get("properties", {})
        old_required, new_required = set(old.get("required", [])), set(new.get("required", []))
        gone = [m for m in old_members if m not in new_members]
        came = [m for m in new_members if m not in old_members]
        # The members of params or a result, then the members of their members: result disk.used.
        prefix = f"{where} " if where in ("params", "result") else f"{where}." if where else ""
        for member in list(gone):
            same = [m for m in came if canonical(self.new, new_members[m]) == canonical(self.old, old_members[member])]
            if same:
                self.find("member-renamed", method, f"{prefix}{member}", f"to {same[0]}")
                gone.remove(member)
                came.remove(same[0])
        for member in gone:
            self.find("param-removed" if param else "result-member-removed", method, f"{prefix}{member}", "")
        for member in came:
            if param:
                rule = "param-added-required" if member in new_required else "param-added-optional"
            else:
                rule = "result-member-added"
            self.find(rule, method, f"{prefix}{member}", "")
        for member in old_members:
            if member not in new_members:
                continue
            place = f"{prefix}{member}"
            was, now = member in old_required, member in new_required
            if param and now and not was:
                self.find("param-made-required", method, place, "")
            elif not param and was and not now:
                self.find("result-member-made-optional", method, place, "")
            elif was != now:
                self.find("param-widened" if param else "result-narrowed", method, place,
                          "optional" if param else "always there")
            self.schema(old_members[member], new_members[member], role, method, place)


def parse_version(text):
    match = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)(?:[-+].*)?", text or "")
    return tuple(int(n) for n in match.groups()) if match else None


def version_move(old, new):
    """Whether NEW's version may break what OLD's promised: "major", "minor" (while 0.x), or
    None; an error text when the versions cannot be read or go back."""
    before, after = parse_version(old), parse_version(new)
    if before is None or after is None:
        return None, f"a version that is not MAJOR.MINOR.PATCH: {old if before is None else new}"
    if after < before:
        return None, f"the version went back from {old} to {new}"
    if after[0] > before[0]:
        return "major", None
    if before[0] == 0 and after[1] > before[1]:
        return "minor", None
    return None, None


def compat_report(old, new, out=sys.stdout):
    """Prints the changes from OLD to NEW, each with its rule; 1 when one breaks a client of OLD
    and the version did not move to a new major (while 0.x, a new minor), else 0."""
    old_version, new_version = old["info"]["version"], new["info"]["version"]
    move, problem = version_move(old_version, new_version)
    if problem:
        print(f"protocol.py: compat: {problem}", file=out)
        return 1
    findings = Compat(old, new).run()
    breaking = [f for f in findings if BREAKING[f[0]]]
    for rule, method, where, detail in findings:
        place = f"{method}, {where}" if where else method
        print(f"protocol.py: compat: {'breaking' if BREAKING[rule] else 'harmless'}: {place}: {rule}"
              f"{': ' + detail if detail else ''}", file=out)
    summary = f"{len(breaking)} breaking and {len(findings) - len(breaking)} harmless changes from {old_version} to {new_version}"
    if breaking and move is None:
        print(f"protocol.py: compat: {summary}: a breaking change needs a new major version "
              f"(while 0.x, a new minor one)", file=out)
        return 1
    if breaking:
        why = "a new major version" if move == "major" else "a new minor version while 0.x"
        print(f"protocol.py: compat: {summary}: passed because the version moved to {why}", file=out)
    else:
        print(f"protocol.py: compat: {summary}: passed", file=out)
    return 0


def last_release():
    """The copy of the last release's document in RELEASES, openrpc-VERSION.json, the highest
    version; each copy must carry the version of its name."""
    copies = []
    for name in os.listdir(RELEASES):
        match = re.fullmatch(r"openrpc-(.+)\.json", name)
        version = parse_version(match.group(1)) if match else None
        if version is None:
            sys.exit(f"protocol.py: {RELEASES}/{name} is not named openrpc-MAJOR.MINOR.PATCH.json")
        copies.append((version, os.path.join(RELEASES, name), match.group(1)))
    if not copies:
        sys.exit(f"protocol.py: {RELEASES} holds no document of a release")
    _, path, version = max(copies)
    document = load_document(path)
    if document["info"]["version"] != version:
        sys.exit(f"protocol.py: {path} is the document of version {document['info']['version']}, not {version}")
    return path


def compat(old_path, new_path):
    if old_path is None:
        old_path, new_path = last_release(), DOCUMENT
    print(f"protocol.py: compat: {os.path.relpath(old_path)} to {os.path.relpath(new_path)}")
    return compat_report(load_document(old_path), load_document(new_path))


# --- examples ---------------------------------------------------------------------------------

EXAMPLE_HOME = "/home/ann"
# The home directory the examples speak of: (path, content or None for a directory, mode, mtime,
# link target). Directories come after what they hold, so their times stay as set.
MTIME = 1765900000
EXAMPLE_TREE = [
    ("notes.txt", "Buy milk.\nCall Ben.\n", 0o644, MTIME, None),
    ("src/main.cpp", "int main() {}\n", 0o644, MTIME + 100, None),
    ("src/build.sh", "#!/bin/sh\nmake\n", 0o755, MTIME + 200, None),
    ("src/.gitignore", "build/\n", 0o644, MTIME + 50, None),
    ("src/latest", None, None, MTIME + 250, "main.cpp"),
    ("src", None, 0o755, MTIME + 300, None),
    ("dotfiles/.bashrc", "set -o vi\n", 0o644, MTIME + 400, None),
    ("dotfiles/.vimrc", "syntax on\n", 0o600, MTIME + 500, None),
    ("dotfiles", None, 0o755, MTIME + 600, None),
    (".local/share/ivra/helper.json", "{}\n", 0o644, MTIME, None),
]


def make_example_home(home):
    for path, content, mode, mtime, target in EXAMPLE_TREE:
        full = os.path.join(home, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if target is not None:
            os.symlink(target, full)
        elif content is not None:
            with open(full, "w", encoding="utf-8") as f:
                f.write(content)
        else:
            os.makedirs(full, exist_ok=True)
        if mode is not None:
            os.chmod(full, mode)
        os.utime(full, (mtime, mtime), follow_symlinks=False)


class Session:
    def __init__(self, helper, home):
        self.home = home
        self.serve = helper_client.Serve(helper, env={"HOME": home})
        self.next_id = 0

    def answer(self, method, params):
        """Sends one request; its answer with the home directory shown as EXAMPLE_HOME, and the
        ticks that came before it."""
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params:
            request["params"] = params
        self.serve.send((compact(request, sort_keys=False) + "\n").encode())
        ticks = []
        while True:
            line = self.serve.read_line()
            if line is None:
                raise RuntimeError(f"the helper ended without answering {method}")
            message = loads(line.decode("utf-8").replace(self.home, EXAMPLE_HOME))
            if "method" in message:
                ticks.append(message)
                continue
            return message, ticks

    def tick(self, timeout):
        line = self.serve.read_line(timeout)
        return loads(line.decode("utf-8")) if line is not None else None

    def close(self):
        self.serve.finish()


def example_pairings(method):
    """A method's examples, each with the member of the answer it shows: its examples of results
    (or, for a notification, of params), then those of errors."""
    return [(p, "result") for p in method.get("examples", [])] + \
        [(p, "error") for p in method.get("x-error-examples", [])]


def example_answer(pairing, key):
    return pairing["result"]["value"] if key == "result" else pairing["error"]


def run_examples(protocol, helper):
    failures, compared, matched = [], 0, 0
    with tempfile.TemporaryDirectory(prefix="ivra-examples-") as home:
        make_example_home(home)
        session = Session(helper, home)
        for method in protocol.document["methods"]:
            for pairing, key in example_pairings(method):
                where = f"{method['name']}, example \"{pairing['name']}\""
                params = {p["name"]: p["value"] for p in pairing["params"]}
                if method.get("x-sent-by") == "helper":
                    # Not sent but asked for: a subscription's first tick.
                    session.answer("stats.subscribe", {"interval_ms": 250})
                    tick = session.tick(10)
                    session.answer("stats.subscribe", {"interval_ms": 0})
                    if tick is None or tick.get("method") != method["name"]:
                        failures.append(f"{where}: no {method['name']} came")
                    else:
                        problems = protocol.problems(protocol.params_schema(method, exact=True), tick["params"])
                        failures += [f"{where}: {p}" for p in problems]
                        matched += 1
                    continue
                answer, ticks = session.answer(method["name"], params)
                got = answer.get(key)
                if got is None:
                    failures.append(f"{where}: answered {compact(answer)[:300]}")
                elif pairing.get("x-host-dependent"):
                    problems = protocol.problems(method["result"]["schema"], got)
                    failures += [f"{where}: {p}" for p in problems]
                    matched += 1
                elif got != example_answer(pairing, key):
                    failures.append(f"{where}: answered {compact(got)[:300]}")
                else:
                    compared += 1
        session.close()
    failures += run_readme_session(helper, TranscriptChecker(protocol))
    for failure in failures:
        print(f"protocol.py: {failure}", file=sys.stderr)
    print(f"protocol.py: examples sent to {helper}: {compared} answers equal the document's, {matched} "
          f"host-dependent ones match its schemas; with the README's session, {len(failures)} failed")
    return 1 if failures else 0


README = os.path.join(ROOT, "README.md")
README_DEMO = "/tmp/ivra-demo"


def readme_session():
    """The README's example session: its request lines and its answer lines."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## An example session"):]
    blocks = re.findall(r"```json\n(.*?)```", section, re.DOTALL)
    return blocks[0].splitlines(), blocks[1].splitlines()


def comparable(answer, home, demo):
    """An answer of the README session with what differs from host to host set aside: the
    greeting's values, times, the home directory and the demo folder's place."""
    text = compact(answer).replace(home, "/home/ann").replace(demo, README_DEMO)
    value = loads(text)
    result = value.get("result")
    if isinstance(result, dict):
        if "addrs" in result:
            value["result"] = sorted(result)
        for entry in result.get("entries", [result]):
            if isinstance(entry, dict) and "mtime" in entry:
                entry["mtime"] = 0
    return value


def run_readme_session(helper, checker):
    """Sends the README's requests as they stand, in a folder made as the README says; each
    answer must be the README's (host values aside) and match the document."""
    requests, expected = readme_session()
    failures = []
    with tempfile.TemporaryDirectory(prefix="ivra-demo-") as demo, \
            tempfile.TemporaryDirectory(prefix="ivra-home-") as home:
        with open(os.path.join(demo, "notes.txt"), "w") as f:
            f.write("Buy milk.\nCall Ben.\n")
        with open(os.path.join(demo, ".bashrc"), "w") as f:
            f.write("set -o vi\n")
        for name in ("notes.txt", ".bashrc"):
            os.chmod(os.path.join(demo, name), 0o644)
        sent = "".join(line.replace(README_DEMO, demo) + "\n" for line in requests)
        done = helper_client.run_serve(helper, sent.encode(), env={"HOME": home}, timeout=60)
        answers = [line for line in done.stdout.decode().splitlines() if '"stats.tick"' not in line]
        records = [b"> " + line.encode() for line in sent.splitlines()] + \
                  [b"< " + line.encode() for line in answers]
        with tempfile.NamedTemporaryFile("wb", suffix=".txt") as transcript:
            transcript.write(b"\n".join(records) + b"\n")
            transcript.flush()
            before = len(checker.failures)
            checker.check_file(transcript.name)
            failures += [f"README session: {f}" for f in checker.failures[before:]]
        if len(answers) != len(expected):
            failures.append(f"README session: {len(answers)} answers to {len(requests)} requests, "
                            f"the README shows {len(expected)}")
        for number, (got, shown) in enumerate(zip(answers, expected), 1):
            if comparable(loads(got), home, demo) != comparable(loads(shown), "/home/ann", README_DEMO):
                failures.append(f"README session, answer {number}: the README shows\n    {shown}\n  the helper says\n    {got}")
    return failures


# --- docs -------------------------------------------------------------------------------------


def plain(value):
    """A value read with loads, its decimals made floats again for writing."""
    if isinstance(value, decimal.Decimal):
        return float(value)
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def compact(value, sort_keys=True):
    """The helper's form: compact, keys in byte order (the document's keys are ASCII)."""
    return json.dumps(plain(value), ensure_ascii=False, separators=(",", ":"), sort_keys=sort_keys)


def schema_text(protocol, schema):
    """A short type for a reference table: the schema's own words, after the name that a client
    generated from the document gives it (its title) where it has one."""
    if "$ref" in schema:
        return f"[`{schema['$ref'].rsplit('/', 1)[1]}`](#{schema['$ref'].rsplit('/', 1)[1].lower()})"
    text = type_text(protocol, schema)
    return f"`{schema['title']}`: {text}" if "title" in schema else text


def type_text(protocol, schema):
    """A schema's own words: its type and limits, without its name."""
    if "const" in schema:
        return f"`{compact(schema['const'])}`"
    if "enum" in schema:
        return " or ".join(f"`{compact(v)}`" for v in schema["enum"])
    if "anyOf" in schema:
        return " or ".join(schema_text(protocol, s) for s in schema["anyOf"])
    if "allOf" in schema:
        return schema_text(protocol, schema["allOf"][0])
    kind = schema.get("type", "any")
    kinds = kind if isinstance(kind, list) else [kind]
    words = []
    for k in kinds:
        if k == "array":
            items = schema.get("items")
            if isinstance(items, list):
                words.append("array of " + ", ".join(schema_text(protocol, i) for i in items))
            elif items and "title" in items:
                words.append(f"array of `{items['title']}` ({type_text(protocol, items)})")
            elif items:
                words.append("array of " + schema_text(protocol, items))
            else:
                words.append("array")
        else:
            words.append(k)
    text = " or ".join(words)
    limits = []
    if "minimum" in schema and "maximum" in schema:
        limits.append(f"{schema['minimum']} to {schema['maximum']}")
    elif "minimum" in schema:
        limits.append(f"at least {schema['minimum']}")
    if "minItems" in schema and schema.get("minItems") == schema.get("maxItems"):
        limits.append(f"exactly {schema['minItems']} items")
    elif "minItems" in schema and "maxItems" in schema:
        limits.append(f"{schema['minItems']} to {schema['maxItems']} items")
    elif "maxItems" in schema:
        limits.append(f"at most {schema['maxItems']} items")
    if schema.get("uniqueItems"):
        limits.append("each once")
    if "pattern" in schema:
        limits.append(f"matching `{schema['pattern']}`")
    if "maxLength" in schema:
        limits.append(f"at most {schema['maxLength']} characters")
    if "default" in schema:
        limits.append(f"default `{compact(schema['default'])}`")
    return text + (f" ({'; '.join(limits)})" if limits else "")


def cell(text):
    return text.replace("|", "\\|").replace("\n", " ")


def error_rows(protocol, errors):
    rows = ["| Code | Message | Data |", "|---|---|---|"]
    for e in errors:
        data = schema_text(protocol, e["data"]["allOf"][0]) + f", `op` `{e['data']['allOf'][1]['properties']['op']['const']}`" \
            if "data" in e else ""
        rows.append(f"| {e['code']} | `{cell(e['message'])}` | {data} |")
    return rows


def request_line(method, params, ident):
    request = {"jsonrpc": "2.0", "id": ident, "method": method}
    if params:
        request["params"] = params
    return compact(request, sort_keys=False)


def render(document):
    protocol = Protocol(document)
    info = document["info"]
    out = [
        "<!-- Made by tools/protocol.py docs from packages/remote-helper/protocol/openrpc.json; edit those, not this file. -->",
        "",
        f"# The `ivra-helper serve` protocol, version {info['version']}",
        "",
        f"This is the reference made from [the OpenRPC document](../packages/remote-helper/protocol/openrpc.json) "
        f"(OpenRPC {document['openrpc']}), which programs can read; every answer that the tests see is checked against it.",
        "",
        info["description"],
        "",
        "Methods: " + ", ".join(f"[`{m['name']}`](#{m['name'].replace('.', '')})" for m in document["methods"]) + ".",
        "",
    ]
    for method in document["methods"]:
        out += [f"## {method['name']}", "", method["summary"], "", method["description"], ""]
        params = [protocol.deref(p) for p in method["params"]]
        if "x-sent-by" in method:
            out += ["Params (an object with exactly these members):", ""]
        elif params:
            out += ["Params (an object; members not listed are ignored):", ""]
        else:
            out += ["Params: none.", ""]
        if params:
            out += ["| Name | Required | Type | Meaning |", "|---|---|---|---|"]
            for p in params:
                out.append(f"| `{p['name']}` | {'yes' if p.get('required') else 'no'} | "
                           f"{cell(schema_text(protocol, p['schema']))} | {cell(p.get('schema', {}).get('description', p['description']))} |")
            out.append("")
        if "result" in method:
            result = method["result"]
            out += [f"Result: {schema_text(protocol, result['schema'])}.", ""]
            out += ["Errors besides [those of any request](#errors-of-any-request):" if method["errors"]
                    else "Errors: none besides [those of any request](#errors-of-any-request).", ""]
            if method["errors"]:
                out += error_rows(protocol, protocol.errors_of(method)) + [""]
        for pairing, key in example_pairings(method):
            params = {p["name"]: p["value"] for p in pairing["params"]}
            note = f" {pairing['description']}" if pairing.get("description") else ""
            out += [f"Example, {pairing['name']}:{note}", "", "```"]
            if "x-sent-by" in method:
                out.append(compact({"jsonrpc": "2.0", "method": method["name"], "params": params}))
            else:
                out.append(request_line(method["name"], params, 1))
                out.append(compact({key: example_answer(pairing, key), "id": 1, "jsonrpc": "2.0"}))
            out += ["```", ""]
    out += ["## Errors of any request", "",
            "Whatever the method, a request can get these; the id is null when the request's own id could not be read.", ""]
    out += error_rows(protocol, protocol.any_request_errors) + [""]
    out += ["## Schemas", ""]
    for name, schema in document["components"]["schemas"].items():
        out += [f"### {name}", ""]
        if schema.get("description"):
            out += [schema["description"], ""]
        if "properties" in schema:
            exact = " It has no other members." if schema.get("additionalProperties") is False else ""
            out += [f"An object.{exact}", "", "| Member | Required | Type | Meaning |", "|---|---|---|---|"]
            for member, sub in schema["properties"].items():
                meaning = sub.get("description", protocol.deref(sub).get("description", ""))
                out.append(f"| `{member}` | {'yes' if member in schema.get('required', []) else 'no'} | "
                           f"{cell(schema_text(protocol, sub))} | {cell(meaning)} |")
            out.append("")
        else:
            out += [f"Type: {type_text(protocol, schema)}.", ""]
        if schema.get("examples"):
            out += ["Examples: " + ", ".join(f"`{compact(e)}`" for e in schema["examples"]) + ".", ""]
    out += ["## Compatibility between versions", "",
            "`tools/dev test` holds this document to the document of the last release, kept in "
            "`packages/remote-helper/protocol/releases/` as `openrpc-VERSION.json`, method by method "
            "(`python3 tools/protocol.py compat OLD.json NEW.json` does the same for any two). A breaking change "
            "fails the check, which names the method, the member and the rule, unless `info.version` moved to a "
            "new major version (while 0.x, a new minor one): then it passes, and says that the version let it. "
            "Params are what a client sends and the helper reads, so they may only take more; results, the error "
            "object and the params of a notification that the helper sends are what a client reads, so they may "
            "only hold less, new members aside, which a client ignores.", "",
            "| Rule | Breaking | The change |", "|---|---|---|"]
    out += [f"| `{rule}` | {'yes' if breaking else 'no'} | {cell(meaning)} |" for rule, breaking, meaning in COMPAT_RULES]
    return "\n".join(out).rstrip("\n") + "\n"


def docs(check):
    text = render(load_document())
    if check:
        try:
            with open(REFERENCE, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current != text:
            print(f"protocol.py: {os.path.relpath(REFERENCE, ROOT)} is out of date; run tools/protocol.py docs",
                  file=sys.stderr)
            return 1
        return 0
    os.makedirs(os.path.dirname(REFERENCE), exist_ok=True)
    with open(REFERENCE, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("check").add_argument("meta_dir")
    sub.add_parser("transcripts").add_argument("directories", nargs="+")
    sub.add_parser("examples").add_argument("helper")
    sub.add_parser("docs").add_argument("--check", action="store_true")
    typescript = sub.add_parser("typescript")
    typescript.add_argument("out")
    typescript.add_argument("directories", nargs="*")
    sub.add_parser("rust").add_argument("out")
    compat_parser = sub.add_parser("compat")
    compat_parser.add_argument("old", nargs="?")
    compat_parser.add_argument("new", nargs="?")
    lines = sub.add_parser("lines")
    lines.add_argument("out")
    lines.add_argument("directories", nargs="*")
    args = parser.parse_args()
    if args.command == "docs":
        return docs(args.check)
    if args.command == "compat":
        if (args.old is None) != (args.new is None):
            parser.error("compat takes two documents, or none for the last release's and today's")
        return compat(args.old, args.new)
    with Protocol(load_document()) as protocol:
        if args.command == "check":
            return check_document(protocol, args.meta_dir)
        if args.command == "transcripts":
            return check_transcripts(protocol, args.directories)
        if args.command == "examples":
            return run_examples(protocol, args.helper)
        if args.command == "rust":
            return write_rust(protocol, args.out)
        if args.command == "lines":
            return write_lines(protocol, args.out, args.directories)
        return write_typescript(protocol, args.out, args.directories)


if __name__ == "__main__":
    sys.exit(main())
