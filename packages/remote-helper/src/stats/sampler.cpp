#include "stats/sampler.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "fsops.h"
#include "jsonrpc.h"
#include "hello.h"
#include "stats/platform.h"
#include "text.h"

namespace ivra::stats {
namespace {

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t BASELINE_MAX_AGE_NS = 30 * NS_PER_SECOND;
constexpr std::int64_t CPU_WAIT_NS = 120'000'000;
constexpr std::uint64_t CPU_WAIT_MS = 120;
constexpr std::size_t MAX_MOUNT_BYTES = 1024;
constexpr std::uint64_t FALLBACK_PAGE_SIZE = 4096;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > MAX_U64 - b ? MAX_U64 : a + b; }

std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > MAX_U64 / a ? MAX_U64 : a * b;
}

// Nanoseconds from `from` to `to`, or nothing when `to` is earlier. Capped at an hour, far past
// any age the baseline rule asks about.
std::optional<std::int64_t> nanoseconds_between(MonoTime from, MonoTime to) {
  if (to.seconds < from.seconds || (to.seconds == from.seconds && to.nanoseconds < from.nanoseconds)) {
    return std::nullopt;
  }
  std::int64_t seconds = to.seconds - from.seconds;
  if (seconds > 3600) return 3600 * NS_PER_SECOND;
  return seconds * NS_PER_SECOND + (to.nanoseconds - from.nanoseconds);
}

// The disk step for `path`, the bytes the OS is asked about; `shown` is its display text, which
// errors carry.
Result<DiskStats> read_disk(const Platform& platform, const std::string& path, const std::string& shown) {
  FsSize size = platform.statvfs(path);
  if (size.error != 0) return io_error("statvfs", shown, OsError::from_errno(size.error));
  std::uint64_t block = size.fragment_size != 0 ? size.fragment_size : size.block_size;
  std::uint64_t used_blocks = size.blocks > size.free_blocks ? size.blocks - size.free_blocks : 0;
  DiskStats disk{"/", multiply_saturating(size.blocks, block), multiply_saturating(used_blocks, block)};

  MountPoint mount = platform.mount_point(path);
  if (mount.error == 0) {
    std::string_view bytes(mount.bytes);
    bytes = bytes.substr(0, std::min(bytes.find('\0'), MAX_MOUNT_BYTES));
    if (!bytes.empty() && text::is_utf8(bytes)) disk.mount = std::string(bytes);
  }
  return disk;
}

Result<std::uint64_t> read_uptime(const Platform& platform) {
  ASSIGN_OR_RETURN(std::string boottime, read_sysctl(platform, "kern.boottime", 16));
  std::int64_t boot_seconds = 0;  // the first member of the seconds-and-microseconds value
  std::memcpy(&boot_seconds, boottime.data(), sizeof boot_seconds);
  WallTime now = platform.wall_clock();
  if (now.seconds < 0) return host_error("system clock is before 1970");
  if (boot_seconds >= now.seconds) return std::uint64_t{0};
  // Unsigned: the difference of a non-negative and any signed 64-bit value fits.
  return static_cast<std::uint64_t>(now.seconds) - static_cast<std::uint64_t>(boot_seconds);
}

Result<CpuSample> read_cpu(const Platform& platform) {
  CpuTicks ticks = platform.cpu_ticks();
  if (ticks.kern_return != 0) {
    return host_error("host_statistics(HOST_CPU_LOAD_INFO) failed: kern_return " +
                      std::to_string(ticks.kern_return));
  }
  std::uint64_t total = add_saturating(add_saturating(ticks.user, ticks.system),
                                       add_saturating(ticks.idle, ticks.nice));
  return CpuSample{total, ticks.idle, {}};
}

bool baseline_serves(const CpuBaseline& slot, const CpuSample& current, MonoTime now) {
  if (!slot) return false;
  std::optional<std::int64_t> age = nanoseconds_between(slot->taken_at, now);
  if (age.value_or(0) >= BASELINE_MAX_AGE_NS) return false;
  return current.total_ticks > slot->total_ticks || (age && *age >= CPU_WAIT_NS);
}

