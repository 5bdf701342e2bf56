// The test support's Linux half: /proc and Linux's own calls.
#include "host_facts.h"

#ifndef __linux__
#error "host_linux.cpp is the Linux half of the test support; build host_macos.cpp on macOS"
#endif

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace ivra::testing::host {
namespace {

// The key is given without its colon. A missing key or an unreadable file gives 0, which callers
// cannot tell from a real zero.
std::uint64_t meminfo_kib(const std::string& key) {
  std::ifstream file("/proc/meminfo");
  std::string name;
  std::uint64_t value = 0;
  while (file >> name >> value) {
    if (name == key + ":") return value;
    // Drops the rest of the line, such as " kB". Otherwise "kB" would be read as the next name and
    // the following name as its number, which fails and ends the loop after one line.
    file.ignore(64, '\n');
  }
  return 0;
}

}  // namespace

void make_pipe(int fds[2]) {
  // pipe2 sets the flag as the pipe is made, so a fork and exec on another thread cannot inherit
  // the ends in between.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

int open_pty_master() { return ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC); }

// A timespec keeps the time exact where poll's milliseconds would cut a short timeout to nothing.
int wait_readable(int fd, std::chrono::nanoseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // Whole seconds and the remainder in nanoseconds: 1.5 s becomes {1, 500000000}.
  const struct timespec wait = {static_cast<time_t>(seconds.count()), static_cast<long>((timeout - seconds).count())};
  struct pollfd p = {fd, POLLIN, 0};
  // The null mask leaves the thread's signal mask alone. A signal that interrupts the wait gives
  // -1 with EINTR; it is not retried.
  return ::ppoll(&p, 1, &wait, nullptr);
}

Memory memory() {
  const std::uint64_t total = meminfo_kib("MemTotal");
  // With 8000 KiB in total and 6000 available, 2000 * 1024 = 2,048,000 bytes are in use.
  return {total * 1024, (total - meminfo_kib("MemAvailable")) * 1024};
}

double uptime_seconds() {
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  return uptime;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Every interface but lo.
std::pair<std::uint64_t, std::uint64_t> net_totals() {
  // thread-self: a test may have moved only its own thread into a network namespace.
  std::ifstream file("/proc/thread-self/net/dev");
  std::string line;
  std::uint64_t rx = 0, tx = 0;
  while (std::getline(file, line)) {
    auto colon = line.find(':');
    // The two heading lines hold no colon.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t f[9] = {};
    for (auto& x : f) fields >> x;
    if (name == "lo") continue;
    rx += f[0];
    // Eight receive columns come first, so f[0] is bytes received and f[8] bytes sent.
    tx += f[8];
  }
  return {rx, tx};
}

int thread_count(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const struct dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// From /proc/<pid>/stat, in clock ticks.
std::optional<std::chrono::nanoseconds> cpu_time(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command may itself hold spaces and parentheses, so only the last ')' ends it: "42 (a) b) S
  // 1" is read on from "S". A process that is gone leaves the text empty and gives nullopt.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the command: state is field 3, utime 14 and stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second each tick is 10,000,000 ns, so 250 ticks make 2.5 s.
  return std::chrono::nanoseconds((utime + stime) * (1'000'000'000 / hz));
}

std::optional<std::string> cpu_time_unreliable() { return std::nullopt; }

std::optional<Disk> disk(const std::string& path) {
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  const std::uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  // f_bfree includes the blocks reserved for root, so these do not count as used.
  return Disk{std::uint64_t{fs.f_blocks} * unit, std::uint64_t{fs.f_blocks - fs.f_bfree} * unit};
}

std::optional<std::string> refused_fixture(int) { return std::nullopt; }

int unlink_directory_errno() { return EISDIR; }

}  // namespace ivra::testing::host
