/*
 * Appends JSON text to a string the caller owns, so nested values and successive calls build up
 * one buffer. write_value walks a Value by kind and calls itself for elements and members, handing
 * strings to write_string and doubles to write_double. Strings are copied in runs between the
 * bytes that find_special stops at. ObjectWriter's slower key path and to_indented, which puts one
 * member on a line, use the same string writer.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Doubles are written by this header-only library rather than the floating std::to_chars, which
// the C++ runtimes of older macOS releases lack.
#include <dragonbox/dragonbox.h>

#include "json_scan.h"

namespace ivra::json {
namespace {

using scan::find_special;

void write_escape(char c, std::string& out) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\r': out.append("\\r", 2); return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(c);
      const char u[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
      out.append(u, 6);
    }
  }
}

// Room for `more` bytes after the text. libc++ reserves exactly what is asked, so room asked for
// one string at a time would move the whole text at every string of a long array (thousands of
// addresses); it doubles instead, as appending alone grows it.
void reserve_room(std::string& out, std::size_t more) {
  // With 90 bytes held, a capacity of 100 and 20 more wanted, 110 are needed and 200 reserved.
  const std::size_t needed = out.size() + more;
  if (needed > out.capacity()) out.reserve(needed > 2 * out.capacity() ? needed : 2 * out.capacity());
}

template <typename I>
void append_decimal(I i, std::string& out) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not read.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

// Recursion goes as deep as the value nests, and nothing here limits it for values built in code.
void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out.append("null", 4); return;
    case Value::Kind::Bool:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Value::Kind::U64: append_decimal(v.as_u64(), out); return;
    case Value::Kind::I64: append_decimal(v.as_i64(), out); return;
    case Value::Kind::Double: write_double(v.as_double(), out); return;
    case Value::Kind::String: write_string(v.as_string(), out); return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(element, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(key, out);
        out.push_back(':');
        write_value(member, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_integer(std::uint64_t i, std::string& out) { append_decimal(i, out); }

void write_integer(std::int64_t i, std::string& out) { append_decimal(i, out); }

void write_string(std::string_view s, std::string& out) {
  // Counts the two quotes but no escapes; text that needs them may grow the string again in
  // append.
  reserve_room(out, s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* run = p;
    p = find_special(p, end);
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    // Steps past the escaped byte, or the next scan would stop on it again. For a"b the loop
    // copies a, writes \" and then copies b.
    write_escape(*p++, out);
  }
  out.push_back('"');
}

bool escapes_nothing(std::string_view s) { return find_special(s.data(), s.data() + s.size()) == s.data() + s.size(); }

void write_double(double d, std::string& out) {
  // JSON has no NaN or infinity, so these read back as null, not as a double.
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  // signbit also sees the sign of negative zero, which d < 0 would miss: it comes out as -0.0.
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out.append("0.0", 3);
    return;
  }
  // The shortest digits that read back as `d` (the nearest such, ties to even), without
  // trailing zeros: digits * 10^exponent with the sign left to the caller.
  const auto decimal = jkj::dragonbox::to_decimal(d, jkj::dragonbox::policy::sign::ignore);
  char digits[24];
  const std::size_t n =
      static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, decimal.significand).ptr - digits);
  // The power of ten of the first digit, as in the form D[.DDD]e(+|-)XX.
  const int exponent = decimal.exponent + static_cast<int>(n) - 1;

  if (exponent >= 0 && exponent <= 15) {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (n <= int_digits) {
      out.append(digits, n);
      out.append(int_digits - n, '0');
      // Keeps a whole double distinct from an integer: 1e15 is written as 1 with fifteen zeros and
      // .0, while 1e16 takes the exponent form.
      out.append(".0", 2);
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, n - int_digits);
    }
  } else if (exponent < 0 && exponent >= -5) {
    out.append("0.", 2);
    // 0.00012 has digits 12 and exponent -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    append_decimal(exponent < 0 ? -exponent : exponent, out);
  }
}

void write_compact(const Value& v, std::string& out) { write_value(v, out); }

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

void ObjectWriter::put_key_elsewhere(std::string_view key, std::size_t value_room) {
  // Comes before both paths: the direct one appends to out_ itself, and text still staged has to
  // precede it.
  flush();
  // The 4 covers the opening brace or comma, two quotes and the colon.
  if (key.size() + 4 + value_room <= ROOM) return stage_key(key);
  out_.push_back(first_ ? '{' : ',');
  first_ = false;
  write_string(key, out_);
  out_.push_back(':');
}

void keys_out_of_order(std::string_view before, std::string_view after) {
  // The precision bounds the print, as a string_view need not end in a null byte.
  std::fprintf(stderr, "ivra-helper: JSON object keys out of order: \"%.*s\" before \"%.*s\"\n",
               static_cast<int>(before.size()), before.data(), static_cast<int>(after.size()), after.data());
  std::abort();
}

std::string to_indented(const Record& record) {
  std::string out;
  out.reserve(128);
  if (record.empty()) {
    out.append("{}\n");
    return out;
  }
  out.append("{\n");
  for (std::size_t i = 0; i < record.size(); ++i) {
    out.append("  ");
    write_string(record[i].first, out);
    out.append(": ");
    write_compact(record[i].second, out);
    // JSON allows no comma after the last member, so that line gets only the newline.
    out.append(i + 1 < record.size() ? ",\n" : "\n");
  }
  out.append("}\n");
  return out;
}

}  // namespace ivra::json
