# Writes INPUT as a C++ byte array named SHIM_SCRIPT into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "('[^']+','[^']+','[^']+','[^']+','[^']+','[^']+','[^']+','[^']+','[^']+','[^']+','[^']+','[^']+',)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from src/shim/ivra by cmake/embed.cmake. Do not edit.
#include <string_view>

namespace ivra {
namespace {
const char kShimBytes[] = {
${bytes}0};
}  // namespace
extern const std::string_view SHIM_SCRIPT;
const std::string_view SHIM_SCRIPT{kShimBytes, ${byte_count}};
}  // namespace ivra
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
