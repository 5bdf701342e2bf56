// stat and its kin for builds against glibc before 2.33, where they are not exported by the C
// library but linked into the executable from libc_nonshared.a. Some cross toolchains (Zig 0.11)
// build those copies with an errno of their own, so a failed stat leaves the real errno as it
// was: "stat x: Success". These definitions take their place and ask the kernel through
// syscall(), which sets the C library's errno. On 64-bit Linux the kernel's struct stat is the C
// library's, so nothing is converted.
#include <stdlib.h>  // names the C library

#if defined(__linux__) && defined(__GLIBC__)
#if !__GLIBC_PREREQ(2, 33)

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
static_assert(sizeof(struct stat) == 144);
#elif defined(__aarch64__)
static_assert(sizeof(struct stat) == 128);
#else
#error "the kernel's struct stat may differ from the C library's here: convert it"
#endif

extern "C" {

int fstatat(int dir_fd, const char* path, struct stat* status, int flags) {
  return static_cast<int>(::syscall(SYS_newfstatat, dir_fd, path, status, flags));
}

int stat(const char* path, struct stat* status) { return fstatat(AT_FDCWD, path, status, 0); }

int lstat(const char* path, struct stat* status) {
  return fstatat(AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW);
}

int fstat(int fd, struct stat* status) { return static_cast<int>(::syscall(SYS_fstat, fd, status)); }

// The 64-bit-offset names are the same calls on a 64-bit system.
int fstatat64(int dir_fd, const char* path, struct stat64* status, int flags) {
  return fstatat(dir_fd, path, reinterpret_cast<struct stat*>(status), flags);
}
int stat64(const char* path, struct stat64* status) {
  return stat(path, reinterpret_cast<struct stat*>(status));
}
int lstat64(const char* path, struct stat64* status) {
  return lstat(path, reinterpret_cast<struct stat*>(status));
}
int fstat64(int fd, struct stat64* status) { return fstat(fd, reinterpret_cast<struct stat*>(status)); }

}  // extern "C"

#endif
#endif
