#!/usr/bin/env python3
"""tools/protocol.py's transcript check against small transcripts: it must pass what the helper
really says and name the line of each answer that breaks the document. And its check of the forms
that code generators read, against small changes to the document.

  python3 tools/protocol_test.py
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protocol  # noqa: E402

HELLO = '{"jsonrpc":"2.0","id":1,"method":"hello"}'
GREETING = ('{"id":1,"jsonrpc":"2.0","result":{"addrs":["192.168.1.20"],"arch":"x86_64",'
            '"caps":["stats","fs"],"hostname":"box","os":"linux","version":"0.2.0"}}')
TICK = ('{"jsonrpc":"2.0","method":"stats.tick","params":{"cpu_pct":0.0,"disk":{"mount":"/","total":10,'
        '"used":5},"hostname":"box","load":[0.5,null,2.0],"mem":{"total":8,"used":8},'
        '"net":{"rx_bytes":0,"tx_bytes":18446744073709551615},"uptime_s":1}}')
READ = '{"jsonrpc":"2.0","id":2,"method":"fs.read","params":{"path":"~/f","offset":5}}'

# (name, transcript records, the failure expected: (record number, words of the message)).
CASES = [
    ("a greeting", ["> " + HELLO, "< " + GREETING], None),
    ("a renamed member", ["> " + HELLO, "< " + GREETING.replace('"version"', '"versions"')],
     (2, "hello result does not match")),
    ("a member of the wrong type", ["> " + READ, '< {"id":2,"jsonrpc":"2.0","result":{"data":"","eof":"true"}}'],
     (2, "fs.read result does not match")),
    ("Base64 without its padding", ["> " + READ, '< {"id":2,"jsonrpc":"2.0","result":{"data":"YWI","eof":true}}'],
     (2, "fs.read result does not match")),
    ("a tick", ["< " + TICK], None),
    ("a tick with a member more", ["< " + TICK.replace('"uptime_s":1', '"uptime_s":1,"x":1')],
     (1, "stats.tick params do not match")),
    ("a tick whose cpu_pct is above 100", ["< " + TICK.replace('"cpu_pct":0.0', '"cpu_pct":100.5')],
     (1, "stats.tick params do not match")),
    ("keys out of byte order", ["> " + HELLO, "< " + GREETING.replace('{"id":1,"jsonrpc":"2.0",', '{"jsonrpc":"2.0","id":1,')],
     (2, "byte order")),
    ("an answer to no request", ["> " + HELLO, "< " + GREETING.replace('"id":1', '"id":2')],
     (2, "answers no request")),
    ("a result for a method the document lacks",
     ['> {"jsonrpc":"2.0","id":1,"method":"fs.write"}', '< {"id":1,"jsonrpc":"2.0","result":{}}'],
     (2, "no method of the document")),
    ("an unknown method", ['> {"jsonrpc":"2.0","id":1,"method":"fs.write"}',
                           '< {"error":{"code":-32601,"message":"unknown method: fs.write"},"id":1,"jsonrpc":"2.0"}'], None),
    ("a method of the document unknown to the helper",
     ["> " + HELLO, '< {"error":{"code":-32601,"message":"unknown method: hello"},"id":1,"jsonrpc":"2.0"}'],
     (2, "does not know it")),
    ("params the document allows, refused",
     ["> " + READ, '< {"error":{"code":-32602,"message":"offset must be a non-negative integer"},"id":2,"jsonrpc":"2.0"}'],
     (2, "refused params that the document allows")),
    ("an offset of 5.0, refused as the document refuses it",
     ["> " + READ.replace('"offset":5', '"offset":5.0'),
      '< {"error":{"code":-32602,"message":"offset must be a non-negative integer"},"id":2,"jsonrpc":"2.0"}'], None),
    # Numbers as the helper reads them, digit for digit: a double would take 2^64 for 2^64 - 1.
    ("an offset of 2^64, refused as the document refuses it",
     ["> " + READ.replace('"offset":5', '"offset":18446744073709551616'),
      '< {"error":{"code":-32602,"message":"offset must be a non-negative integer"},"id":2,"jsonrpc":"2.0"}'], None),
    ("an offset of 2^64 - 1, refused",
     ["> " + READ.replace('"offset":5', '"offset":18446744073709551615'),
      '< {"error":{"code":-32602,"message":"offset must be a non-negative integer"},"id":2,"jsonrpc":"2.0"}'],
     (2, "refused params that the document allows")),
    ("an offset of 1e400, refused", ["> " + READ.replace('"offset":5', '"offset":1e400'),
     '< {"error":{"code":-32602,"message":"offset must be a non-negative integer"},"id":2,"jsonrpc":"2.0"}'], None),
    ("a tick that counts 2^64 bytes", ["< " + TICK.replace("18446744073709551615", "18446744073709551616")],
     (1, "stats.tick params do not match")),
    ("an error the method cannot give",
     ["> " + READ, '< {"error":{"code":-32602,"message":"hidden must be a boolean"},"id":2,"jsonrpc":"2.0"}'],
     (2, "fs.read error")),
    ("an io failure without its data",
     ["> " + READ, '< {"error":{"code":-32000,"message":"read /h/f: No such file or directory (os error 2)"},"id":2,"jsonrpc":"2.0"}'],
     (2, "fs.read error")),
    ("an io failure",
     ["> " + READ, '< {"error":{"code":-32000,"data":{"errno":2,"op":"read","path":"/h/f"},'
                   '"message":"read /h/f: No such file or directory (os error 2)"},"id":2,"jsonrpc":"2.0"}'], None),
    ("a line that is not JSON, and a notification with a wrong envelope",
     ["> {", '> {"jsonrpc":"1.0","method":"hello"}',
      '< {"error":{"code":-32700,"message":"invalid JSON: EOF while parsing an object at line 1 column 1"},"id":null,"jsonrpc":"2.0"}',
      '< {"error":{"code":-32600,"message":"jsonrpc must be the string \\"2.0\\""},"id":null,"jsonrpc":"2.0"}'], None),
    ("ids as the helper echoes them",
     ['> {"jsonrpc":"2.0","id":1e2,"method":"hello"}', '> {"jsonrpc":"2.0","id":18446744073709551616,"method":"hello"}',
      "< " + GREETING.replace('"id":1', '"id":100.0'), "< " + GREETING.replace('"id":1', '"id":1.8446744073709552e+19')],
     None),
    ("a request with id null and its error",
     ['> {"jsonrpc":"2.0","id":null,"method":"fs.stat"}',
      '< {"error":{"code":-32602,"message":"missing required param: path"},"id":null,"jsonrpc":"2.0"}'], None),
    # The rules kept in x-strict, out of the generators' sight, hold all the same.
    ("caps out of their order", ["> " + HELLO, "< " + GREETING.replace('["stats","fs"]', '["fs","stats"]')],
     (2, "hello result does not match")),
    ("all three caps", ["> " + HELLO, "< " + GREETING.replace('["stats","fs"]', '["stats","fs","shim"]')], None),
    ("an interval in force below 250",
     ['> {"jsonrpc":"2.0","id":3,"method":"stats.subscribe","params":{"interval_ms":100}}',
      '< {"id":3,"jsonrpc":"2.0","result":{"interval_ms":100,"ok":true}}'],
     (2, "stats.subscribe result does not match")),
    ("a plan in another order",
     ['> {"jsonrpc":"2.0","id":4,"method":"uninstall.plan"}',
      '< {"id":4,"jsonrpc":"2.0","result":{"paths":["/h/.local/share/ivra/helper.json",'
      '"/h/.local/share/ivra/ivra-helper","/h/.local/share/ivra/bin/ivra"]}}'],
     (2, "uninstall.plan result does not match")),
]


class TranscriptCheck(unittest.TestCase):
    def test_cases(self):
        document = protocol.Protocol(protocol.load_document())
        self.addCleanup(document.validator.close)
        for name, records, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "session.txt")
                with open(path, "w", encoding="utf-8") as f:
                    f.write("\n".join(records) + "\n")
                checker = protocol.TranscriptChecker(document)
                checker.check_file(path)
                if expected is None:
                    self.assertEqual(checker.failures, [])
                else:
                    number, words = expected
                    self.assertEqual(len(checker.failures), 1, checker.failures)
                    self.assertTrue(checker.failures[0].startswith(f"{path}:{number}: "), checker.failures[0])
                    self.assertIn(words, checker.failures[0])


def mutated(change):
    document = protocol.load_document()
    change(document["components"]["schemas"], {m["name"]: m for m in document["methods"]})
    return document


# (name, a change to the document, words of the one problem expected).
GENERATOR_CASES = [
    ("a member without a title", lambda s, m: s["Greeting"]["properties"]["os"].pop("title"),
     "schema Greeting, member os: no title"),
    ("a param without a title", lambda s, m: m["fs.read"]["params"][1]["schema"].pop("title"),
     "fs.read, param offset: no title"),
    ("a tuple", lambda s, m: s["Greeting"]["properties"]["caps"].update(items=[{"title": "A", "type": "string"}]),
     "schema Greeting, member caps: a tuple"),
    ("a const without its type", lambda s, m: s["Greeting"]["properties"]["version"].pop("type"),
     "schema Greeting, member version: a const without its type"),
    ("allOf", lambda s, m: s["Disk"]["properties"].update(used={"title": "DiskUsed", "allOf": [{"type": "integer"}]}),
     "schema Disk, member used: allOf"),
    ("a title twice", lambda s, m: s["Memory"]["properties"]["used"].update(title="DiskUsed"),
     "the same type name DiskUsed"),
    ("a schema named as a method's type", lambda s, m: s["Removal"]["properties"]["removed"].update(title="UninstallApply"),
     "the same type name UninstallApply"),
    ("a component whose title is not its name", lambda s, m: s["Disk"].update(title="Disks"),
     "schema Disk: its title is not its name"),
]


class GeneratorForms(unittest.TestCase):
    def test_the_document_has_none(self):
        self.assertEqual(protocol.generator_problems(protocol.load_document()), [])

    def test_cases(self):
        for name, change, words in GENERATOR_CASES:
            with self.subTest(name):
                problems = protocol.generator_problems(mutated(change))
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(words, problems[0])


RELEASE = os.path.join(protocol.RELEASES, "openrpc-0.2.0.json")


def doctored(change):
    """The release's document with a change made to it, given its schemas and its methods by name."""
    document = protocol.load_document(RELEASE)
    change(document["components"]["schemas"], {m["name"]: m for m in document["methods"]}, document)
    return document


