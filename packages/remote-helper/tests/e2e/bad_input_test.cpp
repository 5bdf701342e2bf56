// Bad input for every method in one serve run under a temporary HOME: parameters of every wrong
// type, extra members, params of every kind, ids of every JSON type, a 4 MiB parameter and
// paths with a NUL, bad escapes or 4096 bytes. Each line gets its exact response and the run
// goes on to the next.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "methods.h"
#include "serve.h"
#include "support.h"

namespace ivra::testing {
namespace {

// A JSON string literal.
std::string request(const std::string& id, const std::string& method, const std::optional<std::string>& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + '"' +
         (params ? R"(,"params":)" + *params : "") + "}";
}

std::string result(const std::string& id, const std::string& body) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + body + "}";
}

std::string failure(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + js(message) + R"(},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

// The io failure of `op` on `path`; no errno for a NUL byte in the path.
std::string io_failure(const std::string& id, const std::string& op, const std::string& path, std::optional<int> e) {
  return R"({"error":)" + io_failure_object(op, path, e) + R"(,"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

struct Row {
  std::string label;
  std::string line;                     // without its line feed
  std::optional<std::string> expected;  // the response line; none for a notification
  bool prefix = false;                  // `expected` is the start of a response that varies
};

// The kinds of parameter readers, and which JSON types each refuses with which message.
enum Kind { REQUIRED_PATH, OPTIONAL_PATH, FLAG, COUNT };

struct Param {
  const char* method;
  const char* name;
  Kind kind;
  const char* before;  // members that make the request good up to this parameter
};

const Param PARAMS[] = {
    {"fs.list", "path", REQUIRED_PATH, ""},
    {"fs.list", "hidden", FLAG, R"("path":"~",)"},
    {"fs.stat", "path", REQUIRED_PATH, ""},
    {"fs.read", "path", REQUIRED_PATH, ""},
    {"fs.read", "offset", COUNT, R"("path":"~/f",)"},
    {"fs.read", "len", COUNT, R"("path":"~/f","offset":0,)"},
    {"stats.get", "path", OPTIONAL_PATH, ""},
    {"stats.subscribe", "interval_ms", COUNT, ""},
    {"stats.subscribe", "path", OPTIONAL_PATH, R"("interval_ms":0,)"},
};

enum Type { NUL, BOOL, UNSIGNED, NEGATIVE, DOUBLE, STRING, ARRAY, OBJECT };

struct Value {
  const char* text;
  Type type;
};

const Value VALUES[] = {
    {"null", NUL},
    {"true", BOOL},
    {"false", BOOL},
    {"0", UNSIGNED},
    {"-1", NEGATIVE},
    {"1.5", DOUBLE},
    {"1e2", DOUBLE},
    {"-0", DOUBLE},
    {"18446744073709551616", DOUBLE},  // one above the largest unsigned 64-bit integer
    {R"("5")", STRING},
    {R"("")", STRING},
    {"[]", ARRAY},
    {R"(["~"])", ARRAY},
    {"{}", OBJECT},
    {R"({"path":"~"})", OBJECT},
};

// The refusal of `value` for `param`, or nothing when the reader takes it.
std::optional<std::string> refusal(const Param& param, const Value& value) {
  const std::string name = param.name;
  switch (param.kind) {
    case REQUIRED_PATH:
      if (value.type == STRING) return std::nullopt;
      return "path must be a string";
    case OPTIONAL_PATH:
      if (value.type == STRING || value.type == NUL) return std::nullopt;
      return "path must be a string";
    case FLAG:
      if (value.type == BOOL || value.type == NUL) return std::nullopt;
      return name + " must be a boolean";
    case COUNT:
      if (value.type == UNSIGNED || value.type == NUL) return std::nullopt;
      if (value.type == NEGATIVE || value.type == DOUBLE) return name + " must be a non-negative integer";
      return name + " must be a number";
  }
  return std::nullopt;
}

// A path of exactly `length` bytes below a directory that does not exist, in components short
// enough for any file system.
std::string long_path(std::size_t length) {
  std::string path = "/no-such-directory";
  while (path.size() < length) path += path.size() % 200 == 0 ? '/' : 'x';
  return path;
}

// The 1-based column of the byte `offset` bytes after `needle` in `line`.
std::string column(const std::string& line, const std::string& needle, std::size_t offset) {
  return std::to_string(line.find(needle) + 1 + offset);
}

TEST(BadInput, EveryMethodAnswersEveryBadLineAndGoesOn) {
  TempDir tmp;
  const std::string home = tmp / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  write_file(home + "/f", "hello");
  ASSERT_EQ(::chmod((home + "/f").c_str(), 0644), 0);
  const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home + "/f").c_str(), times, 0), 0);

