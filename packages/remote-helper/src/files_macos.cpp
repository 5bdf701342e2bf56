// Copying and syncing a file on macOS: a clone where the file system can (APFS), else a copy of
// data and metadata; syncing through the drive's own cache.
#include "files.h"

#ifndef __APPLE__
#error "files_macos.cpp is the macOS half; build files_linux.cpp elsewhere"
#endif

#include <copyfile.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/attr.h>
#include <sys/clonefile.h>

namespace ivra {

// fsync stops at the drive's own cache and only F_FULLFSYNC goes through it; where a file system
// cannot do that (network and FAT volumes), fsync is the best there is. Any other failure of it
// (EIO) is the disk's, and is the answer.
OsStatus sync_file(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  if (!full_sync_unsupported(errno)) return OsError::last();
  if (::fsync(fd) != 0) return OsError::last();
  return {};
}

OsStatus copy_file(const std::string& source, const std::string& target) {
  struct stat status {};
  IVRA_ASSIGN_OR_RETURN(const Fd in, open_regular_file(source, status));
  if (::fclonefileat(in.get(), AT_FDCWD, target.c_str(), 0) == 0) {
    Fd out(open_file(target, O_RDONLY | O_CLOEXEC));
    if (!out.valid()) return OsError::last();
    IVRA_RETURN_IF_ERROR(sync_file(out.get()));
    return out.close();
  }
  Fd out(open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 0777));
  if (!out.valid()) return OsError::last();
  if (::fcopyfile(in.get(), out.get(), nullptr, COPYFILE_ALL) != 0) return OsError::last();
  IVRA_RETURN_IF_ERROR(sync_file(out.get()));
  return out.close();
}

}  // namespace ivra
