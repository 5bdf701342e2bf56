/*
 * Pins the exact text of the JSON-RPC layer, byte for byte. A line goes through json::parse and
 * parse_request, which gives either a request or a refusal carrying the id to answer with;
 * error_response and success_response then write the reply. The members of the objects written are
 * expected in alphabetical order, so a change in member order fails these tests as surely as a
 * changed word. The later tests cover how the program's own Error becomes a protocol error, and
 * how long results are left out of the text and put back.
 */
#include "jsonrpc.h"

#include <gtest/gtest.h>

#include <memory>

#include "json_reader.h"
#include "json_writer.h"

namespace ivra {
namespace {

// Every check of the envelope, in the order the checks run.
TEST(ParseRequest, RefusalsInOrder) {
  struct Case {
    const char* label;
    const char* line;
    const char* response;  // the error response written for it
  };
  // Some rows break two rules to fix the order: the one with id true also lacks a method, and the
  // complaint is about the id. A refused id is answered with null, while an acceptable one is
  // echoed by later refusals, such as 3, "a" or 3.5. Bad params alone give -32602; the checks
  // before them give -32600.
  const Case cases[] = {
      {"empty batch", "[]",
       R"({"error":{"code":-32600,"message":"batch requests are not supported; send one request per line"},"id":null,"jsonrpc":"2.0"})"},
      {"batch of one", R"([{"jsonrpc":"2.0","id":1,"method":"hello"}])",
       R"({"error":{"code":-32600,"message":"batch requests are not supported; send one request per line"},"id":null,"jsonrpc":"2.0"})"},
      {"number", "5",
       R"({"error":{"code":-32600,"message":"request must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {"boolean id before missing method", R"({"jsonrpc":"2.0","id":true})",
       R"({"error":{"code":-32600,"message":"id must be a string, a number, or null"},"id":null,"jsonrpc":"2.0"})"},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"hello"})",
       R"({"error":{"code":-32600,"message":"id must be a string, a number, or null"},"id":null,"jsonrpc":"2.0"})"},
      {"no jsonrpc", R"({"method":"hello","id":3})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be the string \"2.0\""},"id":3,"jsonrpc":"2.0"})"},
      {"jsonrpc number", R"({"jsonrpc":2.0,"method":"hello","id":"a"})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be the string \"2.0\""},"id":"a","jsonrpc":"2.0"})"},
      {"jsonrpc with space", R"({"jsonrpc":"2.0 ","method":"hello","id":1})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be the string \"2.0\""},"id":1,"jsonrpc":"2.0"})"},
      {"bad notification", R"({"jsonrpc":"1.0","method":"hello"})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be the string \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      {"no method", R"({"jsonrpc":"2.0","id":3})",
       R"({"error":{"code":-32600,"message":"method must be a string"},"id":3,"jsonrpc":"2.0"})"},
      {"method number", R"({"jsonrpc":"2.0","id":3,"method":1})",
       R"({"error":{"code":-32600,"message":"method must be a string"},"id":3,"jsonrpc":"2.0"})"},
      {"params number", R"({"jsonrpc":"2.0","id":3,"method":"hello","params":5})",
       R"({"error":{"code":-32602,"message":"params must be an object or an array"},"id":3,"jsonrpc":"2.0"})"},
      {"params string", R"({"jsonrpc":"2.0","id":3.5,"method":"hello","params":"x"})",
       R"({"error":{"code":-32602,"message":"params must be an object or an array"},"id":3.5,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.line);
    // Every row is valid JSON, so a failure here lies in the reading or the table, not in the
    // envelope check under test.
    ASSERT_TRUE(value.ok()) << c.label;
    // This moves the parsed value out, so it must not be read again below.
    auto request = parse_request(std::move(value).value());
    ASSERT_FALSE(request.ok()) << c.label;
    // Going through error_response checks the id and the error that the refusal carries in one
    // comparison.
    EXPECT_EQ(error_response(request.error().id, request.error().error), c.response) << c.label;
  }
}