  ServeProcess serve({{"HOME", home}});
  // The next response, past any statistics ticks.
  auto response = [&serve]() -> std::string {
    for (;;) {
      std::optional<std::string> line = serve.read_line();
      if (!line) return "(no response)";
      if (!line->starts_with(R"({"jsonrpc":"2.0","method":"stats.tick")")) return *line;
    }
  };
  serve.send(request("0", "hello", std::nullopt) + "\n");
  const std::string hello_line = response();
  ASSERT_TRUE(hello_line.starts_with(R"({"id":0,"jsonrpc":"2.0","result":{"addrs":)")) << hello_line;
  const std::size_t hello_at = hello_line.find(R"("result":)") + 9;
  const std::string hello = hello_line.substr(hello_at, hello_line.size() - 1 - hello_at);

  const std::string dir = home + "/.local/share/ivra";
  const std::string plan =
      R"({"paths":[)" + js(dir + "/ivra-helper") + "," + js(dir + "/helper.json") + "," + js(dir + "/bin/ivra") + "]}";

  std::vector<Row> rows;
  int next_id = 1;
  auto add = [&](std::string label, const std::string& method, const std::optional<std::string>& params, auto expect,
                 bool prefix = false) {
    const std::string id = std::to_string(next_id++);
    rows.push_back({std::move(label), request(id, method, params), expect(id), prefix});
  };
  auto refused = [](const std::string& message) {
    return [message](const std::string& id) { return failure(id, -32602, message); };
  };
  auto answered = [](const std::string& body) { return [body](const std::string& id) { return result(id, body); }; };

  // Every parameter with a value of every type it does not take.
  for (const Param& param : PARAMS) {
    for (const Value& value : VALUES) {
      if (auto message = refusal(param, value)) {
        add(std::string(param.method) + " " + param.name + " " + value.text, param.method,
            std::string("{") + param.before + '"' + param.name + "\":" + value.text + "}", refused(*message));
      }
    }
  }
  // The first bad parameter is the one reported; parameters before the path text.
  add("fs.read path then offset", "fs.read", R"({"offset":"x","path":5})", refused("path must be a string"));
  add("fs.read offset before resolution", "fs.read", R"({"path":"rel","offset":-1})",
      refused("offset must be a non-negative integer"));
  add("fs.list hidden before resolution", "fs.list", R"({"path":"rel","hidden":0})",
      refused("hidden must be a boolean"));
  add("stats.subscribe interval then path", "stats.subscribe", R"({"path":5,"interval_ms":"x"})",
      refused("interval_ms must be a number"));

