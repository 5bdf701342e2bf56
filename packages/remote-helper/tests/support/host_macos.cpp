// The test support's macOS half: sysctl, the Mach host statistics, libproc and the routing
// socket's interface list.
#include "host_facts.h"

#ifndef __APPLE__
#error "host_macos.cpp is the macOS half of the test support; build host_linux.cpp on Linux"
#endif

#include <errno.h>
#include <fcntl.h>
#include <libproc.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ivra::testing::host {
namespace {

bool close_on_exec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

std::optional<struct proc_taskinfo> task_info(pid_t pid) {
  struct proc_taskinfo info;
  std::memset(&info, 0, sizeof info);
  if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

// No pipe2 here; the tests start their children from one thread, so no fork can come between.
void make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  if (!close_on_exec(fds[0]) || !close_on_exec(fds[1])) throw std::runtime_error("pipe: FD_CLOEXEC");
}

int open_pty_master() {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd >= 0 && !close_on_exec(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// No ppoll here: poll's milliseconds, rounded up, so that a short timeout still waits.
int wait_readable(int fd, std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
}

// In use: active, wired and compressed pages, in the kernel's page size.
Memory memory() {
  Memory figures;
  size_t length = sizeof figures.total;
  if (::sysctlbyname("hw.memsize", &figures.total, &length, nullptr, 0) != 0) return {};
  vm_statistics64_data_t vm;
  std::memset(&vm, 0, sizeof vm);
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  mach_port_t self = mach_host_self();
  const kern_return_t kr = host_statistics64(self, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count);
  mach_port_deallocate(mach_task_self(), self);
  if (kr != KERN_SUCCESS) return figures;
  figures.used = (std::uint64_t{vm.active_count} + vm.wire_count + vm.compressor_page_count) * vm_kernel_page_size;
  return figures;
}

double uptime_seconds() {
  struct timeval boot {
  }, now{};
  size_t length = sizeof boot;
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  if (::sysctl(mib, 2, &boot, &length, nullptr, 0) != 0 || ::gettimeofday(&now, nullptr) != 0) return 0;
  return static_cast<double>(now.tv_sec - boot.tv_sec) + static_cast<double>(now.tv_usec - boot.tv_usec) / 1e6;
}

double load_average() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : 0;
}

// The 64-bit counters of the routing socket's interface list (NET_RT_IFLIST2).
std::pair<std::uint64_t, std::uint64_t> net_totals() {
  int mib[6] = {CTL_NET, PF_ROUTE, 0, 0, NET_RT_IFLIST2, 0};
  size_t length = 0;
  if (::sysctl(mib, 6, nullptr, &length, nullptr, 0) != 0) return {};
  std::vector<char> buffer(length + 4096);  // interfaces may come while we ask
  length = buffer.size();
  if (::sysctl(mib, 6, buffer.data(), &length, nullptr, 0) != 0) return {};
  std::uint64_t rx = 0, tx = 0;
  for (std::size_t at = 0; at + sizeof(struct if_msghdr) <= length;) {
    struct if_msghdr header;
    std::memcpy(&header, buffer.data() + at, sizeof header);
    if (header.ifm_msglen == 0) break;
    if (header.ifm_type == RTM_IFINFO2 && at + sizeof(struct if_msghdr2) <= length) {
      struct if_msghdr2 info;
      std::memcpy(&info, buffer.data() + at, sizeof info);
      if ((info.ifm_flags & IFF_LOOPBACK) == 0) {
        rx += info.ifm_data.ifi_ibytes;
        tx += info.ifm_data.ifi_obytes;
      }
    }
    at += header.ifm_msglen;
  }
  return {rx, tx};
}

int thread_count(pid_t pid) {
  const auto info = task_info(pid);
  return info ? info->pti_threadnum : -1;
}

// libproc counts in Mach absolute time units: nanoseconds on Intel, 125/3 ns on Apple silicon.
std::optional<std::chrono::nanoseconds> cpu_time(pid_t pid) {
  const auto info = task_info(pid);
  mach_timebase_info_data_t base{};
  if (!info || mach_timebase_info(&base) != KERN_SUCCESS || base.denom == 0) return std::nullopt;
  const std::uint64_t units = info->pti_total_user + info->pti_total_system;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(units * base.numer / base.denom));
}

// sysctl.proc_translated is 1 in a process that Rosetta translates: mach_timebase_info then
// answers 1/1 while libproc's task times stay in the CPU's own ticks (125/3 ns on Apple silicon).
std::optional<std::string> cpu_time_unreliable() {
  int translated = 0;
  std::size_t size = sizeof translated;
  if (::sysctlbyname("sysctl.proc_translated", &translated, &size, nullptr, 0) != 0) return std::nullopt;
  if (translated != 1) return std::nullopt;
  return "under Rosetta, mach_timebase_info does not describe the task times libproc gives";
}

// statfs, not statvfs: the latter's fsblkcnt_t is 32 bits here.
std::optional<Disk> disk(const std::string& path) {
  struct statfs fs;
  std::memset(&fs, 0, sizeof fs);
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  const std::uint64_t unit = fs.f_bsize;
  return Disk{std::uint64_t{fs.f_blocks} * unit, std::uint64_t{fs.f_blocks - fs.f_bfree} * unit};
}

std::optional<std::string> refused_fixture(int errnum) {
  if (errnum == EILSEQ) return "APFS refuses file names that are not UTF-8 (EILSEQ)";
  if (errnum == ENAMETOOLONG) return "macOS refuses symbolic-link targets of 1024 bytes or more (ENAMETOOLONG)";
  return std::nullopt;
}

int unlink_directory_errno() { return EPERM; }

}  // namespace ivra::testing::host
