// The JSON writers. Compact output, object keys in ascending byte order at every depth,
// integers in decimal, doubles in the shortest round-trip form ("12.0", "1e+16"), NaN and
// infinities as null.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_value.h"
#include "text.h"

namespace ivra::json {

// Appends the compact form of `v` to `out`.
void write_compact(const Value& v, std::string& out);
std::string to_compact(const Value& v);

// Appends an integer in the writer's form, for text built without a Value.
void write_integer(std::uint64_t i, std::string& out);
void write_integer(std::int64_t i, std::string& out);

// Appends `s` as a JSON string literal, quotes included, with the writer's escapes.
void write_string(std::string_view s, std::string& out);
// True when write_string escapes nothing in `s`: its literal is `s` between two quotes.
bool escapes_nothing(std::string_view s);

// Appends a double in the writer's form (shortest round trip; null when not finite).
void write_double(double d, std::string& out);

// A record: members written in the given order, not sorted (the one exception on the host is
// the install manifest).
using Record = std::vector<std::pair<std::string, Value>>;

// The indented form of a record with a two-space indent and `"key": value` members, followed
// by one line feed. Member values are written compactly; an empty record is "{}\n".
std::string to_indented(const Record& record);

// Ends the program with a message naming both keys: an object's keys came out of order.
[[noreturn]] void keys_out_of_order(std::string_view before, std::string_view after);

// Writes one JSON object member by member into a text, for answers made as text rather than as
// a Value (the response envelope, a listing's entries). Short members are put together on the
// stack and appended to the text in one go, as few times as the object's values allow: every
// append to a string is a call to the C library's memcpy, which musl makes slow for short texts.
// Keys are plain (nothing in them to escape), outlive the writer (literals, as a rule), and must
// come in the writer's ascending byte order; a debug build stops when they do not. Nothing
// reaches the text before close(), or before key() hands it out for a value.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Every member function is inlined into its caller, where a literal key's length is known: its
  // copy is then a few moves, not a call to memcpy.
  [[gnu::always_inline]] void member(std::string_view key, std::uint64_t value) { decimal(key, value); }
  [[gnu::always_inline]] void member(std::string_view key, std::int64_t value) { decimal(key, value); }
  [[gnu::always_inline]] void member(std::string_view key, const Value& value);
  // A string member, written with the writer's escapes.
  [[gnu::always_inline]] void string_member(std::string_view key, std::string_view value);
  // A member whose value is JSON text already.
  [[gnu::always_inline]] void text_member(std::string_view key, std::string_view encoded);
  // Starts the member `key` and hands out the text, for the caller to append its value to.
  [[gnu::always_inline]] std::string& key(std::string_view key) {
    put_key(key, 0);
    flush();
    return out_;
  }

  // Ends the object ("{}" when it has no member) and appends what is left.
  void close() {
    if (used_ == 0 && !first_) {
      out_.push_back('}');
      return;
    }
    if (room() < 2) flush();
    if (first_) buffer_[used_++] = '{';
    buffer_[used_++] = '}';
    flush();
  }

 private:
  static constexpr std::size_t ROOM = 256;
  static constexpr std::size_t DECIMAL_MAX = 20;  // the longest 64-bit integer, sign included

  std::size_t room() const { return ROOM - used_; }
  void flush() {
    out_.append(buffer_, used_);
    used_ = 0;
  }
  [[gnu::always_inline]] void put(std::string_view text) {
    text::copy_bytes(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  // The key with its punctuation, with room for `value_room` bytes after it.
  [[gnu::always_inline]] void put_key(std::string_view key, std::size_t value_room) {
    check_order(key);
    if (key.size() + 4 + value_room > room()) [[unlikely]] {
      put_key_elsewhere(key, value_room);
      return;
    }
    stage_key(key);
  }
  // The key with its punctuation into the buffer, which has the room.
  [[gnu::always_inline]] void stage_key(std::string_view key) {
    char* at = buffer_ + used_;
    at[0] = first_ ? '{' : ',';
    at[1] = '"';
    std::memcpy(at + 2, key.data(), key.size());
    at[key.size() + 2] = '"';
    at[key.size() + 3] = ':';
    used_ += key.size() + 4;
    first_ = false;
  }
  // put_key where the buffer lacks the room: flushed first, and a key too long for it written
  // to the text at once.
  void put_key_elsewhere(std::string_view key, std::size_t value_room);
  template <typename I>
  [[gnu::always_inline]] void decimal(std::string_view key, I value) {
    put_key(key, DECIMAL_MAX);
    used_ = static_cast<std::size_t>(std::to_chars(buffer_ + used_, buffer_ + ROOM, value).ptr - buffer_);
  }
  void check_order([[maybe_unused]] std::string_view key) {
#ifndef NDEBUG
    if (!first_ && !KeyOrder()(last_key_, key)) keys_out_of_order(last_key_, key);
    last_key_ = key;
#endif
  }

  std::string& out_;
  std::size_t used_ = 0;
  bool first_ = true;
#ifndef NDEBUG
  std::string_view last_key_;
#endif
  char buffer_[ROOM];
};

inline void ObjectWriter::member(std::string_view key, const Value& value) {
  if (const std::optional<std::uint64_t> u = value.get_u64()) return decimal(key, *u);
  if (const std::optional<std::int64_t> i = value.get_i64()) return decimal(key, *i);
  write_compact(value, this->key(key));
}

inline void ObjectWriter::string_member(std::string_view key, std::string_view value) {
  if (value.size() + 2 <= ROOM / 2 && escapes_nothing(value)) {
    put_key(key, value.size() + 2);
    buffer_[used_++] = '"';
    put(value);
    buffer_[used_++] = '"';
    return;
  }
  write_string(value, this->key(key));
}

inline void ObjectWriter::text_member(std::string_view key, std::string_view encoded) {
  if (encoded.size() <= ROOM / 2) {
    put_key(key, encoded.size());
    put(encoded);
    return;
  }
  this->key(key).append(encoded);
}

}  // namespace ivra::json
