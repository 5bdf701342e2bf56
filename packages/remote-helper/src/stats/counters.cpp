#include "stats/counters.h"

#include <limits>

namespace ivra::stats {
namespace {

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// How far `now` is ahead of `before`, kept as the newest, by their 32-bit difference, which
// holds across a wrap. A difference past 2^31 is a sample taken before `before` (two threads
// sample, then add in the other order), not 2^31 ticks since: it adds nothing, and `before`
// stays the newer.
std::uint32_t growth(std::uint32_t& before, std::uint32_t now) {
  const std::uint32_t ahead = now - before;
  if (ahead > std::numeric_limits<std::int32_t>::max()) return 0;
  before = now;
  return ahead;
}

}  // namespace

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > MAX_U64 - b ? MAX_U64 : a + b; }

std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > MAX_U64 / a ? MAX_U64 : a * b;
}

std::uint64_t subtract_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

CpuTicks TickTotals::add(std::span<const ProcessorTicks> processors) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::size_t known = previous_.size();
  if (known < processors.size()) previous_.resize(processors.size());
  for (std::size_t i = 0; i < processors.size(); ++i) {
    const ProcessorTicks& now = processors[i];
    ProcessorTicks& before = previous_[i];
    if (i >= known) {  // not seen before: its whole count
      totals_.user += now.user;
      totals_.system += now.system;
      totals_.idle += now.idle;
      totals_.nice += now.nice;
      before = now;
      continue;
    }
    totals_.user += growth(before.user, now.user);
    totals_.system += growth(before.system, now.system);
    totals_.idle += growth(before.idle, now.idle);
    totals_.nice += growth(before.nice, now.nice);
  }
  return totals_;
}

LinkCounters counters_of(std::string_view name, const std::optional<CounterRow>& row, LinkCounters listed) {
  if (row && !row->name.empty() && row->name == name) return row->counters;
  return listed;
}

}  // namespace ivra::stats