// The CPU step: compares against the slot when it serves, else against a sample taken 120 ms
// earlier; the slot then holds the newest sample.
Result<double> measure_cpu(const Platform& platform, CpuBaseline& slot) {
  ASSIGN_OR_RETURN(CpuSample current, read_cpu(platform));
  MonoTime now = platform.monotonic_clock();
  CpuSample baseline;
  if (baseline_serves(slot, current, now)) {
    baseline = *slot;
  } else {
    sleep_fully(platform, CPU_WAIT_MS);
    baseline = current;
    ASSIGN_OR_RETURN(current, read_cpu(platform));
    now = platform.monotonic_clock();
  }
  current.taken_at = now;
  slot = current;
  return cpu_percent(baseline, current);
}

Result<MemStats> read_memory(const Platform& platform) {
  ASSIGN_OR_RETURN(std::string memsize, read_sysctl(platform, "hw.memsize", 8));
  MemStats mem;
  std::memcpy(&mem.total, memsize.data(), sizeof mem.total);
  VmCounts vm = platform.vm_counts();
  if (vm.kern_return != 0) {
    return host_error("host_statistics64(HOST_VM_INFO64) failed: kern_return " +
                      std::to_string(vm.kern_return));
  }
  long page_size = platform.page_size();
  std::uint64_t page = page_size < 1 ? FALLBACK_PAGE_SIZE : static_cast<std::uint64_t>(page_size);
  std::uint64_t pages = add_saturating(add_saturating(vm.active, vm.wired), vm.compressor);
  mem.used = std::min(multiply_saturating(pages, page), mem.total);
  return mem;
}

}  // namespace

Result<StatsSnapshot> sample_stats(const Platform& platform, const std::optional<std::string>& path,
                                   CpuBaseline& baseline) {
  StatsSnapshot snapshot;
  ASSIGN_OR_RETURN(std::string resolved, path ? resolve_path(*path) : home_dir());
  if (resolved.find('\0') != std::string::npos) return params_error("path contains an interior NUL byte");
  ASSIGN_OR_RETURN(snapshot.disk, read_disk(platform, resolved, display_path(resolved)));
  snapshot.hostname = read_hostname();
  ASSIGN_OR_RETURN(snapshot.uptime_s, read_uptime(platform));
  LoadAverages load = platform.load_averages();
  if (load.count != 3) return host_error("getloadavg returned fewer than 3 samples");
  std::copy(load.values, load.values + 3, snapshot.load);
  ASSIGN_OR_RETURN(snapshot.cpu_pct, measure_cpu(platform, baseline));
  ASSIGN_OR_RETURN(snapshot.mem, read_memory(platform));
  ASSIGN_OR_RETURN(auto net, read_network_totals(platform));
  snapshot.net = NetStats{net.first, net.second};
  return snapshot;
}

double cpu_percent(const CpuSample& baseline, const CpuSample& current) {
  if (current.total_ticks <= baseline.total_ticks) return 0.0;
  std::uint64_t total = current.total_ticks - baseline.total_ticks;
  std::uint64_t idle =
      current.idle_ticks > baseline.idle_ticks ? current.idle_ticks - baseline.idle_ticks : 0;
  std::uint64_t busy = total > idle ? total - idle : 0;
  double percent = std::clamp(static_cast<double>(busy) / static_cast<double>(total) * 100.0, 0.0, 100.0);
  return std::round(percent * 10.0) / 10.0;  // std::round takes halves away from zero
}

Result<std::string> read_sysctl(const Platform& platform, const char* name, std::size_t size) {
  SysctlValue value = platform.sysctl(name, size);
  if (value.error != 0) return io_error("sysctl", name, OsError::from_errno(value.error));
  if (value.bytes.size() != size) {
    return host_error("sysctl " + std::string(name) + ": returned " + std::to_string(value.bytes.size()) +
                      " bytes, expected " + std::to_string(size));
  }
  return std::move(value.bytes);
}

Result<std::pair<std::uint64_t, std::uint64_t>> read_network_totals(const Platform& platform) {
  InterfaceList list = platform.interfaces();
  if (list.error != 0) return io_error("getifaddrs", "", OsError::from_errno(list.error));
  std::uint64_t received = 0, sent = 0;
  for (const InterfaceAddress& entry : list.entries) {
    if (entry.loopback || !entry.counters || entry.family != AddressFamily::link) continue;
    received = add_saturating(received, entry.counters->rx_bytes);
    sent = add_saturating(sent, entry.counters->tx_bytes);
  }
  return std::pair{received, sent};
}

void sleep_fully(const Platform& platform, std::uint64_t milliseconds) {
  SleepTime left{static_cast<std::int64_t>(milliseconds / 1000),
                 static_cast<std::int64_t>(milliseconds % 1000) * 1'000'000};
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
