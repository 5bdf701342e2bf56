// One sample of host statistics and its JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

class Platform;

// One complete sample. `path` is the client's text as received (none: the home directory);
// `baseline` is read and replaced once the CPU step has completed. Fails with the first failing
// step's error: path resolution (-32602 or -32000), an interior NUL (-32602), statvfs, sysctl,
// a clock before 1970, getloadavg, the CPU and VM counters, getifaddrs (all -32000).
Result<StatsSnapshot> sample_stats(const Platform& platform, const std::optional<std::string>& path,
                                   CpuBaseline& baseline);

// The busy share between two samples in percent, 0.0 to 100.0 with one decimal (halves away
// from zero); 0.0 when the total did not grow.
double cpu_percent(const CpuSample& baseline, const CpuSample& current);

// The value of sysctl `name`, exactly `size` bytes. An io failure (op "sysctl") or -32000 when
// another size came back.
Result<std::string> read_sysctl(const Platform& platform, const char* name, std::size_t size);

// Received and sent bytes summed over the non-loopback link-level interfaces, saturating. An io
// failure (op "getifaddrs") when the list cannot be had.
Result<std::pair<std::uint64_t, std::uint64_t>> read_network_totals(const Platform& platform);

// Sleeps the whole `milliseconds`, resuming after signals.
void sleep_fully(const Platform& platform, std::uint64_t milliseconds);

// The snapshot as the seven-key object of stats.get and stats.tick; doubles that are not finite
// are written as null by the JSON writer.
json::Value stats_to_json(const StatsSnapshot& snapshot);

}  // namespace ivra::stats