def param(method, name):
    return next(p for p in method["params"] if p["name"] == name)


def rename(obj, old, new):
    obj["properties"] = {new if k == old else k: v for k, v in obj["properties"].items()}
    obj["required"] = [new if k == old else k for k in obj["required"]]


def add_method(document, name):
    method = json.loads(json.dumps(next(m for m in document["methods"] if m["name"] == "fs.stat")))
    method["name"] = name
    document["methods"].append(method)


def order_param(values):
    return {"name": "order", "schema": {"title": "Order", "type": "string", "enum": values}}


# (what, a change to the new document, a change to the old one or None, the rule, the method and
# the place of the finding expected). Each breaking change is the only one its document makes, so
# the check must find that rule there, and no other breaking rule anywhere.
BREAKING_CASES = [
    ("a method removed", lambda s, m, d: d["methods"].remove(m["fs.stat"]), None,
     "method-removed", "fs.stat", ""),
    ("a param removed", lambda s, m, d: m["fs.list"]["params"].remove(param(m["fs.list"], "hidden")), None,
     "param-removed", "fs.list", "params hidden"),
    ("a required param added",
     lambda s, m, d: m["fs.read"]["params"].append({"name": "mode", "required": True,
                                                    "schema": {"title": "ReadMode", "type": "string"}}), None,
     "param-added-required", "fs.read", "params mode"),
    ("a param made required", lambda s, m, d: param(m["fs.read"], "offset").update(required=True), None,
     "param-made-required", "fs.read", "params offset"),
    ("a result member removed", lambda s, m, d: (s["ReadWindow"]["properties"].pop("eof"),
                                                 s["ReadWindow"]["required"].remove("eof")), None,
     "result-member-removed", "fs.read", "result eof"),
    ("a notification's param removed", lambda s, m, d: m["stats.tick"]["params"].remove(
        param(m["stats.tick"], "uptime_s")), None,
     "result-member-removed", "stats.tick", "params uptime_s"),
    ("a result member made optional", lambda s, m, d: s["Greeting"]["required"].remove("arch"), None,
     "result-member-made-optional", "hello", "result arch"),
    ("a result member renamed", lambda s, m, d: rename(s["Subscription"], "interval_ms", "interval"), None,
     "member-renamed", "stats.subscribe", "result interval_ms"),
    ("a param renamed", lambda s, m, d: param(m["fs.read"], "len").update(name="length"), None,
     "member-renamed", "fs.read", "params len"),
    ("an enum value removed", lambda s, m, d: s["Kind"]["enum"].remove("other"), None,
     "enum-value-removed", "fs.stat", "result kind"),
    ("an enum value added to a result", lambda s, m, d: s["Greeting"]["properties"]["arch"]["enum"].append("loongarch64"),
     None, "enum-value-added-to-result", "hello", "result arch"),
    ("null lost by a param", lambda s, m, d: param(m["fs.list"], "hidden")["schema"].update(type="boolean"), None,
     "null-lost", "fs.list", "params hidden"),
    ("null added to a result", lambda s, m, d: s["ReadWindow"]["properties"]["eof"].update(type=["boolean", "null"]),
     None, "null-added-to-result", "fs.read", "result eof"),
    ("a param's number narrowed to integer", lambda s, m, d: None,
     lambda s, m, d: param(m["fs.read"], "offset")["schema"].update(type=["number", "null"]),
     "type-narrowed", "fs.read", "params offset"),
    ("a result's integer widened to number",
     lambda s, m, d: s["Subscription"]["properties"]["interval_ms"].update(type="number"), None,
     "type-widened", "stats.subscribe", "result interval_ms"),
    ("a param's range tightened", lambda s, m, d: param(m["fs.read"], "len")["schema"].update(maximum=1048576), None,
     "range-tightened", "fs.read", "params len"),
    ("a result's range widened",
     lambda s, m, d: s["Subscription"]["properties"]["interval_ms"].update(maximum=7200000), None,
     "range-widened", "stats.subscribe", "result interval_ms"),
    ("a pattern put on a param", lambda s, m, d: param(m["stats.subscribe"], "path")["schema"].update(pattern="^/"),
     None, "pattern-tightened", "stats.subscribe", "params path"),
    ("a result's pattern dropped", lambda s, m, d: s["ReadWindow"]["properties"]["data"].pop("pattern"), None,
     "pattern-loosened", "fs.read", "result data"),
    ("a const changed", lambda s, m, d: s["Subscription"]["properties"]["ok"].update(const=False), None,
     "const-changed", "stats.subscribe", "result ok"),
    ("an object opened", lambda s, m, d: s["Listing"].pop("additionalProperties"), None,
     "object-opened", "fs.list", "result"),
    ("an object closed", lambda s, m, d: None, lambda s, m, d: s["Listing"].pop("additionalProperties"),
     "object-closed", "fs.list", "result"),
    ("a param's default changed", lambda s, m, d: param(m["fs.read"], "len")["schema"].update(default=65536), None,
     "default-changed", "fs.read", "params len"),
    ("a rule of x-strict changed", lambda s, m, d: s["Greeting"]["properties"]["caps"]["x-strict"]["items"].pop(), None,
     "schema-changed", "hello", "result caps"),
]

