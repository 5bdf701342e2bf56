// The parameter readers every handler uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "json_reader.h"
#include "params.h"

namespace ivra {
namespace {

// A reader's outcome as text: the value, "none", or "! {message}" for a refusal (which must be
// a refusal, not a failed call).
template <typename T>
std::string outcome(const Result<T>& result) {
  if (!result.ok()) {
    // The kind matters to callers: rpc_error turns a refusal into -32602 and other failures into
    // -32000.
    EXPECT_EQ(result.error().kind(), Error::Kind::refused);
    EXPECT_FALSE(result.error().call().has_value());
    return "! " + result.error().message();
  }
  const T& value = result.value();
  // The branches must be chosen at compile time, since each body compiles only for some of the
  // types: a string cannot be a condition, for one.
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // An absent path and a path spelled "none" would read the same here, so no row may use that
    // text as a path.
    return value ? *value : "none";
  } else {
    // What remains is the plain string of require_path, returned as it is, even when empty.
    return value;
  }
}

TEST(ParameterReaders, Table) {
  struct Case {
    const char* label;
    const char* reader;  // path, optional_path, hidden, offset, interval_ms
    std::string params;
    std::string expected;
  };
  // For path, null is a wrong type and differs from a missing member; for the optional readers
  // null counts as absent. The offset rows separate two refusals: another JSON type "must be a
  // number", while a number that does not fit "must be a non-negative integer".
  // 18446744073709551615 is the largest 64-bit value and passes, one more is refused, and 2.0 and
  // 1e3 are refused for their spelling although their values are whole.
  const Case cases[] = {
      {"no params", "path", "null", "! missing required param: path"},
      {"absent", "path", "{}", "! missing required param: path"},
      {"names match exactly", "path", R"({"Path":"/x"})", "! missing required param: path"},
      {"null", "path", R"({"path":null})", "! path must be a string"},
      {"number", "path", R"({"path":5})", "! path must be a string"},
      {"string", "path", R"({"path":"/x","other":[1]})", "/x"},
      {"empty string is a string", "path", R"({"path":""})", ""},
      {"absent", "optional_path", "{}", "none"},
      {"no params", "optional_path", "null", "none"},
      {"null", "optional_path", R"({"path":null})", "none"},
      {"string", "optional_path", R"({"path":"~/a"})", "~/a"},
      {"boolean", "optional_path", R"({"path":true})", "! path must be a string"},
      {"absent", "hidden", "{}", "false"},
      {"null", "hidden", R"({"hidden":null})", "false"},
      {"true", "hidden", R"({"hidden":true})", "true"},
      {"string", "hidden", R"({"hidden":"yes"})", "! hidden must be a boolean"},
      {"number", "hidden", R"({"hidden":1})", "! hidden must be a boolean"},
      {"absent gives the default", "offset", "{}", "7"},
      {"null gives the default", "offset", R"({"offset":null})", "7"},
      {"zero", "offset", R"({"offset":0})", "0"},
      {"largest", "offset", R"({"offset":18446744073709551615})", "18446744073709551615"},
      {"above 64 bits", "offset", R"({"offset":18446744073709551616})", "! offset must be a non-negative integer"},
      {"negative", "offset", R"({"offset":-1})", "! offset must be a non-negative integer"},
      {"fraction", "offset", R"({"offset":2.0})", "! offset must be a non-negative integer"},
      {"exponent", "offset", R"({"offset":1e3})", "! offset must be a non-negative integer"},
      {"string", "offset", R"({"offset":"5"})", "! offset must be a number"},
      {"boolean", "offset", R"({"offset":false})", "! offset must be a number"},
      {"array", "offset", R"({"offset":[1]})", "! offset must be a number"},
      {"object", "offset", R"({"offset":{}})", "! offset must be a number"},
      {"name as given", "interval_ms", R"({"interval_ms":"1"})", "! interval_ms must be a number"},
  };
  for (const Case& c : cases) {
    auto params = json::parse(c.params);
    ASSERT_TRUE(params.ok()) << c.label;
    // Refers into params, which lives until the end of this turn of the loop.
    const json::Value& p = params.value();
    const std::string reader = c.reader;
    std::string got;
    // One of these lines runs for each row. A reader name matching none would leave got empty, so
    // a new reader needs its own line here.
    if (reader == "path") got = outcome(require_path(p));
    if (reader == "optional_path") got = outcome(optional_path(p));
    if (reader == "hidden") got = outcome(optional_bool(p, "hidden"));
    // The default is 7, not 0, so that a default can be told from an offset of zero. The reader's
    // name is also the member's name, which shows that the message uses the name it was given.
    if (reader == "offset" || reader == "interval_ms") got = outcome(optional_u64(p, reader, 7));
    // Labels such as "absent" occur under several readers, so the reader is printed as well.
    EXPECT_EQ(got, c.expected) << c.reader << ": " << c.label;
  }
}

}  // namespace
}  // namespace ivra
