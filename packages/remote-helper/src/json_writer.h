// The JSON writers. Compact output, object keys in ascending byte order at every depth,
// integers in decimal, doubles in the shortest round-trip form ("12.0", "1e+16"), NaN and
// infinities as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_value.h"

namespace ivra::json {

// Appends the compact form of `v` to `out`.
void write_compact(const Value& v, std::string& out);
std::string to_compact(const Value& v);

// Appends an integer in the writer's form, for text built without a Value.
void write_integer(std::uint64_t i, std::string& out);
void write_integer(std::int64_t i, std::string& out);

// Appends `s` as a JSON string literal, quotes included, with the writer's escapes.
void write_string(std::string_view s, std::string& out);

// Appends a double in the writer's form (shortest round trip; null when not finite).
void write_double(double d, std::string& out);

// A record: members written in the given order, not sorted (the one exception on the host is
// the install manifest).
using Record = std::vector<std::pair<std::string, Value>>;

// The indented form of a record with a two-space indent and `"key": value` members, followed
// by one line feed. Member values are written compactly; an empty record is "{}\n".
std::string to_indented(const Record& record);

// Writes one JSON object member by member into a text, for answers made as text rather than as
// a Value (the response envelope, a listing's entries), so that each member is one append. Keys
// are plain (nothing in them to escape), outlive the writer (literals, as a rule), and must come
// in the writer's ascending byte order; a debug build stops when they do not.
// Ends the program with a message naming both keys: an object's keys came out of order.
[[noreturn]] void keys_out_of_order(std::string_view before, std::string_view after);

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts the member `key`: appends its key (with the object's "{" or a ","); the caller
  // appends its value to the text returned.
  std::string& key(std::string_view key);

  void member(std::string_view key, std::uint64_t value) { write_integer(value, this->key(key)); }
  void member(std::string_view key, std::int64_t value) { write_integer(value, this->key(key)); }
  void member(std::string_view key, const Value& value) { write_compact(value, this->key(key)); }
  // A string member, written with the writer's escapes.
  void string_member(std::string_view key, std::string_view value) { write_string(value, this->key(key)); }
  // A member whose value is JSON text already.
  void text_member(std::string_view key, std::string_view encoded) { this->key(key).append(encoded); }

  // Ends the object ("{}" when it has no member).
  void close();

 private:
  // The longest key put together on the stack with its punctuation; a longer one takes more appends.
  static constexpr std::size_t SHORT_KEY = 28;

  void check_order(std::string_view key);

  std::string& out_;
  bool first_ = true;
#ifndef NDEBUG
  std::string_view last_key_;
#endif
};

inline std::string& ObjectWriter::key(std::string_view key) {
  check_order(key);
  const char opening = first_ ? '{' : ',';
  first_ = false;
  if (key.size() > SHORT_KEY) {
    out_.push_back(opening);
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
    return out_;
  }
  char text[SHORT_KEY + 4];
  text[0] = opening;
  text[1] = '"';
  std::memcpy(text + 2, key.data(), key.size());
  text[key.size() + 2] = '"';
  text[key.size() + 3] = ':';
  out_.append(text, key.size() + 4);
  return out_;
}

inline void ObjectWriter::close() {
  if (first_) out_.push_back('{');
  out_.push_back('}');
}

inline void ObjectWriter::check_order([[maybe_unused]] std::string_view key) {
#ifndef NDEBUG
  if (!first_ && !KeyOrder()(last_key_, key)) keys_out_of_order(last_key_, key);
  last_key_ = key;
#endif
}

}  // namespace ivra::json
