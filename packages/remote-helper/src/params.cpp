/*
 * Turns untyped JSON params into typed values through one lookup, so params that are not an object
 * read the same as an object without the member. The required reader refuses an absent member; the
 * optional ones give their default for absent or null and refuse a wrong type.
 */
#include "params.h"

namespace ivra {
namespace {

const json::Value* member(const json::Value& params, std::string_view name) {
  return params.is_object() ? params.find(name) : nullptr;
}

}  // namespace

Result<std::string> require_path(const json::Value& params) {
  const json::Value* path = member(params, "path");
  // An explicit null gets past this test, since the member exists, and is refused below as a
  // non-string.
  if (path == nullptr) return Error::refusal("missing required param: path");
  const std::string* text = path->get_string();
  if (text == nullptr) return Error::refusal("path must be a string");
  return *text;
}

Result<std::optional<std::string>> optional_path(const json::Value& params) {
  const json::Value* path = member(params, "path");
  if (path == nullptr || path->is_null()) return std::optional<std::string>();
  const std::string* text = path->get_string();
  if (text == nullptr) return Error::refusal("path must be a string");
  return std::optional<std::string>(*text);
}

Result<bool> optional_bool(const json::Value& params, std::string_view name) {
  const json::Value* value = member(params, name);
  if (value == nullptr || value->is_null()) return false;
  const std::optional<bool> flag = value->get_bool();
  if (!flag) return Error::refusal(std::string(name) + " must be a boolean");
  return *flag;
}

Result<std::uint64_t> optional_u64(const json::Value& params, std::string_view name, std::uint64_t fallback) {
  const json::Value* value = member(params, name);
  if (value == nullptr || value->is_null()) return fallback;
  if (const std::optional<std::uint64_t> count = value->get_u64()) return *count;
  // Reached only when get_u64 gave nothing, so a number here is one such as -1, and the wording
  // tells it apart from a value of another type.
  if (value->is_number()) return Error::refusal(std::string(name) + " must be a non-negative integer");
  return Error::refusal(std::string(name) + " must be a number");
}

}  // namespace ivra
