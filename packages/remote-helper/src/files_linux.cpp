// Copying and syncing a file on Linux: the copy in the kernel where it can (copy_file_range),
// else through a buffer.
#include "files.h"

#ifndef __linux__
#error "files_linux.cpp is the Linux half; build files_macos.cpp on macOS"
#endif

#include <errno.h>
#include <fcntl.h>

#include <cstddef>
#include <memory>

#include "os_linux.h"

namespace ivra {
namespace {

constexpr std::size_t COPY_BUFFER_BYTES = std::size_t{1} << 17;

OsStatus copy_by_read_write(int in, int out) {
  std::unique_ptr<char[]> buffer(new char[COPY_BUFFER_BYTES]);
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(in, buffer.get(), COPY_BUFFER_BYTES); });
    if (n < 0) return OsError::last();
    if (n == 0) return {};
    IVRA_RETURN_IF_ERROR(write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n))));
  }
}

// All of `in` from its offset to `out`: in the kernel where it can, else through a buffer.
OsStatus copy_data(int in, int out) {
  bool copied = false;
  for (;;) {
    const ssize_t n = retry_on_eintr(
        [&] { return linux_calls::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0); });
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0 && copied) return {};
    if (n < 0 && copied) return OsError::last();
    // Nothing copied: EXDEV, ENOSYS or EINVAL where the kernel or file system cannot, or 0
    // from a file system that reports no data for a file that has some. read/write decides.
    break;
  }
  return copy_by_read_write(in, out);
}

}  // namespace

OsStatus sync_file(int fd) {
  if (::fsync(fd) != 0) return OsError::last();
  return {};
}

OsStatus copy_file(const std::string& source, const std::string& target) {
  struct stat status {};
  IVRA_ASSIGN_OR_RETURN(const Fd in, open_regular_file(source, status));
  Fd out(open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return OsError::last();
  IVRA_RETURN_IF_ERROR(copy_data(in.get(), out.get()));
  IVRA_RETURN_IF_ERROR(sync_file(out.get()));
  return out.close();
}

}  // namespace ivra
