#!/usr/bin/env python3
"""tools/protocol.py's transcript check against small transcripts: it must pass what the helper
really says and name the line of each answer that breaks the document. And its check of the forms
that code generators read, against small changes to the document.

  python3 tools/protocol_test.py
"""

import os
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


if __name__ == "__main__":
    unittest.main()
