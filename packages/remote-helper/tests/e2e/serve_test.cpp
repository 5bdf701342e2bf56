// The serve loop end to end: the built executable over pipes, transcripts compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace ivra::testing {
namespace {

// Checks the helper's serve loop from outside: requests go in as lines on standard input, and
// standard output, standard error and exit status are compared with fixed text. Table cases and
// the size test hand over the whole input at once through serve_with, while the tests that depend
// on timing or on a closed pipe drive a live ServeProcess step by step. Expected answers are exact
// bytes, so key order counts too (error, id, jsonrpc). This constant carries no line feed because
// it is also compared with read_line; transcripts append one.
const std::string UNKNOWN_X_1 = R"({"error":{"code":-32601,"message":"unknown method: x"},"id":1,"jsonrpc":"2.0"})";

RunResult serve_with(const std::string& input) { return run({"serve"}, {.input = input}); }

// The answer to a line that is not UTF-8, line feed included.
std::string not_utf8(const std::string& detail) {
  // The detail is spliced in unescaped, so it must hold no quotes or backslashes. The id is null
  // because the line is refused before its id can be read.
  return R"({"error":{"code":-32700,"message":"input is not valid UTF-8: )" + detail +
         R"("},"id":null,"jsonrpc":"2.0"})"
         "\n";
}

TEST(Serve, Transcripts) {
  using namespace std::string_literals;  // lines with NUL bytes
  // Without the s suffix a literal becomes a std::string only up to its first NUL, and the UTF-16
  // cases would shrink to a few bytes or none.
  struct Case {
    const char* label;
    std::string input;
    std::string output;
  };
  // Columns count from 1 after the leading blanks: in {"a":} the closing brace is column 6, not 9.
  // UTF-8 indexes count bytes from 0: in the Latin-1 case the opening quote of the method value is
  // byte 33, caf takes 34 to 36, and the bad byte is 37. A cut sequence reads "invalid ... of 2
  // bytes" when a line feed follows it, but "incomplete" when the input ends there.
  const Case cases[] = {
      {"blank lines write nothing", "\n   \n\r\n\t \xc2\xa0\n", ""},
      {"CRLF like LF", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\r\n", UNKNOWN_X_1 + "\n"},
      {"last line without line feed", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}", UNKNOWN_X_1 + "\n"},
      {"two requests in one write",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"nope\"}\n",
       UNKNOWN_X_1 + "\n" + R"({"error":{"code":-32601,"message":"unknown method: nope"},"id":2,"jsonrpc":"2.0"})" +
           "\n"},
      {"leading blanks do not count in columns", "   {\"a\":}\n",
       R"({"error":{"code":-32700,"message":"invalid JSON: expected value at line 1 column 6"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"invalid UTF-8 at offset 10", "{\"jsonrpc\"\xff:1}\n",
       R"({"error":{"code":-32700,"message":"input is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 10"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"truncated sequence before the line feed", "\"\xe2\x82\n",
       R"({"error":{"code":-32700,"message":"input is not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 1"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"truncated sequence at the end of input", "\"\xe2\x82",
       R"({"error":{"code":-32700,"message":"input is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      // Bytes that are not UTF-8 refuse the whole line before the JSON grammar sees it, wherever
      // they stand.
      {"Latin-1 text", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"caf\xe9\"}\n",
       not_utf8("invalid utf-8 sequence of 1 bytes from index 37")},
      {"UTF-16 with a byte-order mark", "\xff\xfe[\0\"\0\xe9\0\"\0]\0\n"s,
       not_utf8("invalid utf-8 sequence of 1 bytes from index 0")},
      {"UTF-16 without a byte-order mark", "\0[\0\"\0\xe9\0\"\0]\n"s,
       not_utf8("invalid utf-8 sequence of 1 bytes from index 5")},
      {"inside a number", "{\"jsonrpc\":\"2.0\",\"id\":12\xe5,\"method\":\"x\"}\n",
       not_utf8("invalid utf-8 sequence of 1 bytes from index 24")},
      {"inside an escape", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\\u\xe5\"}\n",
       not_utf8("invalid utf-8 sequence of 1 bytes from index 36")},
      {"inside a key", "{\"jsonrpc\":\"2.0\",\"id\":1,\"\xb9\":0,\"method\":\"x\"}\n",
       not_utf8("invalid utf-8 sequence of 1 bytes from index 25")},
      {"positional params before the method lookup",
       R"({"jsonrpc":"2.0","id":4,"method":"nope","params":[]})"
       "\n",
       R"({"error":{"code":-32602,"message":"params must be an object; positional params are not supported"},"id":4,"jsonrpc":"2.0"})"
       "\n"},
      {"names match exactly",
       R"({"jsonrpc":"2.0","id":1,"method":"Hello"})"
       "\n"
       R"({"jsonrpc":"2.0","id":2,"method":"hello "})"
       "\n"
       R"({"jsonrpc":"2.0","id":3,"method":"fs_list"})"
       "\n",
       R"({"error":{"code":-32601,"message":"unknown method: Hello"},"id":1,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":"unknown method: hello "},"id":2,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":"unknown method: fs_list"},"id":3,"jsonrpc":"2.0"})"
       "\n"},
      {"bad notification envelope is answered",
       R"({"jsonrpc":"1.0","method":"x"})"
       "\n",
       R"({"error":{"code":-32600,"message":"jsonrpc must be the string \"2.0\""},"id":null,"jsonrpc":"2.0"})"
       "\n"},
  };
  // A new helper runs for each case, so no state carries over, and the EXPECT checks let later
  // cases run after a failure.
  for (const Case& c : cases) {
    RunResult r = serve_with(c.input);
    EXPECT_EQ(r.out, c.output) << c.label;
    // Refused requests are answered on standard output only; they neither log here nor change the
    // exit status.
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(r.status, 0) << c.label;
  }
}

