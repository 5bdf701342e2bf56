#include "install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef __APPLE__
#include <copyfile.h>
#include <sys/attr.h>
#include <sys/clonefile.h>
#endif

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "fd.h"
#include "fsops.h"
#include "jsonrpc.h"
#ifdef __linux__
#include "linux_calls.h"
#endif
#include "version.h"

namespace ivra {
namespace {

using OsStatus = Expected<void, OsError>;

// The failure of the call that just failed; take it before anything else can touch errno.
OsError last_error() { return OsError::from_errno(errno); }

int open_file(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

OsStatus write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

OsStatus change_mode(const std::string& path, mode_t mode) {
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// `path` without its last component and the slashes around it; "/" for a top-level path and
// "" for a single relative name.
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  path = path.substr(0, slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path.empty() ? "/" : path);
}

// mkdir -p with mode 0777 (less the umask). An existing directory, or a link to one, is fine;
// anything else in the way fails with EEXIST.
OsStatus make_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e == EEXIST) return is_directory(path) ? OsStatus{} : OsStatus{OsError::from_errno(EEXIST)};
  std::string parent = parent_of(path);
  if (e != ENOENT || parent.empty() || parent == path) return OsError::from_errno(e);
  RETURN_IF_ERROR(make_dirs(parent));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  e = errno;
  if (e == EEXIST && is_directory(path)) return {};  // made by someone else meanwhile
  return OsError::from_errno(e);
}

// The canonical absolute form of `path`, or nullopt when it cannot be resolved.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool same_file(const std::string& a, const std::string& b) {
  std::optional<std::string> ca = canonical(a);
  std::optional<std::string> cb = canonical(b);
  return ca && cb && *ca == *cb;
}

// ".{name}.tmp.{pid}" beside `path`.
std::string temp_sibling(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".tmp." + std::to_string(::getpid());
}

// Flushes the data of `fd` to the medium. On macOS fsync stops at the drive's own cache and only
// F_FULLFSYNC goes through it; where a file system cannot do that (network and FAT volumes),
// fsync is the best there is. Any other failure of it (EIO) is the disk's, and is the answer.
OsStatus sync_file(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  if (!full_sync_unsupported(errno)) return last_error();
#endif
  if (::fsync(fd) != 0) return last_error();
  return {};
}

#ifndef __APPLE__
OsStatus copy_by_read_write(int in, int out) {
  std::unique_ptr<char[]> buffer(new char[1 << 17]);
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), 1 << 17);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return {};
    RETURN_IF_ERROR(write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n))));
  }
}

// All of `in` from its offset to `out`: in the kernel where it can, else through a buffer.
OsStatus copy_data(int in, int out) {
#ifdef __linux__
  bool copied = false;
  for (;;) {
    ssize_t n = linux_calls::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0 && copied) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copied) return last_error();
    // Nothing copied: EXDEV, ENOSYS or EINVAL where the kernel or file system cannot, or 0
    // from a file system that reports no data for a file that has some. read/write decides.
    break;
  }
#endif
  return copy_by_read_write(in, out);
}
#endif

