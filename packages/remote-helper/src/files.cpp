/*
 * Wraps the POSIX calls that create, open and write files, turning errno into an OsError right
 * after the call that failed. New files pass through open, optional mode, write, sync and close in
 * that order, and the first failure ends the sequence. Descriptors are held in Fd, so early
 * returns close them.
 */
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <memory>

#include "paths.h"

namespace ivra {
namespace {

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The canonical absolute form of `path`, or nullopt when it cannot be resolved.
std::optional<std::string> canonical(const std::string& path) {
  // realpath allocates its result with malloc when given a null buffer, hence the free deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

int open_file(const std::string& path, int flags, mode_t mode) {
  return retry_on_eintr([&] { return ::open(path.c_str(), flags, mode); });
}

OsStatus change_mode(const std::string& path, mode_t mode) {
  if (retry_on_eintr([&] { return ::chmod(path.c_str(), mode); }) != 0) return OsError::last();
  return {};
}

// Tries the full path first and climbs only on ENOENT: for /a/b/c with only /a present, c fails,
// the recursive call makes /a/b, and c is tried again.
OsStatus make_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e == EEXIST) return is_directory(path) ? OsStatus{} : OsStatus{OsError::from_errno(EEXIST)};
  std::string parent = parent_path(path);
  // An empty or unchanged parent means there is nowhere left to climb, which ends the recursion.
  if (e != ENOENT || parent.empty() || parent == path) return OsError::from_errno(e);
  IVRA_RETURN_IF_ERROR(make_dirs(parent));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  e = errno;
  if (e == EEXIST && is_directory(path)) return {};  // made by someone else meanwhile
  return OsError::from_errno(e);
}

bool same_file(const std::string& a, const std::string& b) {
  std::optional<std::string> ca = canonical(a);
  std::optional<std::string> cb = canonical(b);
  return ca && cb && *ca == *cb;
}

Expected<Fd, OsError> open_regular_file(const std::string& path, struct stat& status) {
  Fd in(open_file(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return OsError::last();
  if (::fstat(in.get(), &status) != 0) return OsError::last();
  if (!S_ISREG(status.st_mode)) return OsError::from_errno(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  return in;
}

OsStatus write_new_file(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
  Fd out(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.valid()) return OsError::last();
  // The mode passed to open is reduced by the umask; fchmod sets it exactly.
  if (mode && ::fchmod(out.get(), *mode) != 0) return OsError::last();
  IVRA_RETURN_IF_ERROR(write_all(out.get(), content));
  IVRA_RETURN_IF_ERROR(sync_file(out.get()));
  // A failure after the open leaves the new file in place; replace_file unlinks its temporary
  // itself.
  return out.close();
}

bool full_sync_unsupported(int errnum) {
  // EOPNOTSUPP is ENOTSUP on Linux, but another number on macOS, where both are answered.
  return errnum == ENOTSUP || errnum == EOPNOTSUPP || errnum == ENOTTY || errnum == EINVAL;
}

// With pid 42, "d/x" becomes "d/.x.tmp.42". Staying in the same directory lets rename replace the
// target without crossing file systems.
std::string temp_sibling(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".tmp." + std::to_string(::getpid());
}

}  // namespace ivra
