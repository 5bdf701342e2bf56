// The statistics operations on Linux, from the kernel's own figures (/proc, sysinfo, route
// netlink). The only state is two /proc files kept open and read with pread from offset 0, so
// every operation may run on two threads at once.
#include "stats/platform.h"

#ifndef __linux__
#error "stats/linux.cpp is the Linux back end; build stats/macos.cpp on macOS"
#endif

#include <errno.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

namespace ivra::stats {
namespace {

// What a failed Mach call would report; the Linux readers have no code of their own.
constexpr int KERN_FAILURE = 5;
// sysinfo's load averages are fixed point with 16 fraction bits.
constexpr double SYSINFO_LOAD_SCALE = 65536.0;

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

// A /proc file that the kernel writes as one record (/proc/stat, /proc/meminfo), kept open for
// the life of the process. Each pread from offset 0 regenerates the whole record under the
// file's lock and hands over as much as fits, so a read shorter than the buffer is the whole
// file, and two threads may read at once. Never closed: no exit handler touches it.
class RecordFile {
 public:
  explicit RecordFile(const char* path) : path_(path), fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}

  FileText read() const {
    if (fd_ < 0) return read_whole(path_);  // could not be kept open: open it each time
    for (std::size_t size = 16384;;) {
      std::unique_ptr<char[]> buffer(new char[size]);
      ssize_t got = ::pread(fd_, buffer.get(), size, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return FileText{errno, {}};
      }
      auto length = static_cast<std::size_t>(got);
      if (length < size) return FileText{0, std::string(buffer.get(), length)};
      size *= 4;  // filled the buffer: read the whole record again into a bigger one
    }
  }

