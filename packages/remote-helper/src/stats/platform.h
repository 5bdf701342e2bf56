// The operating-system operations the statistics sampler relies on, one per call it makes, so
// that a scripted stand-in can produce every answer and every failure. Each operation returns a
// plain record with the errno or kern_return code of a failure. Every operation must be callable
// from two threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stats/sampler.h"

namespace ivra::stats {

// statvfs: on success the sizes and block counts of the file system holding a path.
struct FsSize {
  int error = 0;  // errno; 0 on success
  std::uint64_t block_size = 0;     // f_bsize
  std::uint64_t fragment_size = 0;  // f_frsize
  std::uint64_t blocks = 0;         // f_blocks
  std::uint64_t free_blocks = 0;    // f_bfree
};

// statfs: the mount point of the file system holding a path, as raw bytes (up to 1024 are used).
struct MountPoint {
  int error = 0;  // errno; 0 on success
  std::string bytes;
};

// sysctlbyname: the bytes written (their count is the size the call reported).
struct SysctlValue {
  int error = 0;  // errno; 0 on success
  std::string bytes;
};

// clock_gettime(CLOCK_REALTIME); seconds are negative before 1970.
struct WallTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

// getloadavg for three values: the count it returned (3 on success, fewer or -1 otherwise).
struct LoadAverages {
  int count = 0;
  double values[3] = {0, 0, 0};
};

// The four CPU tick counters summed over all processors.
struct CpuTicks {
  int kern_return = 0;  // KERN_SUCCESS is 0
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t nice = 0;
};

// host_statistics64(HOST_VM_INFO64): the page counts that count as used.
struct VmCounts {
  int kern_return = 0;
  std::uint64_t active = 0;
  std::uint64_t wired = 0;
  std::uint64_t compressor = 0;
};

enum class AddressFamily { link, other };

// Byte counters of one interface (64-bit where the platform has them).
struct LinkCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// One entry of getifaddrs.
struct InterfaceAddress {
  bool loopback = false;                 // IFF_LOOPBACK in ifa_flags
  std::optional<AddressFamily> family;   // none: the entry has no address
  std::optional<LinkCounters> counters;  // none: the entry has no ifa_data
};

struct InterfaceList {
  int error = 0;  // errno of getifaddrs; 0 on success
  std::vector<InterfaceAddress> entries;
};

// A span of time for nanosleep.
struct SleepTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

// nanosleep: 0, or the errno with the time left when a signal interrupted it (EINTR).
struct SleepResult {
  int error = 0;
  SleepTime remaining;
};

// One operation per call in the records above, answering with its record. Implementations are
// never destroyed: the detached tick thread may still be sampling while the process runs its
// exit handlers, so their destructors stay trivial.
class Platform {
 public:
  virtual FsSize statvfs(const std::string& path) const = 0;
  virtual MountPoint mount_point(const std::string& path) const = 0;
  // `name` is NUL-terminated; `size` the bytes expected.
  virtual SysctlValue sysctl(const char* name, std::size_t size) const = 0;
  virtual WallTime wall_clock() const = 0;
  // A clock that never goes backwards.
  virtual MonoTime monotonic_clock() const = 0;
  virtual LoadAverages load_averages() const = 0;
  virtual CpuTicks cpu_ticks() const = 0;
  virtual VmCounts vm_counts() const = 0;
  // The size of the pages vm_counts counts (the kernel's, which under binary translation may
  // differ from the process's): below 1 when the size cannot be had.
  virtual long page_size() const = 0;
  virtual InterfaceList interfaces() const = 0;
  virtual SleepResult nanosleep(SleepTime duration) const = 0;

 protected:
  ~Platform() = default;
};

// The operations of the system this executable was built for.
const Platform& host_platform();

}  // namespace ivra::stats
