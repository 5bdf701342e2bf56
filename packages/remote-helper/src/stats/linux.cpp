// The statistics operations on Linux, from the kernel's own figures in /proc. Nothing here keeps
// state, so every operation may run on two threads at once.
#include "stats/platform.h"

#ifndef __linux__
#error "stats/linux.cpp is the Linux back end; build stats/macos.cpp on macOS"
#endif

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <type_traits>

namespace ivra::stats {
namespace {

// What a failed Mach call would report; the Linux readers have no code of their own.
constexpr int KERN_FAILURE = 5;

struct FileText {
  int error = 0;
  std::string text;
};

FileText read_whole(const char* path) {
  FileText file;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileText{errno, {}};
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      file.text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      file.error = errno;
      break;
    }
  }
  ::close(fd);
  return file;
}

// The rest of the first line that starts with `key`, or nothing.
std::optional<std::string_view> line_after(std::string_view text, std::string_view key) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.substr(0, key.size()) == key) return line.substr(key.size());
    start = end + 1;
  }
  return std::nullopt;
}

// Reads unsigned decimal numbers separated by blanks into `out`; how many were read.
std::size_t read_numbers(std::string_view text, std::uint64_t* out, std::size_t capacity) {
  std::size_t count = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (count < capacity) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    auto [next, ec] = std::from_chars(p, end, out[count]);
    if (ec != std::errc()) break;
    p = next;
    ++count;
  }
  return count;
}

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
  std::uint64_t value = 0;
  auto rest = line_after(text, key);
  if (!rest || read_numbers(*rest, &value, 1) != 1) return std::nullopt;
  return value;
}

std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// mountinfo writes space, tab, line feed and backslash in a mount point as \ooo.
std::string decode_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// True when the mount point `mount` holds the absolute, symlink-free `path`.
bool holds(std::string_view mount, std::string_view path) {
  if (mount == "/") return true;
  return path.substr(0, mount.size()) == mount && (path.size() == mount.size() || path[mount.size()] == '/');
}

// Received and sent bytes by interface name, from /proc/net/dev (64-bit counters).
std::map<std::string, LinkCounters, std::less<>> parse_net_dev(std::string_view text) {
  std::map<std::string, LinkCounters, std::less<>> counters;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::size_t colon = line.find(':');  // header lines have none; names never hold one
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    std::uint64_t fields[9] = {};  // eight received figures, then the sent bytes
    if (read_numbers(line.substr(colon + 1), fields, 9) != 9) continue;
    counters.emplace(std::string(name), LinkCounters{fields[0], fields[8]});
  }
  return counters;
}

class LinuxPlatform final : public Platform {
 public:
  FsSize statvfs(const std::string& path) const override {
    struct statvfs s;
    std::memset(&s, 0, sizeof s);
    if (::statvfs(path.c_str(), &s) != 0) return FsSize{errno};
    return FsSize{0, s.f_bsize, s.f_frsize, s.f_blocks, s.f_bfree};
  }

