// Linux system calls that glibc wraps only in releases newer than the oldest the release build
// runs on (glibc 2.17). Built against an older glibc they are called by number, which keeps the
// executable starting there; against a newer one through the wrapper, which a preloaded library
// can stand in for. A kernel that lacks one answers -1 with errno ENOSYS, which each caller
// treats as "cannot".
#pragma once

#ifndef __linux__
#error "linux_calls.h is for Linux only"
#endif

#include <features.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace ivra::linux_calls {

// copy_file_range(2) (Linux 4.5): bytes copied, 0 at the end of `in`, or -1 with errno (ENOSYS on
// older kernels, EXDEV or EINVAL where the file systems cannot).
inline ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset, std::size_t length,
                               unsigned flags) {
#if __GLIBC_PREREQ(2, 27)
  return ::copy_file_range(in, in_offset, out, out_offset, length, flags);
#else
  return static_cast<ssize_t>(::syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, flags));
#endif
}

// statx(2) (Linux 4.11): 0 with `*status` filled, or -1 with errno (ENOSYS on older kernels).
inline int statx(int dir_fd, const char* path, int flags, unsigned mask, struct statx* status) {
#if __GLIBC_PREREQ(2, 28)
  return ::statx(dir_fd, path, flags, mask, status);
#else
  return static_cast<int>(::syscall(SYS_statx, dir_fd, path, flags, mask, status));
#endif
}

}  // namespace ivra::linux_calls
