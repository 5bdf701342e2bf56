// One sample of host statistics and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.h"
#include "result.h"

namespace ivra::stats {

struct MonoTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

// The previous CPU sample of one caller, so that a repeated caller measures since its last call.
struct CpuSample {
  std::uint64_t total_ticks = 0;
  std::uint64_t idle_ticks = 0;
  MonoTime taken_at;
};

using CpuBaseline = std::optional<CpuSample>;

}  // namespace ivra::stats
