#include "fsops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "fd.h"
#include "jsonrpc.h"
#include "params.h"
#include "text.h"

namespace ivra {
namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1000000000;

// The OS would read a C string only up to the NUL and act on another path.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string_view kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return "symlink";
    case S_IFDIR: return "dir";
    case S_IFREG: return "file";
    default: return "other";
  }
}

// What the status tells about an entry: everything but its name and link text.
struct Fields {
  std::string_view kind;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint32_t mode = 0;
};

Fields fields_of(const struct stat& status) {
#if defined(__APPLE__)
  const struct timespec& modified = status.st_mtimespec;
#else
  const struct timespec& modified = status.st_mtim;
#endif
  return Fields{kind_of(status.st_mode), static_cast<std::uint64_t>(status.st_size),
                mtime_seconds(modified.tv_sec, modified.tv_nsec), static_cast<std::uint32_t>(status.st_mode & 07777)};
}

// The text of the link `name` relative to `dir_fd` (AT_FDCWD for a whole path), read into a
// buffer that grows until it fits; nothing when the link cannot be read. `size_hint` is the
// link's st_size, which some file systems report as 0.
std::optional<std::string> read_link(int dir_fd, const char* name, std::uint64_t size_hint) {
  std::string buffer(std::clamp<std::uint64_t>(size_hint + 1, 64, 4096), '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // A full buffer may have cut the text short: only a shorter result is known to be whole.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return text::display_form(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Appends the JSON text of an entry, members in the writer's ascending key order. Written
// directly: a listing of many entries never holds an object per entry. No name for fs.stat.
void append_entry(const Fields& fields, std::optional<std::string_view> name,
                  const std::optional<std::string>& target, std::string& out) {
  out += R"({"kind":")";
  out += fields.kind;
  out += R"(","mode":)";
  json::write_integer(std::uint64_t{fields.mode}, out);
  out += R"(,"mtime":)";
  json::write_integer(fields.mtime, out);
  if (name) {
    out += R"(,"name":)";
    json::write_string(*name, out);
  }
  out += R"(,"size":)";
  json::write_integer(fields.size, out);
  if (target) {
    out += R"(,"target":)";
    json::write_string(*target, out);
  }
  out += '}';
}

// One entry of a listing while the directory is read. Names live in one shared buffer and the
// sort moves only these small keys; `prefix` holds the first eight name bytes big-endian
// (names hold no NUL, so zero padding sorts a prefix first) and settles most comparisons
// without touching the names.
struct SortKey {
  std::uint64_t prefix = 0;
  std::size_t name_at = 0;
  std::uint32_t name_length = 0;
  std::uint32_t row = 0;  // index of the entry's Fields and target
};

std::uint64_t name_prefix(std::string_view name) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return prefix;
}

// Closes the directory on every way out of the listing.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};


// Bytes taken from the file per read call: a multiple of 3, so that every piece but the last
// encodes to Base64 without padding, and small enough to stay in the cache between the read
// and the encoding.
constexpr std::size_t READ_PIECE = 3 * 16384;

// Reads up to `window` bytes from `fd` and appends their Base64 to `out`, piece by piece: the
// window is filled until it is full or the file ends, and the text is the same as the
// encoding of the whole window at once. The count read, or the first failure but EINTR.
Expected<std::size_t, OsError> read_as_base64(int fd, std::size_t window, std::string& out) {
  char piece[READ_PIECE + 2];
  std::size_t carried = 0;  // bytes of the last piece that did not make a group of three
  std::size_t done = 0;
  while (done < window) {
    const std::size_t room = std::min(READ_PIECE, window - done);
    ssize_t n = ::read(fd, piece + carried, room);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN (a terminal or device with nothing to give, opened non-blocking) fails here
      // rather than stalling every later request.
      return OsError::from_errno(errno);
    }
    done += static_cast<std::size_t>(n);
    const std::size_t held = carried + static_cast<std::size_t>(n);
    const std::size_t whole = held - held % 3;
    text::append_base64(std::string_view(piece, whole), out);
    carried = held - whole;
    std::memmove(piece, piece + whole, carried);
  }
  text::append_base64(std::string_view(piece, carried), out);
  return done;
}

}  // namespace

