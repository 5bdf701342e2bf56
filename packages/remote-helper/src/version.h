#pragma once

#include <string_view>

namespace ivra {

// Printed by `version`, sent by `hello`, recorded in helper.json.
inline constexpr std::string_view VERSION = "0.2.0";

}  // namespace ivra
