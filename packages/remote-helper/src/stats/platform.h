// What the statistics sampler needs from the operating system, in plain terms, so that a
// scripted stand-in can produce every answer and every failure. A failure is the back end's own
// error, naming the call or the file it came from in that system's words. Every operation must be
// callable from two threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "os.h"

namespace ivra::stats {

// A reading of a clock that never goes backwards.
struct MonoTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

// The real-time clock; seconds are negative before 1970.
struct WallTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

// The sizes and block counts of a file system.
struct FsSize {
  std::uint64_t block_size = 0;     // f_bsize
  std::uint64_t fragment_size = 0;  // f_frsize
  std::uint64_t blocks = 0;         // f_blocks
  std::uint64_t free_blocks = 0;    // f_bfree
};

// The load averages over 1, 5 and 15 minutes.
struct LoadAverages {
  double values[3] = {0, 0, 0};
};

// The four CPU tick counters summed over all processors; they only grow.
struct CpuTicks {
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t nice = 0;
};

// Physical memory, and the pages that count as used.
struct MemoryFigures {
  std::uint64_t total = 0;       // bytes
  std::uint64_t used_pages = 0;  // pages of page_size bytes
  std::uint64_t page_size = 0;   // the pages the system counts in; 0 when unknown
};

enum class AddressFamily { link, other };

// Byte counters of one interface (64-bit where the platform has them).
struct LinkCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// One entry of the interface list.
struct InterfaceAddress {
  bool loopback = false;                 // a loopback interface
  std::optional<AddressFamily> family;   // none: the entry has no address
  std::optional<LinkCounters> counters;  // none: the entry has no counters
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

// Implementations are never destroyed: the detached tick thread may still be sampling while the
// process runs its exit handlers, so their destructors stay trivial.
class Platform {
 public:
  // The sizes of the file system holding `path` (its own bytes), or the errno of the call.
  virtual Expected<FsSize, OsError> file_system(const std::string& path) const = 0;
  // The mount point of the file system holding `path`, as raw bytes (up to 1024 are used); none
  // when it cannot be had.
  virtual std::optional<std::string> mount_point(const std::string& path) const = 0;
  // When the system booted, in whole seconds since 1970.
  virtual Result<std::int64_t> boot_time() const = 0;
  virtual WallTime wall_clock() const = 0;
  virtual MonoTime monotonic_clock() const = 0;
  virtual Result<LoadAverages> load_averages() const = 0;
  virtual Result<CpuTicks> cpu_ticks() const = 0;
  virtual Result<MemoryFigures> memory() const = 0;
  virtual Result<std::vector<InterfaceAddress>> interfaces() const = 0;
  virtual SleepResult nanosleep(SleepTime duration) const = 0;

 protected:
  ~Platform() = default;
};

// The operations of the system this executable was built for.
const Platform& host_platform();

}  // namespace ivra::stats
