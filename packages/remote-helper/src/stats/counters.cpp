#include "stats/counters.h"

#include <limits>

namespace ivra::stats {
namespace {

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > MAX_U64 - b ? MAX_U64 : a + b; }

std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > MAX_U64 / a ? MAX_U64 : a * b;
}

std::uint64_t subtract_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

CpuTicks TickTotals::add(std::span<const ProcessorTicks> processors) {
  std::lock_guard<std::mutex> guard(lock_);
  if (previous_.size() < processors.size()) previous_.resize(processors.size());
  for (std::size_t i = 0; i < processors.size(); ++i) {
    const ProcessorTicks& now = processors[i];
    ProcessorTicks& before = previous_[i];
    // Unsigned 32-bit subtraction: the growth even across a wrap.
    totals_.user += static_cast<std::uint32_t>(now.user - before.user);
    totals_.system += static_cast<std::uint32_t>(now.system - before.system);
    totals_.idle += static_cast<std::uint32_t>(now.idle - before.idle);
    totals_.nice += static_cast<std::uint32_t>(now.nice - before.nice);
    before = now;
  }
  return totals_;
}

LinkCounters counters_of(std::string_view name, const std::optional<CounterRow>& row, LinkCounters listed) {
  if (row && !row->name.empty() && row->name == name) return row->counters;
  return listed;
}

}  // namespace ivra::stats