TEST(ParseRequest, AcceptedRequests) {
  struct Case {
    const char* label;
    const char* line;
    // nullopt means the line had no id and is a notification; an optional holding a null value is
    // a request whose id is null.
    std::optional<json::Value> id;
    // {} is a null value: absent params and params given as null are expected to look the same.
    json::Value params;
  };
  // Of two id members the later counts, so ids 1 and 2 give 2. An empty method name passes here,
  // since the envelope only asks for a string.
  const Case cases[] = {
      {"null id is a request", R"({"jsonrpc":"2.0","method":"hello","id":null})", json::Value(), {}},
      {"notification", R"({"jsonrpc":"2.0","method":"hello"})", std::nullopt, {}},
      {"string id", R"({"jsonrpc":"2.0","method":"hello","id":"1"})", json::Value("1"), {}},
      {"last id wins", R"({"jsonrpc":"2.0","id":1,"method":"hello","id":2})", json::Value(2u), {}},
      {"params null", R"({"jsonrpc":"2.0","id":3,"method":"hello","params":null})", json::Value(3u), {}},
      {"params array kept", R"({"jsonrpc":"2.0","id":3,"method":"x","params":[1]})", json::Value(3u),
       json::Array{json::Value(1u)}},
      {"extra members ignored", R"({"jsonrpc":"2.0","id":3,"method":"","result":1,"error":2})", json::Value(3u), {}},
  };
  for (const Case& c : cases) {
    auto request = parse_request(json::parse(c.line).value());
    // Stops the test on a refusal, since the lines below read through the request.
    ASSERT_TRUE(request.ok()) << c.label;
    EXPECT_EQ(request->id, c.id) << c.label;
    EXPECT_EQ(request->params, c.params) << c.label;
  }
}

// An id keeps its type and value but not its spelling: 1e2 comes back as 100.0 and 1.50 as 1.5,
// while the string "1" stays a string and -7 gains no fraction.
TEST(Responses, IdsComeBackAsRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "1"}, {"\"1\"", "\"1\""}, {"1e2", "100.0"}, {"1.50", "1.5"}, {"-7", "-7"}, {"null", "null"},
  };
  for (const auto& [id, written] : cases) {
    EXPECT_EQ(success_response(json::parse(id).value(), json::Value(true)),
              std::string("{\"id\":") + written + ",\"jsonrpc\":\"2.0\",\"result\":true}")
        << id;
  }
}

TEST(Responses, ErrorShapes) {
  // With no data in the RpcError the data member is left out, not written as null.
  EXPECT_EQ(error_response(json::Value(7u), RpcError{-32601, "unknown method: x.y", std::nullopt}),
            R"({"error":{"code":-32601,"message":"unknown method: x.y"},"id":7,"jsonrpc":"2.0"})");
  // The raw string needs its own delimiter x, because the message ends in a parenthesis followed
  // by a quote, which would close a plain one.
  EXPECT_EQ(
      error_response(json::Value("a1"), rpc_error(Error::os_call("stat", "/tmp/nope", OsError::from_errno(2)))),
      R"x({"error":{"code":-32000,"data":{"errno":2,"op":"stat","path":"/tmp/nope"},"message":"stat /tmp/nope: No such file or directory (os error 2)"},"id":"a1","jsonrpc":"2.0"})x");
  // This failure has no errno, yet it is still a failed call: data is present and its errno is
  // null.
  EXPECT_EQ(
      error_response(json::Value(), rpc_error(Error::os_call("read", "/a", OsError::nul_in_path()))),
      R"({"error":{"code":-32000,"data":{"errno":null,"op":"read","path":"/a"},"message":"read /a: file name contained an unexpected NUL byte"},"id":null,"jsonrpc":"2.0"})");
  // The tab is escaped, while the two UTF-8 bytes of the accented letter go out unchanged.
  EXPECT_EQ(error_response(json::Value(1u), params_error("a\t\xc3\xa9")),
            "{\"error\":{\"code\":-32602,\"message\":\"a\\t\xc3\xa9\"},\"id\":1,\"jsonrpc\":\"2.0\"}");
  EXPECT_EQ(params_error("path must not be empty").text(), "[-32602] path must not be empty");
}

