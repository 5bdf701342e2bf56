// The parameter readers every handler uses: one named member of an object `params` (null means
// every member is absent). Each failure is a refusal naming the parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json_value.h"

namespace ivra {

// "path", required and a string.
Result<std::string> require_path(const json::Value& params);
// "path", absent or null (nothing) or a string.
Result<std::optional<std::string>> optional_path(const json::Value& params);
// `name`, absent or null (false) or a boolean.
Result<bool> optional_bool(const json::Value& params, std::string_view name);
// `name`, absent or null (`fallback`) or an integer from 0 to 2^64-1.
Result<std::uint64_t> optional_u64(const json::Value& params, std::string_view name, std::uint64_t fallback);

}  // namespace ivra
