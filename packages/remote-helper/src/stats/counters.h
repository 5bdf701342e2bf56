// Counter arithmetic shared by the sampler and the back ends, with no system call in it, so that
// it is tested on every system: saturating sums and products, per-processor tick counters that
// wrap at 32 bits, and the choice of an interface's byte counters.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "stats/platform.h"

namespace ivra::stats {

// a + b, or 2^64-1 when that overflows.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);
// a * b, or 2^64-1 when that overflows.
std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b);
// a - b, or 0 when b is the larger.
std::uint64_t subtract_floor(std::uint64_t a, std::uint64_t b);

// One processor's tick counters as the system keeps them: 32 bits each, wrapping.
struct ProcessorTicks {
  std::uint32_t user = 0;
  std::uint32_t system = 0;
  std::uint32_t idle = 0;
  std::uint32_t nice = 0;
};

// Sums per-processor counters into 64-bit totals that only grow: each call adds every
// processor's growth since the newest counters seen, taken as a 32-bit difference, so a counter
// that wraps (after some 497 days of one state at 100 Hz) costs nothing. Safe on two threads at
// once, also when they sample in one order and add in the other: a counter older than the
// newest seen adds nothing.
class TickTotals {
 public:
  // The totals after adding `processors`; a processor not seen before adds its whole count.
  // std::bad_alloc when memory is short, the totals then unchanged.
  CpuTicks add(std::span<const ProcessorTicks> processors);

 private:
  std::mutex lock_;
  std::vector<ProcessorTicks> previous_;  // under lock_
  CpuTicks totals_;                       // under lock_
};

// A row of the system's 64-bit interface counters, read by interface index, and the name in it.
struct CounterRow {
  std::string_view name;
  LinkCounters counters;
};

// The counters of the interface `name`: the row's when the row is that interface's (an index
// freed by an interface that went away may be another's by the time the row is read), else
// `listed`, the interface list's own counters.
LinkCounters counters_of(std::string_view name, const std::optional<CounterRow>& row, LinkCounters listed);

}  // namespace ivra::stats