# (what, a change to the new document, a change to the old one or None, the one rule expected).
HARMLESS_CASES = [
    ("a method added", lambda s, m, d: add_method(d, "fs.exists"), None, "method-added"),
    ("an optional param added", lambda s, m, d: m["fs.list"]["params"].append(
        {"name": "sort", "schema": {"title": "Sort", "type": ["string", "null"]}}), None, "param-added-optional"),
    ("a result member added", lambda s, m, d: s["ReadWindow"]["properties"].update(
        size={"title": "ReadSize", "type": "integer", "minimum": 0}), None, "result-member-added"),
    ("a notification's param added", lambda s, m, d: m["stats.tick"]["params"].append(
        {"name": "swap", "schema": {"title": "Swap", "type": "integer"}}), None, "result-member-added"),
    ("an enum value added to a param", lambda s, m, d: m["fs.list"]["params"].append(order_param(["name", "size"])),
     lambda s, m, d: m["fs.list"]["params"].append(order_param(["name"])), "enum-value-added-to-param"),
    ("a param's bound dropped", lambda s, m, d: param(m["fs.read"], "offset")["schema"].pop("maximum"), None,
     "param-widened"),
    ("a result's bound put", lambda s, m, d: s["Greeting"]["properties"]["addrs"].update(maxItems=64), None,
     "result-narrowed"),
    ("words", lambda s, m, d: (m["fs.stat"].update(summary="Says what a path is."),
                               param(m["fs.stat"], "path").update(description="Where."),
                               m["fs.stat"]["examples"][0].update(name="one file"),
                               s["Kind"].update(description="What it is.")), None, "words-changed"),
]