  // Every method of the table with params missing, null, empty, positional, of a wrong type, and
  // with extra members beside good ones. Params in a wrong form are refused alike by every
  // method, so a new method gets those rows from its table row alone; its answers to good params
  // are known here only.
  struct Expected {
    std::string members;  // good params, without braces
    std::string good;     // the result of the good params
    std::string bare;     // the result without params, or the refusal when `refuses`
    bool refuses = false;
  };
  const std::string stats_start = R"({"cpu_pct":)";  // a snapshot varies after its first key
  const std::map<std::string_view, Expected> expected = {
      {"hello", {"", hello, hello}},
      {"fs.list",
       {R"("path":"~")", R"({"entries":[{"kind":"file","mode":420,"mtime":1700000000,"name":"f","size":5}]})",
        "missing required param: path", true}},
      {"fs.stat",
       {R"("path":"~/f")", R"({"kind":"file","mode":420,"mtime":1700000000,"size":5})", "missing required param: path",
        true}},
      {"fs.read", {R"("path":"~/f")", R"({"data":"aGVsbG8=","eof":true})", "missing required param: path", true}},
      {"stats.get", {"", stats_start, stats_start}},
      // Without params the subscription starts at 1000 ms; the good params stop it again.
      {"stats.subscribe",
       {R"("interval_ms":0)", R"({"interval_ms":0,"ok":true})", R"({"interval_ms":1000,"ok":true})"}},
      {"uninstall.plan", {"", plan, plan}},
      {"uninstall.apply", {"", R"({"removed":[]})", R"({"removed":[]})"}},
  };
  const std::string extras = R"("extra":[1,{"x":null}],"PATH":1,"path ":2,"hidden ":"x")";
  for (const Method& row : method_table()) {
    const std::string name(row.name);
    const std::string typical(row.typical_params.empty() ? "{}" : row.typical_params);
    for (const std::string& params : std::vector<std::string>{"[]", "[" + typical + "]"}) {
      add(name + " params " + params, name, params,
          refused("params must be an object; positional params are not supported"));
    }
    for (const char* params : {"5", R"("x")", "true", "-1.5"}) {
      add(name + " params " + params, name, params, refused("params must be an object or an array"));
    }
    const auto known = expected.find(row.name);
    if (known == expected.end()) {
      ADD_FAILURE() << name << " has a row in the method table but no expected answers here";
      continue;
    }
    const Expected& m = known->second;
    // A statistics result is known only up to its first key.
    const bool varies = m.good == stats_start;
    auto answer = [varies](const std::string& body) {
      return [varies, body](const std::string& id) {
        std::string line = result(id, body);
        if (varies) line.pop_back();
        return line;
      };
    };
    for (const std::optional<std::string>& params :
         {std::optional<std::string>(), std::optional<std::string>("null"), std::optional<std::string>("{}")}) {
      if (m.refuses) {
        add(name + " params " + params.value_or("missing"), name, params, refused(m.bare));
      } else {
        add(name + " params " + params.value_or("missing"), name, params, answer(m.bare), varies);
      }
    }
    add(name + " good params", name, "{" + m.members + "}", answer(m.good), varies);
    add(name + " extra members", name, "{" + m.members + (m.members.empty() ? "" : ",") + extras + "}", answer(m.good),
        varies);
  }
  for (const char* params : {"{}", "[]", "5"}) {
    const std::string message = params[0] == '{'   ? "unknown method: fs.nope"
                                : params[0] == '[' ? "params must be an object; positional params are not supported"
                                                   : "params must be an object or an array";
    add(std::string("unknown method, params ") + params, "fs.nope", params,
        [&](const std::string& id) { return failure(id, message.starts_with("unknown") ? -32601 : -32602, message); });
  }