  // The longest mount point in mountinfo that holds the path with its links resolved.
  MountPoint mount_point(const std::string& path) const override {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) return MountPoint{errno, {}};
    FileText info = read_whole("/proc/self/mountinfo");
    if (info.error != 0) return MountPoint{info.error, {}};
    std::string_view text(info.text);
    std::string best;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      // Fields: mount id, parent id, major:minor, root, mount point, ...
      std::size_t at = 0;
      for (int skip = 0; skip < 4 && at != std::string_view::npos; ++skip) {
        at = line.find(' ', at);
        if (at != std::string_view::npos) ++at;
      }
      if (at == std::string_view::npos) continue;
      std::string mount = decode_octal(line.substr(at, line.find(' ', at) - at));
      if (mount.size() >= best.size() && holds(mount, real.get())) best = std::move(mount);
    }
    if (best.empty()) return MountPoint{ENOENT, {}};
    return MountPoint{0, std::move(best)};
  }

  // The two names the sampler asks for, in the layout macOS gives them.
  SysctlValue sysctl(const char* name, std::size_t size) const override {
    std::string_view wanted(name);
    if (wanted == "kern.boottime") {
      FileText stat = read_whole("/proc/stat");
      if (stat.error != 0) return SysctlValue{stat.error, {}};
      auto boot = number_after(stat.text, "btime ");
      if (!boot) return SysctlValue{ENOENT, {}};
      std::int64_t value[2] = {static_cast<std::int64_t>(*boot), 0};  // seconds, microseconds
      return bytes_of(value, sizeof value, size);
    }
    if (wanted == "hw.memsize") {
      FileText meminfo = read_whole("/proc/meminfo");
      if (meminfo.error != 0) return SysctlValue{meminfo.error, {}};
      auto kib = number_after(meminfo.text, "MemTotal:");
      if (!kib) return SysctlValue{ENOENT, {}};
      std::uint64_t bytes = *kib * 1024;
      return bytes_of(&bytes, sizeof bytes, size);
    }
    return SysctlValue{ENOENT, {}};
  }

  WallTime wall_clock() const override {
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return WallTime{now.tv_sec, now.tv_nsec};
  }

  MonoTime monotonic_clock() const override {
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return MonoTime{now.tv_sec, now.tv_nsec};
  }

  LoadAverages load_averages() const override {
    LoadAverages load;
    load.count = ::getloadavg(load.values, 3);
    return load;
  }

  // The first line of /proc/stat. The guest times are already inside user and nice.
  CpuTicks cpu_ticks() const override {
    FileText stat = read_whole("/proc/stat");
    auto rest = stat.error == 0 ? line_after(stat.text, "cpu ") : std::nullopt;
    // user nice system idle iowait irq softirq steal guest guest_nice; old kernels stop early
    std::uint64_t t[10] = {};
    if (!rest || read_numbers(*rest, t, 10) < 4) return CpuTicks{KERN_FAILURE};
    return CpuTicks{0, minus_floor(t[0], t[8]), plus(plus(t[2], t[5]), plus(t[6], t[7])), plus(t[3], t[4]),
                    minus_floor(t[1], t[9])};
  }

  // MemTotal − MemAvailable as active pages; wired and compressor pages do not exist here.
  VmCounts vm_counts() const override {
    FileText meminfo = read_whole("/proc/meminfo");
    auto total = meminfo.error == 0 ? number_after(meminfo.text, "MemTotal:") : std::nullopt;
    auto available = meminfo.error == 0 ? number_after(meminfo.text, "MemAvailable:") : std::nullopt;
    long page = page_size();
    if (!total || !available || page < 1) return VmCounts{KERN_FAILURE};
    return VmCounts{0, minus_floor(*total, *available) * 1024 / static_cast<std::uint64_t>(page), 0, 0};
  }

  long page_size() const override { return ::sysconf(_SC_PAGESIZE); }

  // getifaddrs for the entries and their flags; the counters of its link-level entries are
  // 32-bit, so the 64-bit ones of /proc/net/dev stand in for them.
  InterfaceList interfaces() const override {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return InterfaceList{errno, {}};
    std::unique_ptr<struct ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    FileText dev = read_whole("/proc/net/dev");
    if (dev.error != 0) return InterfaceList{dev.error, {}};
    auto counters = parse_net_dev(dev.text);
    InterfaceList result;
    for (const struct ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
      InterfaceAddress entry;
      entry.loopback = (e->ifa_flags & IFF_LOOPBACK) != 0;
      if (e->ifa_addr != nullptr) {
        entry.family = e->ifa_addr->sa_family == AF_PACKET ? AddressFamily::link : AddressFamily::other;
      }
      if (e->ifa_data != nullptr && entry.family == AddressFamily::link) {
        if (auto found = counters.find(std::string_view(e->ifa_name)); found != counters.end()) {
          entry.counters = found->second;
        }
      }
      result.entries.push_back(entry);
    }
    return result;
  }

  SleepResult nanosleep(SleepTime duration) const override {
    struct timespec want = {static_cast<time_t>(duration.seconds), static_cast<long>(duration.nanoseconds)};
    struct timespec left = {};
    if (::nanosleep(&want, &left) == 0) return SleepResult{};
    return SleepResult{errno, SleepTime{left.tv_sec, left.tv_nsec}};
  }

 private:
  // A value of `length` bytes, or ENOMEM when the caller's buffer of `size` cannot hold it.
  static SysctlValue bytes_of(const void* value, std::size_t length, std::size_t size) {
    if (size < length) return SysctlValue{ENOMEM, {}};
    return SysctlValue{0, std::string(static_cast<const char*>(value), length)};
  }
};

}  // namespace

// Trivially destructible, so no exit handler takes it away from a sampling tick thread.
static_assert(std::is_trivially_destructible_v<LinuxPlatform>);

const Platform& host_platform() {
  static const LinuxPlatform platform;
  return platform;
}

}  // namespace ivra::stats