class CompatCheck(unittest.TestCase):
    def findings(self, change, old_change):
        old = doctored(old_change) if old_change else protocol.load_document(RELEASE)
        return protocol.Compat(old, doctored(change)).run()

    def test_each_rule_has_a_case(self):
        rules = {rule for rule, _, _ in protocol.COMPAT_RULES}
        cased = {case[3] for case in BREAKING_CASES + HARMLESS_CASES}
        self.assertEqual(rules - cased, set())

    def test_breaking_changes(self):
        for what, change, old_change, rule, method, where in BREAKING_CASES:
            with self.subTest(what):
                findings = self.findings(change, old_change)
                breaking = {f[0] for f in findings if protocol.BREAKING[f[0]]}
                self.assertEqual(breaking, {rule}, findings)
                self.assertIn((method, where), [(f[1], f[2]) for f in findings if f[0] == rule], findings)

    def test_harmless_changes(self):
        for what, change, old_change, rule in HARMLESS_CASES:
            with self.subTest(what):
                self.assertEqual({f[0] for f in self.findings(change, old_change)}, {rule})

    def test_the_same_document(self):
        document = protocol.load_document(RELEASE)
        self.assertEqual(protocol.Compat(document, protocol.load_document(RELEASE)).run(), [])


def with_version(version):
    def change(s, m, d):
        d["methods"].remove(m["fs.stat"])
        d["info"]["version"] = version
    return change


