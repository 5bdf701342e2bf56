// The protocol document (protocol/openrpc.json) against the program: the same methods as the
// method table, and the same version. tools/protocol.py checks the rest: the document against
// the OpenRPC meta-schema, and every line the end-to-end tests exchange against the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json.h"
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
  for (std::string_view name : method_names()) table.emplace_back(name);
  std::sort(described.begin(), described.end());
  std::sort(table.begin(), table.end());
  EXPECT_EQ(described, table);
  EXPECT_EQ(sent_by_helper, std::vector<std::string>{"stats.tick"});
}

TEST(ProtocolDocument, CarriesTheHelpersVersion) {
  const json::Value document = read_document();
  EXPECT_EQ(at(document, {"info", "version"}), json::Value(VERSION));
  EXPECT_EQ(at(document, {"components", "schemas", "Greeting", "properties", "version", "const"}),
            json::Value(VERSION));
}

}  // namespace
}  // namespace ivra::testing