 private:
  const char* path_;
  int fd_;
};

FileText read_proc_stat() {
  static const RecordFile file("/proc/stat");
  return file.read();
}

FileText read_meminfo() {
  static const RecordFile file("/proc/meminfo");
  return file.read();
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

// One link of a route netlink dump: its flags and its 64-bit byte counters (IFLA_STATS64; a
// link without them is listed without counters).
InterfaceAddress link_entry(const char* message, std::size_t length) {
  InterfaceAddress entry;
  entry.family = AddressFamily::link;
  std::size_t at = NLMSG_HDRLEN;
  if (length < at + sizeof(struct ifinfomsg)) return entry;
  struct ifinfomsg link;
  std::memcpy(&link, message + at, sizeof link);
  entry.loopback = (link.ifi_flags & IFF_LOOPBACK) != 0;
  at += NLMSG_ALIGN(sizeof link);
  while (at <= length && length - at >= sizeof(struct rtattr)) {
    struct rtattr attribute;
    std::memcpy(&attribute, message + at, sizeof attribute);
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > length - at) break;
    constexpr std::size_t tx_end = offsetof(struct rtnl_link_stats64, tx_bytes) + sizeof(std::uint64_t);
    if (attribute.rta_type == IFLA_STATS64 && attribute.rta_len >= RTA_LENGTH(tx_end)) {
      const char* stats = message + at + RTA_LENGTH(0);
      LinkCounters counters;
      std::memcpy(&counters.rx_bytes, stats + offsetof(struct rtnl_link_stats64, rx_bytes), 8);
      std::memcpy(&counters.tx_bytes, stats + offsetof(struct rtnl_link_stats64, tx_bytes), 8);
      entry.counters = counters;
    }
    at += RTA_ALIGN(attribute.rta_len);
  }
  return entry;
}

// Asks the kernel for all links on `fd` and reads the dump to its end.
InterfaceList dump_links(int fd) {
  struct {
    struct nlmsghdr header;
    struct ifinfomsg link;
  } request = {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.link.ifi_family = AF_UNSPEC;
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  const auto* to = reinterpret_cast<const struct sockaddr*>(&kernel);
  if (::sendto(fd, &request, sizeof request, 0, to, sizeof kernel) < 0) return InterfaceList{errno, {}};
  InterfaceList list;
  alignas(struct nlmsghdr) char buffer[32768];
  for (;;) {
    struct iovec part = {buffer, sizeof buffer};
    struct msghdr received = {};
    received.msg_iov = &part;
    received.msg_iovlen = 1;
    ssize_t got = ::recvmsg(fd, &received, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return InterfaceList{errno, {}};
    if (got == 0 || (received.msg_flags & MSG_TRUNC) != 0) return InterfaceList{EIO, {}};
    auto length = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at <= length && length - at >= sizeof(struct nlmsghdr);) {
      struct nlmsghdr header;
      std::memcpy(&header, buffer + at, sizeof header);
      if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - at) return InterfaceList{EIO, {}};
      if (header.nlmsg_type == NLMSG_DONE) return list;
      if (header.nlmsg_type == NLMSG_ERROR) {
        struct nlmsgerr failure = {};
        std::memcpy(&failure, buffer + at + NLMSG_HDRLEN,
                    std::min<std::size_t>(sizeof failure, header.nlmsg_len - NLMSG_HDRLEN));
        return InterfaceList{failure.error < 0 ? -failure.error : EIO, {}};
      }
      if (header.nlmsg_type == RTM_NEWLINK) list.entries.push_back(link_entry(buffer + at, header.nlmsg_len));
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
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
      // The kernel's btime is the wall clock less the time since boot. Taken from the two clocks
      // it spares a second generation of /proc/stat per sample, which is costly on hosts with
      // many processors and interrupts; the two reads are nanoseconds apart.
      struct timespec since_boot = {}, now = {};
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
      ::clock_gettime(CLOCK_REALTIME, &now);
      std::int64_t seconds = now.tv_sec - since_boot.tv_sec;
      std::int64_t nanoseconds = now.tv_nsec - since_boot.tv_nsec;
      if (nanoseconds < 0) {
        seconds -= 1;
        nanoseconds += 1'000'000'000;
      }
      std::int64_t value[2] = {seconds, nanoseconds / 1000};  // seconds, microseconds
      return bytes_of(value, sizeof value, size);
    }
    if (wanted == "hw.memsize") {
      // sysinfo's total is MemTotal's own source, without formatting and parsing /proc/meminfo.
      struct sysinfo info;
      if (::sysinfo(&info) != 0) return SysctlValue{errno, {}};
      std::uint64_t bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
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

  // The kernel's averages unrounded (getloadavg would parse /proc/loadavg's two decimals).
  LoadAverages load_averages() const override {
    struct sysinfo info;
    if (::sysinfo(&info) != 0) return LoadAverages{-1};
    LoadAverages load{3};
    for (int i = 0; i < 3; ++i) load.values[i] = static_cast<double>(info.loads[i]) / SYSINFO_LOAD_SCALE;
    return load;
  }

  // The first line of /proc/stat. The guest times are already inside user and nice.
  CpuTicks cpu_ticks() const override {
    FileText stat = read_proc_stat();
    auto rest = stat.error == 0 ? line_after(stat.text, "cpu ") : std::nullopt;
    // user nice system idle iowait irq softirq steal guest guest_nice; old kernels stop early
    std::uint64_t t[10] = {};
    if (!rest || read_numbers(*rest, t, 10) < 4) return CpuTicks{KERN_FAILURE};
    return CpuTicks{0, minus_floor(t[0], t[8]), plus(plus(t[2], t[5]), plus(t[6], t[7])), plus(t[3], t[4]),
                    minus_floor(t[1], t[9])};
  }

  // MemTotal − MemAvailable as active pages; wired and compressor pages do not exist here.
  VmCounts vm_counts() const override {
    FileText meminfo = read_meminfo();
    auto total = meminfo.error == 0 ? number_after(meminfo.text, "MemTotal:") : std::nullopt;
    auto available = meminfo.error == 0 ? number_after(meminfo.text, "MemAvailable:") : std::nullopt;
    long page = page_size();
    if (!total || !available || page < 1) return VmCounts{KERN_FAILURE};
    return VmCounts{0, minus_floor(*total, *available) * 1024 / static_cast<std::uint64_t>(page), 0, 0};
  }

  long page_size() const override { return ::sysconf(_SC_PAGESIZE); }

  // The links as the kernel lists them over route netlink (a request to the kernel, not to any
  // network): flags and 64-bit byte counters in one answer. getifaddrs asks the same but hands
  // over 32-bit counters, and /proc/net/dev has no flags to tell the loopback apart.
  InterfaceList interfaces() const override {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return InterfaceList{errno, {}};
    InterfaceList list = dump_links(fd);
    ::close(fd);
    return list;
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
