// The statistics operations on Linux, from the kernel's own figures (/proc, sysinfo, route
// netlink). The only state is two /proc files kept open and read with pread from offset 0, and
// under locks the link reader (links_linux) and the last mount points found, so every operation
// may run on two threads at once.
#include "stats/posix.h"

#ifndef __linux__
#error "stats/platform_linux.cpp is the Linux back end; build stats/platform_macos.cpp on macOS"
#endif

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "os.h"
#include "os_linux.h"
#include "stats/counters.h"
#include "stats/links_linux.h"
#include "stats/platform_linux.h"

namespace ivra::stats {
namespace {

// sysinfo's load averages are fixed point with 16 fraction bits.
constexpr double SYSINFO_LOAD_SCALE = 65536.0;

// A mount point as raw bytes, or the errno of what was asked to find it.
struct MountPoint {
  int error = 0;
  std::string bytes;
};

struct FileText {
  int error = 0;
  std::string text;
};

FileText read_whole(const char* path) {
  FileText file;
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FileText{errno, {}};
  char buffer[8192];
  for (;;) {
    const ssize_t got = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (got == 0) return file;
    if (got < 0) return FileText{errno, {}};
    file.text.append(buffer, static_cast<std::size_t>(got));
  }
}

// A /proc file that the kernel writes as one record (/proc/stat, /proc/meminfo), kept open for
// the life of the process. Each pread from offset 0 regenerates the whole record under the
// file's lock and hands over as much as fits, so a read shorter than the buffer is the whole
// file, and two threads may read at once. A record that fits a small buffer on the stack costs
// one allocation of its own size (a large block allocated and freed at every reading is a map
// and an unmap of memory under musl's allocator); a larger one (/proc/stat with many processors
// and interrupts) is read into the size that served last, so it is generated once a reading,
// not twice. Never closed: no exit handler touches it.
class RecordFile {
 public:
  explicit RecordFile(const char* path) : path_(path), fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}

  FileText read() const {
    if (fd_ < 0) return read_whole(path_);  // could not be kept open: open it each time
    std::size_t size = size_.load(std::memory_order_relaxed);
    if (size <= SMALL_RECORD) {
      char buffer[SMALL_RECORD];
      const ssize_t got = retry_on_eintr([&] { return ::pread(fd_, buffer, sizeof buffer, 0); });
      if (got < 0) return FileText{errno, {}};
      const auto length = static_cast<std::size_t>(got);
      if (length < sizeof buffer) return FileText{0, std::string(buffer, length)};
      size = 4 * SMALL_RECORD;
    }
    for (;;) {
      std::unique_ptr<char[]> buffer(new char[size]);
      const ssize_t got = retry_on_eintr([&] { return ::pread(fd_, buffer.get(), size, 0); });
      if (got < 0) return FileText{errno, {}};
      auto length = static_cast<std::size_t>(got);
      if (length < size) {
        size_.store(size, std::memory_order_relaxed);
        return FileText{0, std::string(buffer.get(), length)};
      }
      size *= 4;  // filled the buffer: read the whole record again into a bigger one
    }
  }

 private:
  static constexpr std::size_t SMALL_RECORD = 16384;
  const char* path_;
  int fd_;
  mutable std::atomic<std::size_t> size_{SMALL_RECORD};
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

// The mount id of the file system object at `path` (links followed). Nothing, with `error` 0,
// where the kernel does not tell (before Linux 5.8).
std::optional<std::uint64_t> mount_id(const char* path, int& error) {
  struct statx status;
  if (linux_calls::statx(AT_FDCWD, path, 0, STATX_MNT_ID, &status) != 0) {
    // No statx at all (before Linux 4.11): stat still tells whether the path is there.
    struct stat plain;
    if (errno == ENOSYS && ::stat(path, &plain) == 0) return std::nullopt;
    error = errno;
    return std::nullopt;
  }
  if ((status.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return status.stx_mnt_id;
}

// Calls `visit(id, mount point as written, with octal escapes)` for each line of mountinfo
// until it returns true; the read's errno, or 0.
template <typename Visit>
int for_each_mount(Visit visit) {
  FileText info = read_whole("/proc/self/mountinfo");
  if (info.error != 0) return info.error;
  std::string_view text(info.text);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    std::uint64_t id = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), id).ec != std::errc()) continue;
    std::size_t at = 0;
    for (int skip = 0; skip < 4 && at != std::string_view::npos; ++skip) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    if (visit(id, line.substr(at, line.find(' ', at) - at))) break;
  }
  return 0;
}

