// Remote file access: the fs.* methods and the entries they describe. Paths are resolved and
// shown by the paths module.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json_value.h"
#include "pieces.h"

namespace ivra {

// One file's description, shared by fs.list and fs.stat.
struct EntryInfo {
  std::string name;
  std::string kind;  // "file", "dir", "symlink" or "other"
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::uint32_t mode = 0;
  std::optional<std::string> target;
};

// Describes an entry from its own (lstat) status; reads the link text of a symbolic link at
// `full_path`. Never fails: an unreadable link text leaves `target` absent.
EntryInfo entry_info(std::string name, const std::string& full_path, const struct stat& status);

// Whole seconds since 1970 of a modification time, truncated toward 1970 (-1.5 s gives -1);
// 0 when the nanoseconds are not a valid fraction.
std::int64_t mtime_seconds(std::int64_t seconds, std::int64_t nanoseconds);

// The JSON text of an entry; `with_name` false leaves out "name" (fs.stat).
std::string entry_json(const EntryInfo& entry, bool with_name);

// The largest window fs.read reads in one request: 1 MiB.
inline constexpr std::uint64_t MAX_READ_LEN = 1048576;

// fs.list: {"entries":[...]} of a directory, dot-files only with `hidden`, sorted by the bytes
// of the name. Refused params or path as read; a failed call op "list" when the directory
// cannot be opened or read. "entries" is a streamed piece holding the open directory: each entry's
// status is read as its text is written, and entries whose status cannot be read then are left
// out.
Result<Pieces> list_dir(const json::Value& params);
// fs.stat: the entry of the path itself, without "name". A failed call op "stat" when lstat
// fails.
Result<Pieces> stat_path(const json::Value& params);
// fs.read: {"data","eof"} of one window of at most MAX_READ_LEN bytes at `offset`. A failed
// call op "read" for open, fstat, lseek and read failures; a plain failure for a directory.
// "data" is lent from `text`, which the caller keeps unchanged until the answer is written and
// hands in again for the next read: its room is reused while it fits, so a run of reads does
// not map and fault in fresh pages for every window. Room more than twice what a read needs is
// given back first, so a large window's memory is held only until a smaller read.
Result<Pieces> read_file(const json::Value& params, std::string& text);

}  // namespace ivra