TEST(Serve, LineLimitCountsTheLineFeed) {
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"x"})";
  // Trailing spaces are legal JSON whitespace, so only the length differs. The request is 37
  // bytes, so 4194266 spaces and the line feed make exactly 4194304.
  std::string at_limit = request + std::string(4194304 - request.size() - 1, ' ') + "\n";
  ASSERT_EQ(at_limit.size(), 4194304u);
  std::string over_limit = request + std::string(4194305 - request.size() - 1, ' ') + "\n";
  // Blank lines normally write nothing, but one over the limit is still answered with the error.
  std::string spaces_over_limit = std::string(4194305, ' ') + "\n";
  // The short request at the end shows that the loop finds the next line start after dropping two
  // long lines.
  RunResult r = serve_with(at_limit + over_limit + spaces_over_limit + request + "\n");
  // The id is null even for the line that holds id 1, since an overlong line is not parsed.
  const std::string too_long =
      R"({"error":{"code":-32700,"message":"request line exceeds 4194304 bytes"},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(r.out, UNKNOWN_X_1 + "\n" + too_long + "\n" + too_long + "\n" + UNKNOWN_X_1 + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Serve, FailedNotificationGoesToStandardError) {
  // Neither line has an id, so neither may get a response: the unknown method is reported on
  // standard error, and the successful hello leaves no trace.
  RunResult r = serve_with(R"({"jsonrpc":"2.0","method":"x"})"
                           "\n"
                           R"({"jsonrpc":"2.0","method":"hello"})"
                           "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ivra-helper: notification x failed: [-32601] unknown method: x\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Serve, AnswersInOrderWhileTheClientWaits) {
  ServeProcess helper;
  helper.send(R"({"jsonrpc":"2.0","id":1,"method":"x"})"
              "\n");
  // Reading before the next send matters: a helper that held its answer back until more input or
  // the end of input would hang here.
  EXPECT_EQ(helper.read_line(), UNKNOWN_X_1);
  helper.send(R"({"jsonrpc":"2.0","id":"s","method":"hello","params":{"any":1}})"
              "\n");
  auto hello = helper.read_line();
  // Must stop the test on failure, because the lines below dereference the optional.
  ASSERT_TRUE(hello);
  // rfind from position 0 matches only a prefix. The addresses depend on the machine, so just the
  // fixed parts around them are compared.
  EXPECT_EQ(hello->rfind(R"({"id":"s","jsonrpc":"2.0","result":{"addrs":[)", 0), 0u) << *hello;
  EXPECT_NE(hello->find(R"("caps":["stats","fs")"), std::string::npos) << *hello;
  EXPECT_NE(hello->find(R"("version":"0.2.0"}})"), std::string::npos) << *hello;
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

TEST(Serve, VanishedReaderIsACleanEnd) {
  ServeProcess helper;
  // The reader has to go before the request is sent, so that the answer meets a pipe nobody reads.
  // Death by SIGPIPE would not give status 0.
  helper.close_output_reader();
  helper.send(R"({"jsonrpc":"2.0","id":1,"method":"x"})"
              "\n");
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.err(), "");
}

TEST(Serve, RunsWithStandardStreamsClosed) {
  RunResult r =
      run({"-c", "exec \"$0\" serve >&- 2>&-", helper_path()}, {.input = R"({"jsonrpc":"2.0","id":1,"method":"x"})"
                                                                         "\n",
                                                                .program = "/bin/sh"});
  EXPECT_EQ(r.status, 0);
  // With standard input closed the helper is expected to end as on empty input: no output, status
  // 0.
  r = run({"-c", "exec \"$0\" serve <&-", helper_path()}, {.program = "/bin/sh"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace ivra::testing
