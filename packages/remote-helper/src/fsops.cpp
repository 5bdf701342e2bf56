#include "fsops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "json_writer.h"
#include "os.h"
#include "params.h"
#include "paths.h"
#include "text.h"

namespace ivra {
namespace {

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

// The kind as its JSON text.
std::string_view quoted_kind(std::string_view kind) {
  if (kind == "symlink") return R"("symlink")";
  if (kind == "dir") return R"("dir")";
  if (kind == "file") return R"("file")";
  return R"("other")";
}

// Appends the JSON text of an entry. Written directly: a listing of many entries never holds an
// object per entry. No name for fs.stat.
void append_entry(const Fields& fields, std::optional<std::string_view> name, std::optional<std::string_view> target,
                  std::string& out) {
  json::ObjectWriter entry(out);
  entry.text_member("kind", quoted_kind(fields.kind));
  entry.member("mode", std::uint64_t{fields.mode});
  entry.member("mtime", fields.mtime);
  if (name) entry.string_member("name", *name);
  entry.member("size", fields.size);
  if (target) entry.string_member("target", *target);
  entry.close();
}

// A growable array of plain items in one block. A large block has a mapping of its own, which
// mremap moves to more room without copying it; a vector's doubling would hold the old and the
// new block at once, and the C library's heap keeps the holes: twice the memory at the worst
// moment of a large listing. Small blocks come from realloc.
template <typename T>
class GrowingBlock {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowingBlock() = default;
  GrowingBlock(const GrowingBlock&) = delete;
  GrowingBlock& operator=(const GrowingBlock&) = delete;
  ~GrowingBlock() {
#if defined(__linux__)
    if (mapped_) {
      ::munmap(items_, capacity_ * sizeof(T));
      return;
    }
#endif
    std::free(items_);
  }

  T* data() { return items_; }
  const T* data() const { return items_; }
  std::size_t size() const { return size_; }
  T* begin() { return items_; }
  T* end() { return items_ + size_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }

  // Appends `count` items from `from`; std::bad_alloc as any allocation when memory is short.
  void append(const T* from, std::size_t count) {
    if (count > capacity_ - size_) grow(size_ + count);
    if constexpr (std::is_same_v<T, char>) {
      text::copy_bytes(items_ + size_, from, count);  // names: mostly short
    } else {
      std::memcpy(items_ + size_, from, count * sizeof(T));
    }
    size_ += count;
  }
  void push_back(const T& item) { append(&item, 1); }

