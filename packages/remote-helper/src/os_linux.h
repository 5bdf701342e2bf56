// Linux system calls that not every C library wraps. glibc wraps both (2.27, 2.28), and a
// preloaded library can stand in for its wrappers in tests. musl wraps copy_file_range (1.1.24)
// but statx only from 1.2.5, and its headers before that lack struct statx: there it is called
// by number with the kernel's own struct. A kernel that lacks one answers -1 with errno ENOSYS,
// which each caller treats as "cannot". Below them, the numbers of the route netlink statistics
// request, which headers from before Linux 4.7 lack.
#pragma once

#ifndef __linux__
#error "os_linux.h is for Linux only"
#endif

#include <fcntl.h>
#include <stdlib.h>  // names the C library (__GLIBC__)
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#if !defined(__GLIBC__) && !defined(STATX_TYPE)
#include <linux/stat.h>  // struct statx and its mask bits, where the C library has none
#define IVRA_STATX_BY_NUMBER 1
#endif

namespace ivra::linux_calls {

// copy_file_range(2) (Linux 4.5): bytes copied, 0 at the end of `in`, or -1 with errno (ENOSYS on
// older kernels, EXDEV or EINVAL where the file systems cannot).
inline ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset, std::size_t length,
                               unsigned flags) {
  return ::copy_file_range(in, in_offset, out, out_offset, length, flags);
}

// statx(2) (Linux 4.11): 0 with `*status` filled, or -1 with errno (ENOSYS on older kernels).
inline int statx(int dir_fd, const char* path, int flags, unsigned mask, struct statx* status) {
#if defined(IVRA_STATX_BY_NUMBER)
  return static_cast<int>(::syscall(SYS_statx, dir_fd, path, flags, mask, status));
#else
  return ::statx(dir_fd, path, flags, mask, status);
#endif
}

// The statistics-only link dump (RTM_GETSTATS, Linux 4.7): a request of this header, answered
// with one message per link of the same header and the chosen attributes.
inline constexpr std::uint16_t RTM_GET_STATS = 94;
inline constexpr std::uint16_t RTM_NEW_STATS = 92;
// The attribute that holds a link's 64-bit counters (struct rtnl_link_stats64), and its bit in
// the request's filter mask.
inline constexpr std::uint16_t IFLA_STATS_LINK_64_TYPE = 1;
inline constexpr std::uint32_t IFLA_STATS_LINK_64_FILTER = 1u << (IFLA_STATS_LINK_64_TYPE - 1);

struct StatsMessage {  // struct if_stats_msg
  std::uint8_t family = 0;
  std::uint8_t pad1 = 0;
  std::uint16_t pad2 = 0;
  std::uint32_t ifindex = 0;
  std::uint32_t filter_mask = 0;
};
static_assert(sizeof(StatsMessage) == 12);

}  // namespace ivra::linux_calls