// The mount points found from mountinfo for the last few real paths, kept while the mount table
// stays as it was. Where the kernel gives no mount ids (before Linux 5.8), every tick would
// otherwise read all of mountinfo, which grows with every mount of a container host. A kept
// descriptor of mountinfo tells of each change to the mount table since it was last asked (poll
// reports POLLPRI); each change starts a new generation, and an answer found in an older one
// is not kept.
class PrefixCache {
 public:
  struct Lookup {
    std::optional<std::string> mount;
    std::uint64_t generation = 0;
  };

  Lookup find(std::string_view real) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!unchanged()) return Lookup{std::nullopt, generation_};
    for (const Entry& entry : entries_) {
      if (!entry.real.empty() && entry.real == real) return Lookup{entry.mount, generation_};
    }
    return Lookup{std::nullopt, generation_};
  }

  // Keeps what was found after find() answered `generation`.
  void store(std::uint64_t generation, std::string_view real, const std::string& mount) {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_ || fd_ < 0) return;
    entries_[next_] = Entry{std::string(real), mount};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  struct Entry {
    std::string real;  // empty: unused
    std::string mount;
  };

  // Whether the mount table is as it was at the last call; a new generation when not, or when
  // it cannot be told.
  bool unchanged() {
    if (fd_ < 0) fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    struct pollfd changes = {fd_, POLLPRI, 0};
    if (fd_ >= 0 && retry_on_eintr([&] { return ::poll(&changes, 1, 0); }) >= 0 &&
        (changes.revents & (POLLPRI | POLLERR | POLLNVAL)) == 0) {
      return true;
    }
    ++generation_;
    for (Entry& entry : entries_) entry = Entry{};
    return false;
  }

  std::mutex lock_;
  int fd_ = -1;  // never closed: a tick thread may outlive main
  std::uint64_t generation_ = 0;
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

PrefixCache& prefix_cache() {
  static auto* cache = new PrefixCache;  // never destroyed: a tick thread may outlive main
  return *cache;
}

}  // namespace

// The longest mount point in mountinfo that holds the path with its links resolved: the answer
// where the kernel gives no mount ids.
std::optional<std::string> mount_point_by_prefix(const std::string& path, int& error) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) {
    error = errno;
    return std::nullopt;
  }
  PrefixCache::Lookup cached = prefix_cache().find(real.get());
  if (cached.mount) return std::move(cached.mount);
  std::string best;
  error = for_each_mount([&](std::uint64_t, std::string_view field) {
    std::string mount = decode_octal(field);
    if (mount.size() >= best.size() && holds(mount, real.get())) best = std::move(mount);
    return false;
  });
  if (error != 0) return std::nullopt;
  if (best.empty()) {
    error = ENOENT;
    return std::nullopt;
  }
  prefix_cache().store(cached.generation, real.get(), best);
  return best;
}

namespace {

// The mount points of the last few mount ids asked about. A tick asks about the same path every
// few hundred milliseconds, and generating mountinfo is the dearest part of a sample on hosts
// with many mounts. Ids are reused after an unmount, so an entry serves only while its mount
// point still shows the same id.
class MountCache {
 public:
  std::optional<std::string> find(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Entry& entry : entries_) {
      if (entry.id != id || entry.mount.empty()) continue;
      int error = 0;
      if (mount_id(entry.mount.c_str(), error) == id) return entry.mount;
    }
    return std::nullopt;
  }

  void store(std::uint64_t id, const std::string& mount) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_[next_] = Entry{id, mount};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::string mount;  // empty: unused
  };
  std::mutex lock_;
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

MountCache& mount_cache() {
  static auto* cache = new MountCache;  // never destroyed: a tick thread may outlive main
  return *cache;
}

// The mount point of the mount `id`, from the cache or from mountinfo.
std::optional<MountPoint> mount_point_of(std::uint64_t id) {
  if (std::optional<std::string> mount = mount_cache().find(id)) return MountPoint{0, std::move(*mount)};
  std::optional<std::string> found;
  int error = for_each_mount([&](std::uint64_t line_id, std::string_view field) {
    if (line_id != id) return false;
    found = decode_octal(field);
    return true;
  });
  if (error != 0) return MountPoint{error, {}};
  if (!found) return std::nullopt;
  mount_cache().store(id, *found);
  return MountPoint{0, std::move(*found)};
}

LinkReader& link_reader() {
  static auto* reader = new LinkReader;  // never destroyed: a tick thread may outlive main
  return *reader;
}

