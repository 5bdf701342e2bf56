#include "text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace ivra::text {
namespace {

#include "unicode_tables.inc"

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of decoding at a position: a whole character, or the maximal subpart of an invalid
// sequence, or a sequence that the end of the bytes cut short.
struct Decoded {
  enum class Kind { Char, Invalid, Incomplete };
  Kind kind = Kind::Char;
  std::size_t length = 0;  // bytes taken: the character, the maximal subpart, or the rest
  char32_t cp = 0;         // the character, for Kind::Char
};

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence that starts at bytes[i] (i < bytes.size()). The allowed range of the
// second byte depends on the lead: it excludes overlong forms (E0, F0), surrogates (ED) and code
// points past U+10FFFF (F4), so each maximal subpart ends exactly where no valid sequence could
// continue, as the WHATWG decoder and the Unicode standard count them.
Decoded decode_at(std::string_view bytes, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
  const std::size_t avail = bytes.size() - i;
  const unsigned char lead = p[0];
  if (lead < 0x80) return {Decoded::Kind::Char, 1, lead};

  std::size_t need = 0;  // continuation bytes after the lead
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {Decoded::Kind::Invalid, 1, 0};  // stray continuation, C0, C1 or F5..FF
  }

  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= avail) return {Decoded::Kind::Incomplete, avail, 0};
    const unsigned char b = p[k];
    if (b < lo || b > hi) return {Decoded::Kind::Invalid, k, 0};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {Decoded::Kind::Char, need + 1, cp};
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Offset of the first byte at or after `i` that is not ASCII, or bytes.size().
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
  const char* data = bytes.data();
  const std::size_t n = bytes.size();
  while (i + 32 <= n) {
    const std::uint64_t any = load64(data + i) | load64(data + i + 8) | load64(data + i + 16) |
                              load64(data + i + 24);
    if (any & kHighBits) break;
    i += 32;
  }
  while (i + 8 <= n && (load64(data + i) & kHighBits) == 0) i += 8;
  while (i < n && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  return i;
}

void append_code_escape(char32_t cp, std::string& out) {
  char digits[8];
  int len = 0;
  do {
    digits[len++] = "0123456789abcdef"[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (len > 0) out += digits[--len];
  out += '}';
}

constexpr bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the White_Space character that ends `text`, or 0. Only whole encodings that begin
// with a lead byte match, so in valid UTF-8 the match is exactly the last character.
std::size_t trailing_white_space(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    if (is_continuation(static_cast<unsigned char>(tail[0]))) continue;
    const Decoded d = decode_at(tail, 0);
    if (d.kind == Decoded::Kind::Char && d.length == len && is_white_space(d.cp)) return len;
    return 0;
  }
  return 0;
}

// 4096 entries: the two Base64 characters of each 12-bit value, so three bytes take two lookups.
constexpr std::array<char, 8192> make_pair_table() {
  constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<char, 8192> table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    table[2 * v] = alphabet[v >> 6];
    table[2 * v + 1] = alphabet[v & 0x3F];
  }
  return table;
}

constexpr std::array<char, 8192> kBase64Pairs = make_pair_table();

}  // namespace

std::string Utf8Error::message() const {
  if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
         std::to_string(index);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (true) {
    i = skip_ascii(bytes, i);
    if (i == bytes.size()) return std::nullopt;
    do {
      const Decoded d = decode_at(bytes, i);
      if (d.kind == Decoded::Kind::Invalid) return Utf8Error{i, d.length, false};
      if (d.kind == Decoded::Kind::Incomplete) return Utf8Error{i, 0, true};
      i += d.length;
    } while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80);
  }
}

bool is_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }

std::string display_form(std::string_view bytes) {
  const std::optional<Utf8Error> first = check_utf8(bytes);
  if (!first) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, first->index));
  std::size_t i = first->index;
  while (i < bytes.size()) {
    const std::size_t ascii_end = skip_ascii(bytes, i);
    out.append(bytes.substr(i, ascii_end - i));
    i = ascii_end;
    if (i == bytes.size()) break;
    const Decoded d = decode_at(bytes, i);
    if (d.kind == Decoded::Kind::Char) {
      out.append(bytes.substr(i, d.length));
    } else {
      out.append(kReplacement);
    }
    i += d.length;
  }
  return out;
}

bool needs_escape(char32_t cp) {
  if (cp > 0x10FFFF) return true;
  // First range whose end is not below cp; cp is inside it when it is not before its start.
  const auto* end = std::end(kEscapedRanges);
  const auto* it = std::lower_bound(
      std::begin(kEscapedRanges), end, cp,
      [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= cp;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            append_code_escape(b, out);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (d.kind != Decoded::Kind::Char) {
      // Not valid UTF-8 after all: show each maximal subpart as an escaped U+FFFD.
      append_code_escape(0xFFFD, out);
    } else if (needs_escape(d.cp)) {
      append_code_escape(d.cp, out);
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  out += '"';
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_at(text, 0);
    if (d.kind != Decoded::Kind::Char || !is_white_space(d.cp)) break;
    text.remove_prefix(d.length);
  }
  while (std::size_t len = trailing_white_space(text)) text.remove_suffix(len);
  return text;
}

void append_base64(std::string_view bytes, std::string& out) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* dst = out.data() + start;
  const char* pairs = kBase64Pairs.data();

  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, dst += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(dst, pairs + 2 * (v >> 12), 2);
    std::memcpy(dst + 2, pairs + 2 * (v & 0xFFF), 2);
  }
  if (i < n) {
    const std::uint32_t b0 = in[i];
    const std::uint32_t b1 = i + 1 < n ? in[i + 1] : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8);
    std::memcpy(dst, pairs + 2 * (v >> 12), 2);
    dst[2] = i + 1 < n ? pairs[2 * (v & 0xFFF)] : '=';
    dst[3] = '=';
  }
}

std::string base64(std::string_view bytes) {
  std::string out;
  append_base64(bytes, out);
  return out;
}

std::string_view unicode_version() { return kUnicodeVersion; }

}  // namespace ivra::text
