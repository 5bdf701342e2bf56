// The protocol document (protocol/openrpc.json) against the program: the same methods as the
// method table, and the same version. tools/protocol.py checks the rest: the document against
// the OpenRPC meta-schema, and every line the end-to-end tests exchange against the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json_reader.h"
#include "methods.h"
#include "support.h"
#include "version.h"

namespace ivra::testing {
namespace {

json::Value read_document() {
  auto parsed = json::parse(read_file_text(IVRA_SOURCE_DIR "/protocol/openrpc.json"));
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().text());
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

const json::Value& at(const json::Value& value, std::initializer_list<std::string_view> keys) {
  static const json::Value missing;
  const json::Value* v = &value;
  for (std::string_view key : keys) {
    v = v->is_object() ? v->find(key) : nullptr;
    if (v == nullptr) return missing;
  }
  return *v;
}

TEST(ProtocolDocument, DescribesEveryMethodOfTheTableAndNoOther) {
  const json::Value document = read_document();
  std::vector<std::string> described, sent_by_helper;
  for (const json::Value& method : at(document, {"methods"}).as_array()) {
    const std::string& name = at(method, {"name"}).as_string();
    (at(method, {"x-sent-by"}).is_null() ? described : sent_by_helper).push_back(name);
  }
  std::vector<std::string> table;
  for (const Method& method : method_table()) table.emplace_back(method.name);
  std::sort(described.begin(), described.end());
  std::sort(table.begin(), table.end());
  EXPECT_EQ(described, table);
  EXPECT_EQ(sent_by_helper, std::vector<std::string>{"stats.tick"});
}

// The sweeps call every method with its row's typical params: they must be params the document
// names for that method, so that a renamed parameter cannot leave a sweep calling nothing real.
TEST(ProtocolDocument, NamesEveryParamOfTheTablesTypicalCalls) {
  const json::Value document = read_document();
  for (const Method& row : method_table()) {
    SCOPED_TRACE(std::string(row.name));
    std::vector<std::string> documented;
    for (const json::Value& method : at(document, {"methods"}).as_array()) {
      if (at(method, {"name"}).as_string() != row.name) continue;
      for (const json::Value& param : at(method, {"params"}).as_array())
        documented.push_back(at(param, {"name"}).as_string());
    }
    if (row.typical_params.empty()) continue;
    auto typical = json::parse(row.typical_params);
    ASSERT_TRUE(typical.ok()) << row.typical_params;
    ASSERT_TRUE(typical.value().is_object()) << row.typical_params;
    for (const auto& member : typical.value().as_object()) {
      EXPECT_NE(std::find(documented.begin(), documented.end(), member.first), documented.end()) << member.first;
    }
  }
}

TEST(ProtocolDocument, CarriesTheHelpersVersion) {
  const json::Value document = read_document();
  EXPECT_EQ(at(document, {"info", "version"}), json::Value(VERSION));
  EXPECT_EQ(at(document, {"components", "schemas", "Greeting", "properties", "version", "const"}),
            json::Value(VERSION));
}

}  // namespace
}  // namespace ivra::testing