// The program's errors in protocol form: a refusal is -32602, any other failure -32000, and only
// a failed OS call carries data.
TEST(Responses, ProgramErrors) {
  struct Case {
    const char* label;
    Error error;
    // Holds the error object alone; the loop wraps it in the envelope with id 1.
    std::string expected;
  };
  const Case cases[] = {
      {"refusal", Error::refusal("path must not be empty"), R"({"code":-32602,"message":"path must not be empty"})"},
      {"failure", Error::failure("system clock is before 1970"),
       R"({"code":-32000,"message":"system clock is before 1970"})"},
      {"failed call", Error::os_call("list", "/x", OsError::from_errno(20)),
       R"x({"code":-32000,"data":{"errno":20,"op":"list","path":"/x"},"message":"list /x: Not a directory (os error 20)"})x"},
  };
  for (const Case& c : cases) {
    const std::string line = error_response(json::Value(1u), rpc_error(c.error));
    EXPECT_EQ(line, R"({"error":)" + c.expected + R"(,"id":1,"jsonrpc":"2.0"})") << c.label;
  }
}

// Large lent text and streamed text are left out of the line and written from where they lie;
// put back at their offsets they give exactly the response written whole.
TEST(Responses, LargePiecesAreSpilledNotCopied) {
  class Counting final : public TextProducer {
   public:
    // Counting's pieces are "[0", ",1", ",2" and "]", at most two bytes each, within the 8
    // declared here.
    std::size_t max_piece() const override { return 8; }
    bool produce(TextSink& sink) const override {
      sink.out += '[';
      for (int i = 0; i < 3; ++i) {
        if (i > 0) sink.out += ',';
        sink.out += std::to_string(i);
        // A false from the sink ends the production at once and is handed on to the caller.
        if (!sink.piece_done()) return false;
      }
      sink.out += ']';
      return sink.piece_done();
    }
  };
  // The quotes make this a complete JSON string of SPILL_BYTES + 2 bytes. It must outlive the
  // pieces and the spills, which refer to its bytes.
  const std::string lent = "\"" + std::string(SPILL_BYTES, 'B') + "\"";
  Pieces pieces;
  pieces.append(R"({"data":)");
  pieces.lend(lent);
  pieces.append(R"(,"list":)");
  // Streamed text is spilled whatever its length: this list is only seven bytes. The lent "[3]"
  // below is short and stays in the line, so two spills are expected, not three.
  pieces.stream(std::make_shared<Counting>());
  pieces.append(R"(,"tiny":)");
  pieces.lend("[3]");
  pieces.append("}");
  const Answer answer(std::move(pieces));

  std::vector<Spill> spills;
  std::string text;
  append_success_response(json::Value(1u), answer, text, spills);
  ASSERT_EQ(spills.size(), 2u);
  // Equal pointers, not just equal text, show that the lent string was not copied.
  EXPECT_EQ(spills[0].text.data(), lent.data());
  ASSERT_NE(spills[1].producer, nullptr);
  text.insert(spills[1].offset, "[0,1,2]");  // the later one first: offsets are in the text without them
  text.insert(spills[0].offset, spills[0].text);
  const std::string whole = R"({"id":1,"jsonrpc":"2.0","result":{"data":)" + lent + R"(,"list":[0,1,2],"tiny":[3]}})";
  EXPECT_EQ(text, whole);
  // The same answer is written a second time, now with nothing left out, so writing it must not
  // use it up.
  EXPECT_EQ(success_response(json::Value(1u), answer), whole);
}

// The params are added as b, then a, and come out sorted. A notification has no id member at all.
TEST(Responses, Notification) {
  json::Object params;
  params.emplace("b", 1u);
  params.emplace("a", 2u);
  EXPECT_EQ(notification("stats.tick", params), R"({"jsonrpc":"2.0","method":"stats.tick","params":{"a":2,"b":1}})");
}

}  // namespace
}  // namespace ivra