  // Ids of every JSON type, echoed in the writer's form or refused.
  struct Id {
    const char* sent;
    const char* echoed;  // nullptr: refused
  };
  const Id ids[] = {
      {"null", "null"},
      {"0", "0"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1.5", "1.5"},
      {"1e2", "100.0"},
      {"1E-7", "1e-7"},
      {"-0", "-0.0"},
      {R"("")", R"("")"},
      {R"("a\"b\\")", R"("a\"b\\")"},
      {R"("\u0007\u001B\/")", R"("\u0007\u001b/")"},
      {R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"true", nullptr},
      {"false", nullptr},
      {"[]", nullptr},
      {"[1]", nullptr},
      {"{}", nullptr},
      {R"({"id":1})", nullptr},
  };
  for (const Id& id : ids) {
    rows.push_back(
        {std::string("id ") + id.sent, request(id.sent, "uninstall.plan", std::nullopt),
         id.echoed ? result(id.echoed, plan) : failure("null", -32600, "id must be a string, a number, or null")});
  }
  const std::string huge_id = request("1e400", "uninstall.plan", std::nullopt);
  rows.push_back(
      {"id out of range", huge_id,
       failure("null", -32700, "invalid JSON: number out of range at line 1 column " + column(huge_id, "1e400", 4))});
  rows.push_back({"no id: a notification, not answered",
                  R"({"jsonrpc":"2.0","method":"uninstall.plan","params":{"x":1}})", std::nullopt});
  rows.push_back({"failed notification: standard error only", R"({"jsonrpc":"2.0","method":"fs.stat"})", std::nullopt});

  // Long strings and paths with a NUL.
  {
    const std::size_t fixed = request("9001", "fs.stat", R"({"path":""})").size();
    const std::string path = "/" + std::string(MAX_LINE_BYTES - 2 - fixed - 1, 'a');
    const std::string line = request("9001", "fs.stat", "{\"path\":" + js(path) + "}");
    ASSERT_EQ(line.size() + 1, MAX_LINE_BYTES - 1);  // one byte under the limit, line feed included
    rows.push_back({"4 MiB path", line, io_failure("9001", "stat", path, ENAMETOOLONG)});
    rows.push_back(
        {"4 MiB flag",
         request("9002", "fs.list", R"({"path":"~","hidden":)" + js(std::string(MAX_LINE_BYTES - 100, 'x')) + "}"),
         failure("9002", -32602, "hidden must be a boolean")});
  }
  for (const std::string op : {"list", "stat", "read"}) {
    add("fs." + op + " NUL in the path", "fs." + op, R"({"path":"~/a\u0000b"})", [&](const std::string& id) {
      return io_failure(id, op, home + "/a" + std::string(1, '\0') + "b", std::nullopt);
    });
  }
  add("stats.get NUL in the path", "stats.get", R"({"path":"/tmp\u0000"})",
      refused("path contains an interior NUL byte"));
  add("path of 4095 bytes", "fs.stat", "{\"path\":" + js(long_path(4095)) + "}",
      [&](const std::string& id) { return io_failure(id, "stat", long_path(4095), ENOENT); });
  add("path of 4096 bytes", "fs.stat", "{\"path\":" + js(long_path(4096)) + "}",
      [&](const std::string& id) { return io_failure(id, "stat", long_path(4096), ENAMETOOLONG); });
  const std::string long_name = "/tmp/" + std::string(256, 'n');
  add("name of 256 bytes", "fs.read", "{\"path\":" + js(long_name) + "}",
      [&](const std::string& id) { return io_failure(id, "read", long_name, ENAMETOOLONG); });

  // Escapes the reader refuses, a raw control character and a byte that is not UTF-8.
  struct Broken {
    const char* label;
    std::string path;  // as written inside the JSON string
    std::string message;
    std::string needle;
    std::size_t offset;  // the column is that of the byte `offset` after `needle`
  };
  const Broken broken[] = {
      {"unknown escape", R"(/a\x)", "invalid escape", R"(\x)", 1},
      {"bad hex digit", R"(/a\u12G4)", "invalid escape", "G", 0},
      {"high surrogate alone", R"(/a\ud800)", "unexpected end of hex escape", R"(\ud800)", 6},
      {"low surrogate alone", R"(/a\udc00)", "lone leading surrogate in hex escape", R"(\udc00)", 5},
      {"high surrogate then a letter", R"(/a\ud800\u0041)", "lone leading surrogate in hex escape", R"(\u0041)", 5},
      {"raw tab", "/a\tb", "control character (\\u0000-\\u001F) found while parsing a string", "\t", 0},
      {"raw escape character", "/a\x1b[2J", "control character (\\u0000-\\u001F) found while parsing a string", "\x1b",
       0},
  };
  for (const Broken& b : broken) {
    const std::string line = request("1", "fs.stat", "{\"path\":\"" + b.path + "\"}");
    rows.push_back({b.label, line,
                    failure("null", -32700,
                            "invalid JSON: " + b.message + " at line 1 column " + column(line, b.needle, b.offset))});
  }
  const std::string not_utf8 = request("1", "fs.stat", "{\"path\":\"/a\xff\"}");
  rows.push_back({"byte 0xFF in the path", not_utf8,
                  failure("null", -32700,
                          "input is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index " +
                              std::to_string(not_utf8.find('\xff')))});
  add("still served", "hello", std::nullopt, answered(hello));

  for (const Row& row : rows) {
    serve.send(row.line + "\n");
    if (!row.expected) continue;  // the next row's response must come next
    const std::string got = response();
    if (row.prefix) {
      EXPECT_TRUE(got.starts_with(*row.expected)) << row.label << "\n" << got;
    } else {
      EXPECT_EQ(got, *row.expected) << row.label;
    }
  }
  EXPECT_EQ(serve.finish(), 0);
  EXPECT_EQ(serve.err(), "ivra-helper: notification fs.stat failed: [-32602] missing required param: path\n");
}

}  // namespace
}  // namespace ivra::testing