# (the old version, the new one, the exit status of the command for a document whose new version
# removes a method, words of its last line).
VERSION_CASES = [
    ("0.2.0", "0.2.0", 1, "needs a new major version"),
    ("0.2.0", "0.2.1", 1, "needs a new major version"),
    ("0.2.0", "0.3.0", 0, "passed because the version moved to a new minor version while 0.x"),
    ("0.2.0", "1.0.0", 0, "passed because the version moved to a new major version"),
    ("1.2.0", "1.3.0", 1, "needs a new major version"),
    ("1.2.0", "2.0.0", 0, "passed because the version moved to a new major version"),
    ("0.2.0", "0.1.9", 1, "the version went back from 0.2.0 to 0.1.9"),
]


class CompatCommand(unittest.TestCase):
    def run_compat(self, old, new):
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for name, document in (("old.json", old), ("new.json", new)):
                paths.append(os.path.join(folder, name))
                with open(paths[-1], "w", encoding="utf-8") as f:
                    f.write(protocol.compact(document))
            done = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "protocol.py"), "compat"] + paths,
                                  capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_versions(self):
        for old_version, new_version, status, words in VERSION_CASES:
            with self.subTest(f"{old_version} to {new_version}"):
                code, out = self.run_compat(doctored(lambda s, m, d: d["info"].update(version=old_version)),
                                            doctored(with_version(new_version)))
                self.assertEqual(code, status, out)
                self.assertIn(words, out.splitlines()[-1])
                if "went back" not in words:
                    self.assertIn("breaking: fs.stat: method-removed", out)

    def test_names_the_method_member_and_rule(self):
        code, out = self.run_compat(protocol.load_document(RELEASE),
                                    doctored(lambda s, m, d: param(m["fs.read"], "len")["schema"].update(maximum=4096)))
        self.assertEqual(code, 1, out)
        self.assertIn("protocol.py: compat: breaking: fs.read, params len: range-tightened: maximum "
                      "18446744073709551615 to 4096", out)

    def test_harmless_passes(self):
        code, out = self.run_compat(protocol.load_document(RELEASE), doctored(lambda s, m, d: add_method(d, "fs.exists")))
        self.assertEqual(code, 0, out)
        self.assertIn("harmless: fs.exists: method-added", out)


if __name__ == "__main__":
    unittest.main()
