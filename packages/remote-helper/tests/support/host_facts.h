// What the tests ask of the system beyond POSIX, one source per system (host_linux.cpp,
// host_macos.cpp; one is built): facts to hold the helper's figures against, gathered without the
// helper's own code, and the few calls that differ. The same seam as stats::Platform.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ivra::testing::host {

// A pipe whose two ends close on exec; throws std::runtime_error when none can be made.
void make_pipe(int fds[2]);

// The controlling side of a new pseudo-terminal, closed on exec; -1 when none can be opened.
int open_pty_master();

// Waits at most `timeout` (zero only looks) until `fd` can be read: poll's answer, 1 when ready,
// 0 when the time ran out, -1 with errno set on a failure.
int wait_readable(int fd, std::chrono::nanoseconds timeout);

// Physical memory and the part of it in use, in bytes, as the host itself counts them.
struct Memory {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};
Memory memory();

// Seconds since boot, and the load average over the last minute.
double uptime_seconds();
double load_average();

// Bytes received and sent over every interface but the loopback ones, in the calling thread's
// network namespace.
std::pair<std::uint64_t, std::uint64_t> net_totals();

// The threads of process `pid`; -1 when they cannot be counted.
int thread_count(pid_t pid);

// The CPU time process `pid` has used, user and system together.
std::optional<std::chrono::nanoseconds> cpu_time(pid_t pid);

// Why cpu_time cannot be trusted in this process (a Mac's x86-64 code under Rosetta, whose
// timebase does not describe the task times the kernel counts), for the test to skip with;
// nullopt where it can.
std::optional<std::string> cpu_time_unreliable();

// The size of the file system that holds `path` and the part of it in use, in bytes, each as
// block count times fragment size, with the counts whole (macOS's statvfs cuts them to 32 bits).
struct Disk {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
};
std::optional<Disk> disk(const std::string& path);

// Why this system refuses by design a fixture whose making failed with `errnum` (a name that is
// not UTF-8 on APFS, a long link target on macOS), for the test to skip with; nullopt for any
// other failure. Linux refuses none of the fixtures.
std::optional<std::string> refused_fixture(int errnum);

// The errno of unlink(2) on a directory: EISDIR on Linux, EPERM where POSIX's word holds.
int unlink_directory_errno();

}  // namespace ivra::testing::host
