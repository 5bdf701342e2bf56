// The fuzz targets' one assertion: a broken property prints what broke and aborts, so
// libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ivra::fuzz {

// Returns when `ok`; otherwise prints `what` and `detail` to standard error and aborts.
inline void require(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace ivra::fuzz