Result<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home);
  // getpwuid_r, not getpwuid: the tick thread may look the entry up while a request does.
  std::vector<char> buffer(1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int e = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (e == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (e == 0 && found != nullptr && entry.pw_dir != nullptr && entry.pw_dir[0] != '\0') {
      return std::string(entry.pw_dir);
    }
    break;
  }
  return host_error(
      "cannot determine the home directory: $HOME is unset and this uid has no passwd entry");
}

std::string join_path(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += part;
  return joined;
}

Result<std::string> resolve_path(std::string_view text) {
  if (text.empty()) return params_error("path must not be empty");
  if (text == "~") return home_dir();
  if (text.starts_with("~/")) {
    ASSIGN_OR_RETURN(std::string home, home_dir());
    return join_path(home, text.substr(2));
  }
  if (text.front() == '~') {
    return params_error("path " + text::quoted(text) +
                        ": ~user expansion is not supported; send an absolute path");
  }
  if (text.front() != '/') {
    return params_error("path " + text::quoted(text) + " must be absolute or start with ~/");
  }
  return std::string(text);
}

std::string display_path(std::string_view path) { return text::display_form(path); }

std::int64_t mtime_seconds(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds <= 0 && seconds > std::numeric_limits<std::int64_t>::min() &&
      nanoseconds > -NANOS_PER_SECOND && nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += NANOS_PER_SECOND;
  }
  if (nanoseconds < 0 || nanoseconds >= NANOS_PER_SECOND) return 0;
  // Before 1970 a fraction brings the time closer to the epoch: -1.5 s counts as -1.
  if (seconds < 0 && nanoseconds > 0) return seconds + 1;
  return seconds;
}

EntryInfo entry_info(std::string name, const std::string& full_path, const struct stat& status) {
  const Fields fields = fields_of(status);
  EntryInfo entry{std::move(name), std::string(fields.kind), fields.size, fields.mtime, fields.mode, std::nullopt};
  if (S_ISLNK(status.st_mode) && !has_nul(full_path)) {
    entry.target = read_link(AT_FDCWD, full_path.c_str(), entry.size);
  }
  return entry;
}

json::Value entry_to_json(const EntryInfo& entry, bool with_name) {
  const Fields fields{entry.kind, entry.size, entry.mtime, entry.mode};
  std::string text;
  append_entry(fields, with_name ? std::optional<std::string_view>(entry.name) : std::nullopt, entry.target, text);
  return json::RawJson{std::move(text)};
}

Result<json::Value> list_dir(const json::Value& params) {
  ASSIGN_OR_RETURN(std::string requested, require_path(params));
  ASSIGN_OR_RETURN(bool hidden, optional_bool(params, "hidden"));
  ASSIGN_OR_RETURN(std::string path, resolve_path(requested));
  const std::string shown = display_path(path);
  if (has_nul(path)) return io_error("list", shown, OsError::nul_in_path());

  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return io_error("list", shown, OsError::from_errno(errno));
  const int dir_fd = ::dirfd(dir.get());

  std::string names;  // the display names of all entries, one after another
  std::vector<SortKey> keys;
  std::vector<Fields> rows;
  std::vector<std::optional<std::string>> targets;  // per row; filled only for links
  for (;;) {
    errno = 0;  // readdir reports the end and a failure both as nullptr
    const struct dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return io_error("list", shown, OsError::from_errno(errno));
      break;
    }
    const char* name = item->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // A leading "." is ASCII, so the byte decides exactly as the display text would.
    if (!hidden && name[0] == '.') continue;
    // The status of the entry itself, relative to the open directory: the same file as the
    // joined path names, without walking the directory's path again for every entry.
    struct stat status;
    if (::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished, or no search permission

    const std::string_view raw(name);
    const std::size_t at = names.size();
    if (text::is_utf8(raw)) {
      names.append(raw);
    } else {
      names.append(text::display_form(raw));
    }
    const std::string_view shown_name = std::string_view(names).substr(at);
    keys.push_back(SortKey{name_prefix(shown_name), at,
                           static_cast<std::uint32_t>(shown_name.size()), static_cast<std::uint32_t>(rows.size())});
    rows.push_back(fields_of(status));
    if (S_ISLNK(status.st_mode)) {
      targets.resize(rows.size());
      targets.back() = read_link(dir_fd, name, rows.back().size);
    }
  }
  dir.reset();
  targets.resize(rows.size());

  // Bytewise as unsigned bytes, a prefix first; equal names keep the directory's order.
  std::stable_sort(keys.begin(), keys.end(), [&names](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return std::string_view(names.data() + a.name_at, a.name_length) <
           std::string_view(names.data() + b.name_at, b.name_length);
  });
  // The entries as finished text: a large listing then goes out without another copy.
  constexpr std::size_t ENTRY_TEXT_BYTES = 80;  // an entry's text without its name, about
  std::string listed;
  listed.reserve(2 + names.size() + keys.size() * ENTRY_TEXT_BYTES);
  listed += '[';
  for (const SortKey& key : keys) {
    if (listed.size() > 1) listed += ',';
    append_entry(rows[key.row], std::string_view(names.data() + key.name_at, key.name_length), targets[key.row],
                 listed);
  }
  listed += ']';
  json::Object result;
  result.emplace("entries", json::RawJson{std::move(listed)});
  return json::Value(std::move(result));
}

