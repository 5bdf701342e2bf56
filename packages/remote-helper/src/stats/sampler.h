// One sample of host statistics and its JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "json_value.h"
#include "stats/platform.h"

namespace ivra::stats {

// The previous CPU sample of one caller, so that a repeated caller measures since its last call.
struct CpuSample {
  std::uint64_t total_ticks = 0;
  std::uint64_t idle_ticks = 0;
  MonoTime taken_at;
};

using CpuBaseline = std::optional<CpuSample>;

struct MemStats {
  std::uint64_t total = 0;  // bytes of physical memory
  std::uint64_t used = 0;   // bytes, never above total
};

struct DiskStats {
  std::string mount;  // "/" when it cannot be had
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};

struct NetStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

struct StatsSnapshot {
  std::string hostname;
  std::uint64_t uptime_s = 0;
  double load[3] = {0, 0, 0};
  double cpu_pct = 0;
  MemStats mem;
  DiskStats disk;
  NetStats net;
};

// One complete sample. `path` is the client's text as received (none: the home directory);
// `baseline` is read and replaced once the CPU step has completed. Fails with the first failing
// step's error: path resolution (a refusal or the home directory's failure), an interior NUL (a
// refusal), statvfs (a failed call, with the path's display text), then the platform's own
// failures of boot time, a clock before 1970, load averages, CPU ticks, memory and interfaces.
Result<StatsSnapshot> sample_stats(const Platform& platform, const std::optional<std::string>& path,
                                   CpuBaseline& baseline);

// The busy share between two samples in percent, 0.0 to 100.0 with one decimal (halves away
// from zero); 0.0 when the total did not grow.
double cpu_percent(const CpuSample& baseline, const CpuSample& current);

// Received and sent bytes summed over the non-loopback link-level interfaces, saturating. The
// platform's failure when the list cannot be had.
Result<std::pair<std::uint64_t, std::uint64_t>> read_network_totals(const Platform& platform);

// Sleeps the whole `milliseconds`, resuming after signals.
void sleep_fully(const Platform& platform, std::uint64_t milliseconds);

// The snapshot as the seven-key object of stats.get and stats.tick; doubles that are not finite
// are written as null by the JSON writer.
json::Value stats_to_json(const StatsSnapshot& snapshot);

}  // namespace ivra::stats
