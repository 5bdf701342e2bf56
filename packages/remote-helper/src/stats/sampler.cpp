/*
 * Gathers disk, host name, uptime, load, processor, memory and network figures through a Platform
 * and turns the snapshot into JSON. The steps of sample_stats run in sequence, and the first one
 * to return an error ends the snapshot with it. What survives between calls is the caller's
 * CpuBaseline, which the processor step reads and then overwrites without a lock, so calls sharing
 * one must not overlap. Odd counter values are clamped rather than allowed to wrap.
 */
#include "stats/sampler.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "host.h"
#include "os.h"
#include "paths.h"
#include "stats/counters.h"
#include "text.h"

namespace ivra::stats {
namespace {

constexpr std::int64_t BASELINE_MAX_AGE_NS = 30 * NANOS_PER_SECOND;
// The same wait as CPU_WAIT_MS in another unit; change both together.
constexpr std::int64_t CPU_WAIT_NS = 120'000'000;
constexpr std::uint64_t CPU_WAIT_MS = 120;
constexpr std::size_t MAX_MOUNT_BYTES = 1024;
constexpr std::uint64_t FALLBACK_PAGE_SIZE = 4096;

// Nanoseconds from `from` to `to`, or nothing when `to` is earlier. Capped at an hour, far past
// any age the baseline rule asks about.
std::optional<std::int64_t> nanoseconds_between(MonoTime from, MonoTime to) {
  if (to.seconds < from.seconds || (to.seconds == from.seconds && to.nanoseconds < from.nanoseconds)) {
    return std::nullopt;
  }
  std::int64_t seconds = to.seconds - from.seconds;
  // Capping before the multiplication keeps the product from overflowing.
  if (seconds > 3600) return 3600 * NANOS_PER_SECOND;
  // The nanosecond term may be negative: from 10 s 900,000,000 ns to 12 s 100,000,000 ns is 2 s
  // less 800,000,000 ns, or 1,200,000,000 ns.
  return seconds * NANOS_PER_SECOND + (to.nanoseconds - from.nanoseconds);
}

// The disk step for `path`, the bytes the OS is asked about; `shown` is its display text, which
// errors carry.
Result<DiskStats> read_disk(const Platform& platform, const std::string& path, const std::string& shown) {
  const Expected<FsSize, OsError> measured = platform.file_system(path);
  if (!measured.ok()) return Error::os_call("statvfs", shown, measured.error());
  const FsSize& size = measured.value();
  // Block counts are in fragments; the block size stands in when the fragment size is zero. With
  // 4096-byte fragments, 1000 blocks and 250 free, the total is 4,096,000 bytes and 3,072,000 are
  // used.
  std::uint64_t block = size.fragment_size != 0 ? size.fragment_size : size.block_size;
  std::uint64_t used_blocks = subtract_floor(size.blocks, size.free_blocks);
  DiskStats disk{"/", multiply_saturating(size.blocks, block), multiply_saturating(used_blocks, block)};

  // A missing mount point is no error: the "/" set above stays, as it does for an empty or
  // non-UTF-8 name.
  if (const std::optional<std::string> mount = platform.mount_point(path)) {
    std::string_view bytes(*mount);
    // Without a NUL, find returns npos and the minimum is the length limit.
    bytes = bytes.substr(0, std::min(bytes.find('\0'), MAX_MOUNT_BYTES));
    if (!bytes.empty() && text::is_utf8(bytes)) disk.mount = std::string(bytes);
  }
  return disk;
}

Result<std::uint64_t> read_uptime(const Platform& platform) {
  IVRA_ASSIGN_OR_RETURN(const std::int64_t boot_seconds, platform.boot_time());
  WallTime now = platform.wall_clock();
  if (now.seconds < 0) return Error::failure("system clock is before 1970");
  // A boot time at or after the wall clock gives zero, which also keeps the subtraction below from
  // wrapping.
  if (boot_seconds >= now.seconds) return std::uint64_t{0};
  // Unsigned: the difference of a non-negative and any signed 64-bit value fits.
  return static_cast<std::uint64_t>(now.seconds) - static_cast<std::uint64_t>(boot_seconds);
}

Result<CpuSample> read_cpu(const Platform& platform) {
  IVRA_ASSIGN_OR_RETURN(const CpuTicks ticks, platform.cpu_ticks());
  std::uint64_t total =
      add_saturating(add_saturating(ticks.user, ticks.system), add_saturating(ticks.idle, ticks.nice));
  // The time stays unset here; measure_cpu fills it in before storing the sample.
  return CpuSample{total, ticks.idle, {}};
}

// Growth in ticks is enough for a slot under 30 s old. With equal totals, one 50 ms old is
// refused, while one 200 ms old serves and yields 0 percent. If the clock reads earlier than the
// slot, the age is unknown and only tick growth counts.
bool baseline_serves(const CpuBaseline& slot, const CpuSample& current, MonoTime now) {
  if (!slot) return false;
  std::optional<std::int64_t> age = nanoseconds_between(slot->taken_at, now);
  if (age.value_or(0) >= BASELINE_MAX_AGE_NS) return false;
  return current.total_ticks > slot->total_ticks || (age && *age >= CPU_WAIT_NS);
}

// The CPU step: compares against the slot when it serves, else against a sample taken 120 ms
// earlier; the slot then holds the newest sample.
Result<double> measure_cpu(const Platform& platform, CpuBaseline& slot) {
  IVRA_ASSIGN_OR_RETURN(CpuSample current, read_cpu(platform));
  MonoTime now = platform.monotonic_clock();
  CpuSample baseline;
  if (baseline_serves(slot, current, now)) {
    baseline = *slot;
  } else {
    sleep_fully(platform, CPU_WAIT_MS);
    baseline = current;
    // If this second read fails, the slot keeps its earlier sample.
    IVRA_ASSIGN_OR_RETURN(current, read_cpu(platform));
    // Read again so that the stored time belongs to the second sample, not the one before the
    // sleep.
    now = platform.monotonic_clock();
  }
  current.taken_at = now;
  slot = current;
  return cpu_percent(baseline, current);
}

Result<MemStats> read_memory(const Platform& platform) {
  IVRA_ASSIGN_OR_RETURN(const MemoryFigures figures, platform.memory());
  const std::uint64_t page = figures.page_size == 0 ? FALLBACK_PAGE_SIZE : figures.page_size;
  // Capped at the total because the two figures can disagree; on macOS they come from separate
  // calls.
  return MemStats{figures.total, std::min(multiply_saturating(figures.used_pages, page), figures.total)};
}

}  // namespace

Result<StatsSnapshot> sample_stats(const Platform& platform, const std::optional<std::string>& path,
                                   CpuBaseline& baseline) {
  StatsSnapshot snapshot;
  IVRA_ASSIGN_OR_RETURN(std::string resolved, path ? resolve_path(*path) : home_dir());
  // C calls such as statfs stop at the first NUL and would measure a different, shorter path.
  if (has_nul(resolved)) return Error::refusal("path contains an interior NUL byte");
  IVRA_ASSIGN_OR_RETURN(snapshot.disk, read_disk(platform, resolved, display_path(resolved)));
  snapshot.hostname = read_hostname();
  IVRA_ASSIGN_OR_RETURN(snapshot.uptime_s, read_uptime(platform));
  IVRA_ASSIGN_OR_RETURN(const LoadAverages load, platform.load_averages());
  std::copy(load.values, load.values + 3, snapshot.load);
  // May block for 120 ms or more. The slot is already updated if a later step fails.
  IVRA_ASSIGN_OR_RETURN(snapshot.cpu_pct, measure_cpu(platform, baseline));
  IVRA_ASSIGN_OR_RETURN(snapshot.mem, read_memory(platform));
  IVRA_ASSIGN_OR_RETURN(auto net, read_network_totals(platform));
  snapshot.net = NetStats{net.first, net.second};
  return snapshot;
}

// Works on growth between samples: totals 1000 to 1600 and idle 800 to 1200 give 200 busy of 600
// ticks, so 33.3. The first test also rules out division by zero.
double cpu_percent(const CpuSample& baseline, const CpuSample& current) {
  if (current.total_ticks <= baseline.total_ticks) return 0.0;
  std::uint64_t total = current.total_ticks - baseline.total_ticks;
  std::uint64_t idle = current.idle_ticks > baseline.idle_ticks ? current.idle_ticks - baseline.idle_ticks : 0;
  std::uint64_t busy = total > idle ? total - idle : 0;
  double percent = std::clamp(static_cast<double>(busy) / static_cast<double>(total) * 100.0, 0.0, 100.0);
  return std::round(percent * 10.0) / 10.0;  // std::round takes halves away from zero
}

Result<std::pair<std::uint64_t, std::uint64_t>> read_network_totals(const Platform& platform) {
  IVRA_ASSIGN_OR_RETURN(const std::vector<InterfaceAddress> entries, platform.interfaces());
  std::uint64_t received = 0, sent = 0;
  for (const InterfaceAddress& entry : entries) {
    // getifaddrs lists an interface once per address, so taking link entries alone avoids counting
    // its traffic repeatedly.
    if (entry.loopback || !entry.counters || entry.family != AddressFamily::link) continue;
    received = add_saturating(received, entry.counters->rx_bytes);
    sent = add_saturating(sent, entry.counters->tx_bytes);
  }
  return std::pair{received, sent};
}

// 1500 ms becomes 1 s and 500,000,000 ns. A signal resumes the sleep with the remainder; another
// error ends it early without a report.
void sleep_fully(const Platform& platform, std::uint64_t milliseconds) {
  SleepTime left{static_cast<std::int64_t>(milliseconds / 1000),
                 static_cast<std::int64_t>(milliseconds % 1000) * (NANOS_PER_SECOND / 1000)};
  for (;;) {
    SleepResult slept = platform.nanosleep(left);
    if (slept.error != EINTR) return;
    left = slept.remaining;
  }
}

json::Value stats_to_json(const StatsSnapshot& snapshot) {
  json::Object disk;
  disk.emplace("mount", snapshot.disk.mount);
  disk.emplace("total", snapshot.disk.total);
  disk.emplace("used", snapshot.disk.used);
  json::Object mem;
  mem.emplace("total", snapshot.mem.total);
  mem.emplace("used", snapshot.mem.used);
  json::Object net;
  net.emplace("rx_bytes", snapshot.net.rx_bytes);
  net.emplace("tx_bytes", snapshot.net.tx_bytes);
  json::Object object;
  object.emplace("hostname", snapshot.hostname);
  object.emplace("uptime_s", snapshot.uptime_s);
  object.emplace("load", json::Array{snapshot.load[0], snapshot.load[1], snapshot.load[2]});
  object.emplace("cpu_pct", snapshot.cpu_pct);
  object.emplace("mem", std::move(mem));
  object.emplace("disk", std::move(disk));
  object.emplace("net", std::move(net));
  return object;
}

}  // namespace ivra::stats