// Copies the regular file `source` to `target`, a free name, and syncs it. The mode is left to
// the caller.
OsStatus copy_file(const std::string& source, const std::string& target) {
  // O_NOFOLLOW and fstat on the descriptor: a source swapped for a link, directory or pipe after
  // the caller's lstat is still refused. O_NONBLOCK keeps a pipe from stalling the open.
  Fd in(open_file(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return last_error();
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return last_error();
  if (!S_ISREG(status.st_mode)) return OsError::from_errno(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
#ifdef __APPLE__
  // A clone where the file system can (APFS), else a copy of data and metadata.
  if (::fclonefileat(in.get(), AT_FDCWD, target.c_str(), 0) == 0) {
    Fd out(open_file(target, O_RDONLY | O_CLOEXEC));
    if (!out.valid()) return last_error();
    RETURN_IF_ERROR(sync_file(out.get()));
    return out.close();
  }
  Fd out(open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 0777));
  if (!out.valid()) return last_error();
  if (::fcopyfile(in.get(), out.get(), nullptr, COPYFILE_ALL) != 0) return last_error();
#else
  Fd out(open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return last_error();
  RETURN_IF_ERROR(copy_data(in.get(), out.get()));
#endif
  RETURN_IF_ERROR(sync_file(out.get()));
  return out.close();
}

// Writes `content` to `path`, a free name, created with 0666 less the umask or with exactly
// `mode` when given, and syncs it.
OsStatus write_new_file(const std::string& path, std::string_view content,
                        std::optional<mode_t> mode) {
  Fd out(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.valid()) return last_error();
  if (mode && ::fchmod(out.get(), *mode) != 0) return last_error();
  RETURN_IF_ERROR(write_all(out.get(), content));
  RETURN_IF_ERROR(sync_file(out.get()));
  return out.close();
}

// Replaces `target` by rename from its temporary sibling, which `fill(temp)` creates and syncs;
// `mode`, when given, is set on the temporary first. The temporary is deleted on failure, so
// `target` is never seen half-written.
template <typename Fill>
OsStatus replace_file(const std::string& target, Fill fill, std::optional<mode_t> mode) {
  const std::string temp = temp_sibling(target);
  ::unlink(temp.c_str());  // left by an earlier process that had this id
  // Deletes the temporary on every way out but the rename, running out of memory included.
  struct RemoveUnlessRenamed {
    const std::string& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(path.c_str());
    }
  } temporary{temp};
  RETURN_IF_ERROR(fill(temp));
  if (mode) {
    RETURN_IF_ERROR(change_mode(temp, *mode));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return last_error();
  temporary.renamed = true;
  return {};
}

Status place_helper(const std::string& source, const std::string& helper) {
  if (same_file(source, helper)) {
    if (OsStatus changed = change_mode(helper, 0755); !changed.ok()) {
      return io_error("chmod", display_path(helper), changed.error());
    }
    return {};
  }
  OsStatus placed = replace_file(
      helper, [&](const std::string& temp) { return copy_file(source, temp); }, 0755);
  if (!placed.ok()) return io_error("install", display_path(helper), placed.error());
  return {};
}

Status write_manifest(const std::string& path, std::string_view text) {
  std::optional<mode_t> mode;  // an existing helper.json keeps its mode
  if (struct stat status {}; ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    mode = status.st_mode & 07777;
  }
  OsStatus written = replace_file(
      path, [&](const std::string& temp) { return write_new_file(temp, text, mode); }, std::nullopt);
  if (!written.ok()) return io_error("write", display_path(path), written.error());
  return {};
}

Status place_shim(const std::string& shim) {
  OsStatus placed = replace_file(
      shim, [](const std::string& temp) { return write_new_file(temp, SHIM_SCRIPT, std::nullopt); },
      0755);
  if (!placed.ok()) return io_error("install", display_path(shim), placed.error());
  return {};
}

Status make_install_dir(const std::string& dir) {
  if (OsStatus made = make_dirs(dir); !made.ok()) return io_error("mkdir", display_path(dir), made.error());
  return {};
}

json::Value display_array(const std::vector<std::string>& paths) {
  json::Array array;
  array.reserve(paths.size());
  for (const std::string& path : paths) array.emplace_back(display_path(path));
  return json::Value(std::move(array));
}

}  // namespace

bool full_sync_unsupported(int errnum) { return errnum == ENOTSUP || errnum == ENOTTY || errnum == EINVAL; }

std::string install_dir(std::string_view home) { return join_path(home, ".local/share/ivra"); }

InstallLayout install_layout(std::string_view dir) {
  return InstallLayout{
      .helper = join_path(dir, "ivra-helper"),
      .manifest = join_path(dir, "helper.json"),
      .shim = join_path(join_path(dir, "bin"), "ivra"),
  };
}

std::string utc_timestamp() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return utc_timestamp_at(now.tv_sec, now.tv_nsec);
}

std::string utc_timestamp_at(std::int64_t seconds, std::int64_t nanoseconds) {
  // A timespec before 1970 counts whole seconds down and the fraction up again; the count wanted
  // drops the fraction toward zero.
  std::int64_t s = seconds;
  if (s < 0 && nanoseconds > 0) s += 1;
  // Floor division written so that no intermediate product can overflow at the int64 ends.
  std::int64_t days = s / 86400;
  std::int64_t sod = s % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Days to a proleptic Gregorian date with 400-year eras; z = 0 is 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod % 3600 / 60), static_cast<long long>(sod % 60));
  return text;
}

std::string encode_manifest(const Manifest& manifest) {
  return json::to_indented(json::Record{
      {"version", manifest.version},
      {"installed_at", manifest.installed_at},
      {"installed_by", manifest.installed_by},
  });
}

Result<Manifest> install(const std::string& dir, const std::string& source, const std::string& label) {
  struct stat status {};
  if (::lstat(source.c_str(), &status) != 0) {
    OsError error = last_error();
    return io_error("stat", display_path(source), error);
  }
  if (!S_ISREG(status.st_mode)) return params_error(display_path(source) + " is not a regular file");
  RETURN_IF_ERROR(make_install_dir(dir));
  const InstallLayout layout = install_layout(dir);
  RETURN_IF_ERROR(place_helper(source, layout.helper));
  Manifest manifest{
      .version = std::string(VERSION), .installed_at = utc_timestamp(), .installed_by = label};
  RETURN_IF_ERROR(write_manifest(layout.manifest, encode_manifest(manifest)));
  RETURN_IF_ERROR(make_install_dir(join_path(dir, "bin")));
  RETURN_IF_ERROR(place_shim(layout.shim));
  return manifest;
}

std::vector<std::string> uninstall_plan(std::string_view dir) {
  InstallLayout layout = install_layout(dir);
  return {std::move(layout.helper), std::move(layout.manifest), std::move(layout.shim)};
}

Result<std::vector<std::string>> uninstall_apply(std::string_view dir) {
  std::vector<std::string> removed;
  for (std::string& path : uninstall_plan(dir)) {
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(std::move(path));
    } else if (errno != ENOENT) {
      OsError error = last_error();
      return io_error("remove", display_path(path), error);
    }
  }
  // Not empty (files that are not ours), missing or not ours to remove: bin then stays.
  ::rmdir(join_path(dir, "bin").c_str());
  return removed;
}

Result<json::Value> uninstall_plan_method(const json::Value&) {
  ASSIGN_OR_RETURN(const std::string home, home_dir());
  return json::Value(json::Object{{"paths", display_array(uninstall_plan(install_dir(home)))}});
}

Result<json::Value> uninstall_apply_method(const json::Value&) {
  ASSIGN_OR_RETURN(const std::string home, home_dir());
  ASSIGN_OR_RETURN(const std::vector<std::string> removed, uninstall_apply(install_dir(home)));
  return json::Value(json::Object{{"removed", display_array(removed)}});
}

}  // namespace ivra
