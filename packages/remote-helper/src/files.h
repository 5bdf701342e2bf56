// Placing files: directories made as needed, files copied or written new, and a file replaced
// atomically through a temporary sibling and a rename, each synced to the medium first. Every
// failure is the OS error of the call that failed. The copy and the sync differ by system:
// files_linux.cpp and files_macos.cpp (one of them is built), the rest is files.cpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "os.h"

namespace ivra {

// open(2), resumed after signals: the descriptor, or -1 with errno set.
int open_file(const std::string& path, int flags, mode_t mode = 0);

// chmod(2), resumed after signals.
OsStatus change_mode(const std::string& path, mode_t mode);

// mkdir -p with mode 0777 (less the umask). An existing directory, or a link to one, is fine;
// anything else in the way fails with EEXIST.
OsStatus make_dirs(const std::string& path);

// True when both paths resolve to the same canonical path; false when either cannot be
// resolved.
bool same_file(const std::string& a, const std::string& b);

// Opens the regular file `path` to copy from, filling `status`. O_NOFOLLOW and fstat on the
// descriptor: a file swapped for a link, directory or pipe after the caller's lstat is still
// refused (EISDIR, EINVAL, ELOOP). O_NONBLOCK keeps a pipe from stalling the open.
Expected<Fd, OsError> open_regular_file(const std::string& path, struct stat& status);

// Copies the regular file `source` to `target`, a free name, and syncs it. The mode is left to
// the caller (the copy may carry the source's).
OsStatus copy_file(const std::string& source, const std::string& target);

// Writes `content` to `path`, a free name, created with 0666 less the umask or with exactly
// `mode` when given, and syncs it.
OsStatus write_new_file(const std::string& path, std::string_view content, std::optional<mode_t> mode);

// Flushes the data of `fd` to the medium.
OsStatus sync_file(int fd);

// True when F_FULLFSYNC failed with `errnum` only because the file system cannot flush that way
// (ENOTSUP, ENOTTY, EINVAL), so that fsync is the best there is; any other failure is the disk's.
bool full_sync_unsupported(int errnum);

// ".{name}.tmp.{pid}" beside `path`.
std::string temp_sibling(const std::string& path);

// Replaces `target` by rename from its temporary sibling, which `fill(temp)` creates and syncs;
// `mode`, when given, is set on the temporary first. The temporary is deleted on every other way
// out, an exception included, so `target` is never seen half-written.
template <typename Fill>
OsStatus replace_file(const std::string& target, Fill fill, std::optional<mode_t> mode) {
  const std::string temp = temp_sibling(target);
  ::unlink(temp.c_str());  // left by an earlier process that had this id
  struct RemoveUnlessRenamed {
    const std::string& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } temporary{temp};
  IVRA_RETURN_IF_ERROR(fill(temp));
  if (mode) {
    IVRA_RETURN_IF_ERROR(change_mode(temp, *mode));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return OsError::last();
  temporary.renamed = true;
  return {};
}

}  // namespace ivra