 private:
  void grow(std::size_t needed) {
    const std::size_t wanted = std::max({needed, capacity_ * 2, std::size_t{4096} / sizeof(T)});
    if (wanted > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* moved = nullptr;
#if defined(__linux__)
    constexpr std::size_t MAPPED_BYTES = 256 * 1024;
    if (wanted * sizeof(T) >= MAPPED_BYTES) {
      moved = mapped_ ? ::mremap(items_, capacity_ * sizeof(T), wanted * sizeof(T), MREMAP_MAYMOVE)
                      : ::mmap(nullptr, wanted * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (moved == MAP_FAILED) throw std::bad_alloc();
      if (!mapped_) {
        std::memcpy(moved, items_, size_ * sizeof(T));
        std::free(items_);
        mapped_ = true;
      }
    }
#endif
    if (moved == nullptr) {
      moved = std::realloc(items_, wanted * sizeof(T));
      if (moved == nullptr) throw std::bad_alloc();
    }
    items_ = static_cast<T*>(moved);
    capacity_ = wanted;
  }

  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // items_ is a mapping of its own, not from malloc
};

// One entry of a listing between reading the directory and writing the answer: 16 bytes. The
// name bytes live in the listing's one buffer. `prefix` holds the first eight bytes of the display
// form big-endian (names hold no NUL, so zero padding sorts a prefix first) and settles most
// comparisons without touching the names. A name that is valid UTF-8, its own display form, keeps
// only the bytes after those eight there, NUL-terminated (a million names take 8 MB less); one
// that is not keeps its raw bytes whole, a NUL, and its display form.
struct ListedName {
  std::uint64_t prefix = 0;
  std::uint32_t at = 0;  // where the name's bytes start
  std::uint16_t raw_length = 0;
  std::uint16_t shown_length = 0;  // 0 when the display form is the raw name
};

// Bytes of a name that ListedName::prefix holds.
constexpr std::size_t PREFIX_BYTES = 8;

std::uint64_t name_prefix(std::string_view name) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < PREFIX_BYTES; ++i) {
    prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return prefix;
}

// The first eight bytes from `p` as a big-endian number, so that numbers order as the bytes do.
std::uint64_t load_big_endian(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Compares as unsigned bytes, a prefix first, eight bytes at a time: names in one directory
// often share long beginnings, and the C library's memcmp may go a byte at a time (musl's
// does), which made sorting a large listing a third slower there.
int compare_names(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    const std::uint64_t x = load_big_endian(a.data() + i);
    const std::uint64_t y = load_big_endian(b.data() + i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Closes the directory on every way out of the listing.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The longest raw name a directory entry can hold.
constexpr std::size_t NAME_BYTES_MAX = sizeof(dirent::d_name) - 1;
// Link texts are read into a buffer this long; the OS keeps them shorter than a path.
constexpr std::size_t LINK_BYTES_MAX = PATH_MAX;
// The longest text of one entry: escapes take at most six bytes per byte of a display form,
// whose invalid sequences take at most three per byte and need no escape; 256 for the rest.
constexpr std::size_t ENTRY_TEXT_MAX = 6 * (NAME_BYTES_MAX + LINK_BYTES_MAX) + 256;

// A directory read and sorted, its entries written out one by one as the answer goes out: only
// the names and a small record per entry are held, and each entry's status is read as it is
// written. Writing allocates nothing.
class Listing final : public TextProducer {
 public:
  explicit Listing(std::unique_ptr<DIR, DirCloser> dir) : dir_(std::move(dir)) {
    shown_target_.reserve(3 * LINK_BYTES_MAX);
  }

  // Reads the entries, dot-files only with `hidden`; the errno of a failed read.
  Expected<void, OsError> read(bool hidden);
  // Sorts by the bytes of the display name; equal names keep the directory's order.
  void sort();

  std::size_t max_piece() const override { return ENTRY_TEXT_MAX; }
  bool produce(TextSink& sink) const override;

 private:
  // The display form after its first PREFIX_BYTES bytes: what is left to compare when two
  // prefixes are equal.
  std::string_view shown_tail(const ListedName& entry) const {
    if (entry.shown_length == 0) {
      return std::string_view(names_.data() + entry.at,
                              entry.raw_length - std::min<std::size_t>(entry.raw_length, PREFIX_BYTES));
    }
    const std::string_view shown(names_.data() + entry.at + entry.raw_length + 1, entry.shown_length);
    return shown.substr(std::min(PREFIX_BYTES, shown.size()));
  }
  // The raw name, NUL-terminated, in `buffer` (put together again from the prefix and the rest)
  // or where it lies; and its display form.
  const char* raw_name(const ListedName& entry, char (&buffer)[NAME_BYTES_MAX + 1]) const {
    if (entry.shown_length != 0) return names_.data() + entry.at;
    const std::size_t head = std::min<std::size_t>(entry.raw_length, PREFIX_BYTES);
    for (std::size_t i = 0; i < head; ++i) buffer[i] = static_cast<char>(entry.prefix >> (56 - 8 * i));
    text::copy_bytes(buffer + head, names_.data() + entry.at, entry.raw_length - head);
    buffer[entry.raw_length] = '\0';
    return buffer;
  }
  std::string_view shown_name(const ListedName& entry, const char* raw) const {
    if (entry.shown_length == 0) return std::string_view(raw, entry.raw_length);
    return std::string_view(names_.data() + entry.at + entry.raw_length + 1, entry.shown_length);
  }

  std::unique_ptr<DIR, DirCloser> dir_;  // kept open to read each entry's status
  GrowingBlock<char> names_;
  GrowingBlock<ListedName> entries_;
  mutable std::string shown_target_;  // a link text's display form; room reserved up front
};

Expected<void, OsError> Listing::read(bool hidden) {
  for (;;) {
    errno = 0;  // readdir reports the end and a failure both as nullptr
    const struct dirent* item = ::readdir(dir_.get());
    if (item == nullptr) {
      if (errno != 0) return OsError::last();
      return {};
    }
    const char* name = item->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // A leading "." is ASCII, so the byte decides exactly as the display text would.
    if (!hidden && name[0] == '.') continue;

    const std::string_view raw(name);
    // Offsets are 32 bits: a directory with 4 GiB of names is refused rather than listed wrong.
    if (names_.size() + 4 * raw.size() + 1 > std::numeric_limits<std::uint32_t>::max()) {
      return OsError::from_errno(EOVERFLOW);
    }
    ListedName entry;
    entry.at = static_cast<std::uint32_t>(names_.size());
    entry.raw_length = static_cast<std::uint16_t>(raw.size());
    if (text::is_utf8(raw)) {
      entry.prefix = name_prefix(raw);
      const std::size_t head = std::min(raw.size(), PREFIX_BYTES);
      names_.append(name + head, raw.size() - head + 1);  // the NUL keeps every entry's `at` apart
    } else {
      names_.append(name, raw.size() + 1);
      const std::string display = text::display_form(raw);
      names_.append(display.data(), display.size());
      entry.shown_length = static_cast<std::uint16_t>(display.size());
      entry.prefix = name_prefix(display);
    }
    entries_.push_back(entry);
  }
}

void Listing::sort() {
  // Bytewise as unsigned bytes, a prefix first; the raw names lie in directory order, so their
  // offsets keep equal display names in it without a stable sort's extra buffer.
  std::sort(entries_.begin(), entries_.end(), [this](const ListedName& a, const ListedName& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int order = compare_names(shown_tail(a), shown_tail(b));
    return order != 0 ? order < 0 : a.at < b.at;
  });
}

bool Listing::produce(TextSink& sink) const {
  const int dir_fd = ::dirfd(dir_.get());
  char link[LINK_BYTES_MAX];
  sink.out += '[';
  bool first = true;
  char raw[NAME_BYTES_MAX + 1];
  for (const ListedName& entry : entries_) {
    const char* name = raw_name(entry, raw);
    // The status of the entry itself, relative to the open directory: the same file as the
    // joined path names, without walking the directory's path again for every entry.
    struct stat status;
    if (::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished, or no search permission
    const Fields fields = fields_of(status);
    std::optional<std::string_view> target;
    if (S_ISLNK(status.st_mode)) {
      const ssize_t n = ::readlinkat(dir_fd, name, link, sizeof link);
      // A full buffer may have cut the text short; the OS never holds a link text that long.
      if (n >= 0 && static_cast<std::size_t>(n) < sizeof link) {
        target = std::string_view(link, static_cast<std::size_t>(n));
        if (!text::is_utf8(*target)) {
          shown_target_.clear();
          text::append_display_form(*target, shown_target_);
          target = shown_target_;
        }
      }
    }
    if (!first) sink.out += ',';
    first = false;
    append_entry(fields, shown_name(entry, name), target, sink.out);
    if (!sink.piece_done()) return false;
  }
  sink.out += ']';
  return sink.piece_done();
}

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
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, piece + carried, room); });
    if (n == 0) break;
    if (n < 0) {
      // EAGAIN (a terminal or device with nothing to give, opened non-blocking) fails here
      // rather than stalling every later request.
      return OsError::last();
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

std::int64_t mtime_seconds(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds <= 0 && seconds > std::numeric_limits<std::int64_t>::min() && nanoseconds > -NANOS_PER_SECOND &&
      nanoseconds < 0) {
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

std::string entry_json(const EntryInfo& entry, bool with_name) {
  const Fields fields{entry.kind, entry.size, entry.mtime, entry.mode};
  std::string text;
  std::optional<std::string_view> target;
  if (entry.target) target = *entry.target;
  append_entry(fields, with_name ? std::optional<std::string_view>(entry.name) : std::nullopt, target, text);
  return text;
}

Result<Pieces> list_dir(const json::Value& params) {
  IVRA_ASSIGN_OR_RETURN(std::string requested, require_path(params));
  IVRA_ASSIGN_OR_RETURN(bool hidden, optional_bool(params, "hidden"));
  IVRA_ASSIGN_OR_RETURN(std::string path, resolve_path(requested));
  const std::string shown = display_path(path);
  if (has_nul(path)) return Error::os_call("list", shown, OsError::nul_in_path());

  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return Error::os_call("list", shown, OsError::last());
  auto listing = std::make_shared<Listing>(std::move(dir));
  if (auto read = listing->read(hidden); !read.ok()) return Error::os_call("list", shown, read.error());
  listing->sort();
  Pieces result;
  json::ObjectWriter answer(result.text());
  answer.key("entries");  // the listing's text is made while the line is written
  result.stream(std::move(listing));
  answer.close();
  return result;
}

// Room for the text of an entry without a name or link text.
constexpr std::size_t STAT_TEXT_ROOM = 128;

Result<Pieces> stat_path(const json::Value& params) {
  IVRA_ASSIGN_OR_RETURN(std::string requested, require_path(params));
  IVRA_ASSIGN_OR_RETURN(std::string path, resolve_path(requested));
  const std::string shown = display_path(path);
  if (has_nul(path)) return Error::os_call("stat", shown, OsError::nul_in_path());
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return Error::os_call("stat", shown, OsError::last());
  const Fields fields = fields_of(status);
  std::optional<std::string> target;
  if (S_ISLNK(status.st_mode)) target = read_link(AT_FDCWD, path.c_str(), fields.size);
  Pieces result;
  std::string& text = result.text();
  text.reserve(STAT_TEXT_ROOM);  // one allocation for the answer's entry, not one per doubling
  append_entry(fields, std::nullopt, target, text);
  return result;
}

Result<Pieces> read_file(const json::Value& params, std::string& text) {
  IVRA_ASSIGN_OR_RETURN(std::string requested, require_path(params));
  IVRA_ASSIGN_OR_RETURN(std::uint64_t offset, optional_u64(params, "offset", 0));
  IVRA_ASSIGN_OR_RETURN(std::uint64_t len, optional_u64(params, "len", MAX_READ_LEN));
  const std::size_t window = static_cast<std::size_t>(std::min(len, MAX_READ_LEN));
  IVRA_ASSIGN_OR_RETURN(std::string path, resolve_path(requested));
  const std::string shown = display_path(path);
  if (has_nul(path)) return Error::os_call("read", shown, OsError::nul_in_path());

  // Non-blocking: a FIFO without a writer or a quiet terminal must not hold up the serve loop.
  // O_NOCTTY: a helper started without a terminal leads its own session, and opening a
  // terminal would otherwise make it the helper's controlling one (and its hang-up ours).
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return Error::os_call("read", shown, OsError::last());
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return Error::os_call("read", shown, OsError::last());
  if (S_ISDIR(status.st_mode)) return Error::failure("read " + shown + ": Is a directory");
  const auto file_size = static_cast<std::uint64_t>(status.st_size);
  // An offset of 2^63 or more wraps to a negative position, which lseek refuses (EINVAL), or
  // ESPIPE first on a pipe: the same answer the OS gives for any position it cannot take.
  if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Error::os_call("read", shown, OsError::last());
  }

  // The data goes out as finished JSON text: Base64 needs no escapes, so the string is quoted
  // here and written to the response as it is, without a scan or a copy.
  const std::size_t needed = (window + 2) / 3 * 4 + 2;  // the whole text of a full window
  if (text.capacity() / 2 > needed) std::string().swap(text);
  text.clear();
  text.reserve(needed);
  text.push_back('"');
  std::size_t count = 0;
  if (window > 0) {
    auto filled = read_as_base64(file.get(), window, text);
    if (!filled.ok()) return Error::os_call("read", shown, filled.error());
    count = filled.value();
  }
  text.push_back('"');
  const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - count
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + count;
  const bool eof = count < window || end >= file_size;

  Pieces result;
  json::ObjectWriter answer(result.text());
  answer.key("data");  // the Base64 text stays in the session's buffer
  result.lend(text);
  answer.text_member("eof", eof ? "true" : "false");
  answer.close();
  return result;
}

}  // namespace ivra