Result<json::Value> stat_path(const json::Value& params) {
  ASSIGN_OR_RETURN(std::string requested, require_path(params));
  ASSIGN_OR_RETURN(std::string path, resolve_path(requested));
  const std::string shown = display_path(path);
  if (has_nul(path)) return io_error("stat", shown, OsError::nul_in_path());
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return io_error("stat", shown, OsError::from_errno(errno));
  return entry_to_json(entry_info(std::string(), path, status), false);
}

Result<json::Value> read_file(const json::Value& params) {
  ASSIGN_OR_RETURN(std::string requested, require_path(params));
  ASSIGN_OR_RETURN(std::uint64_t offset, optional_u64(params, "offset", 0));
  ASSIGN_OR_RETURN(std::uint64_t len, optional_u64(params, "len", MAX_READ_LEN));
  const std::size_t window = static_cast<std::size_t>(std::min(len, MAX_READ_LEN));
  ASSIGN_OR_RETURN(std::string path, resolve_path(requested));
  const std::string shown = display_path(path);
  if (has_nul(path)) return io_error("read", shown, OsError::nul_in_path());

  // Non-blocking: a FIFO without a writer or a quiet terminal must not hold up the serve loop.
  // O_NOCTTY: a helper started without a terminal leads its own session, and opening a
  // terminal would otherwise make it the helper's controlling one (and its hang-up ours).
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return io_error("read", shown, OsError::from_errno(errno));
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return io_error("read", shown, OsError::from_errno(errno));
  if (S_ISDIR(status.st_mode)) return host_error("read " + shown + ": Is a directory");
  const auto file_size = static_cast<std::uint64_t>(status.st_size);
  // An offset of 2^63 or more wraps to a negative position, which lseek refuses (EINVAL), or
  // ESPIPE first on a pipe: the same answer the OS gives for any position it cannot take.
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return io_error("read", shown, OsError::from_errno(errno));
  }

  // The data goes out as finished JSON text: Base64 needs no escapes, so the string is quoted
  // here and written to the response as it is, without a scan or a copy.
  std::string data;
  data.reserve((window + 2) / 3 * 4 + 2);  // the whole text of a full window, allocated once
  data.push_back('"');
  std::size_t count = 0;
  if (window > 0) {
    auto filled = read_as_base64(file.get(), window, data);
    if (!filled.ok()) return io_error("read", shown, filled.error());
    count = filled.value();
  }
  data.push_back('"');
  const std::uint64_t end =
      offset > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max()
                                                                 : offset + count;
  const bool eof = count < window || end >= file_size;

  json::Object result;
  result.emplace_hint(result.end(), "data", json::RawJson{std::move(data)});
  result.emplace_hint(result.end(), "eof", eof);
  return json::Value(std::move(result));
}

}  // namespace ivra