// The error of a /proc file that could not be read, or that lacked what was looked for.
Error proc_error(const char* path, const FileText& file, const char* missing) {
  if (file.error != 0) return Error::os_call("read", path, OsError::from_errno(file.error));
  return Error::failure(std::string(path) + " has no " + missing);
}

class LinuxPlatform final : public PosixPlatform {
 public:
  Expected<FsSize, OsError> file_system(const std::string& path) const override {
    struct statvfs s;
    std::memset(&s, 0, sizeof s);
    if (::statvfs(path.c_str(), &s) != 0) return OsError::last();
    return FsSize{s.f_bsize, s.f_frsize, s.f_blocks, s.f_bfree};
  }

  std::optional<std::string> mount_point(const std::string& path) const override {
    int error = 0;
    const std::optional<std::uint64_t> id = mount_id(path.c_str(), error);
    if (error != 0) return std::nullopt;
    std::optional<MountPoint> of_id = id ? mount_point_of(*id) : std::nullopt;
    if (!of_id) return mount_point_by_prefix(path, error);
    if (of_id->error != 0) return std::nullopt;
    return std::move(of_id->bytes);
  }

  // The kernel's btime is the wall clock less the time since boot. Taken from the two clocks it
  // spares a generation of /proc/stat per sample, which is costly on hosts with many processors
  // and interrupts; the two reads are nanoseconds apart.
  Result<std::int64_t> boot_time() const override {
    struct timespec since_boot = {}, now = {};
    ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t seconds = now.tv_sec - since_boot.tv_sec;
    if (now.tv_nsec < since_boot.tv_nsec) seconds -= 1;
    return seconds;
  }

  MonoTime monotonic_clock() const override {
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return MonoTime{now.tv_sec, now.tv_nsec};
  }

  // The kernel's averages unrounded (getloadavg would parse /proc/loadavg's two decimals).
  Result<LoadAverages> load_averages() const override {
    struct sysinfo info;
    if (::sysinfo(&info) != 0) return Error::os_call("sysinfo", "", OsError::last());
    LoadAverages load;
    for (int i = 0; i < 3; ++i) load.values[i] = static_cast<double>(info.loads[i]) / SYSINFO_LOAD_SCALE;
    return load;
  }

  // The first line of /proc/stat. The guest times are already inside user and nice.
  Result<CpuTicks> cpu_ticks() const override {
    FileText stat = read_proc_stat();
    auto rest = stat.error == 0 ? line_after(stat.text, "cpu ") : std::nullopt;
    // user nice system idle iowait irq softirq steal guest guest_nice; old kernels stop early
    std::uint64_t t[10] = {};
    if (!rest || read_numbers(*rest, t, 10) < 4) return proc_error("/proc/stat", stat, "cpu line");
    return CpuTicks{subtract_floor(t[0], t[8]), add_saturating(add_saturating(t[2], t[5]), add_saturating(t[6], t[7])),
                    add_saturating(t[3], t[4]), subtract_floor(t[1], t[9])};
  }

  // The total from sysinfo, MemTotal's own source, without formatting and parsing it; MemTotal −
  // MemAvailable as the pages used.
  Result<MemoryFigures> memory() const override {
    struct sysinfo info;
    if (::sysinfo(&info) != 0) return Error::os_call("sysinfo", "", OsError::last());
    const std::uint64_t total = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    FileText meminfo = read_meminfo();
    auto total_kib = meminfo.error == 0 ? number_after(meminfo.text, "MemTotal:") : std::nullopt;
    auto available_kib = meminfo.error == 0 ? number_after(meminfo.text, "MemAvailable:") : std::nullopt;
    if (!total_kib || !available_kib) return proc_error("/proc/meminfo", meminfo, "MemTotal or MemAvailable");
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page < 1) return Error::failure("sysconf(_SC_PAGESIZE) failed");
    const auto page_size = static_cast<std::uint64_t>(page);
    return MemoryFigures{total, subtract_floor(*total_kib, *available_kib) * 1024 / page_size, page_size};
  }

  // The links as the kernel lists them over route netlink: flags and 64-bit byte counters.
  // getifaddrs asks the same but hands over 32-bit counters, and /proc/net/dev has no flags to
  // tell the loopback apart.
  Result<std::vector<InterfaceAddress>> interfaces() const override {
    Expected<std::vector<InterfaceAddress>, OsError> links = link_reader().read();
    if (!links.ok()) return Error::os_call("netlink", "RTM_GETLINK", links.error());
    return std::move(links.value());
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
