// Text handling shared by several modules: UTF-8 checks, the display form of bytes, the quoted
// form of a text, Unicode white-space trimming and Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace ivra::text {

// The first place where bytes stop being valid UTF-8.
struct Utf8Error {
  std::size_t index = 0;    // offset of the first byte that is not part of a valid sequence
  std::size_t length = 0;   // length of the maximal subpart there (1 to 3); 0 when incomplete
  bool incomplete = false;  // the bytes ran out inside a sequence that could still be valid

  // "invalid utf-8 sequence of {length} bytes from index {index}" or
  // "incomplete utf-8 byte sequence from index {index}"
  std::string message() const;
};

// nullopt when `bytes` is valid UTF-8, else where and how it first stops being valid.
std::optional<Utf8Error> check_utf8(std::string_view bytes);
// True when `bytes` is valid UTF-8.
bool is_utf8(std::string_view bytes);

// memcpy for the short texts of the hot paths (names, numbers, keys): up to 32 bytes are moved
// here, in two overlapping loads and stores of one width, longer ones by memcpy. musl's memcpy
// begins every copy with a byte loop and rep movs, which cost more than a short copy itself.
inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
  const auto pair = [&](auto word) {
    constexpr std::size_t WIDTH = sizeof word;
    decltype(word) last;
    std::memcpy(&word, from, WIDTH);
    std::memcpy(&last, from + n - WIDTH, WIDTH);
    std::memcpy(to, &word, WIDTH);
    std::memcpy(to + n - WIDTH, &last, WIDTH);
  };
  struct Block16 {
    std::uint64_t low, high;
  };
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    pair(Block16{});
  } else if (n >= 8) {
    pair(std::uint64_t{});
  } else if (n >= 4) {
    pair(std::uint32_t{});
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// `bytes` decoded as UTF-8 with each maximal invalid subpart replaced by one U+FFFD.
std::string display_form(std::string_view bytes);
// Appends the display form of `bytes` to `out`; no allocation when `out` has room for three
// times the bytes.
void append_display_form(std::string_view bytes, std::string& out);

// The text in double quotes with backslash escapes: \" \\ \t \r \n \0, and \u{hex} for every
// character that is not printable or is Grapheme_Extend. `text` must be valid UTF-8; should it
// not be, each maximal invalid subpart is written as \u{fffd}.
std::string quoted(std::string_view text);

// True when the code point is written as \u{...} by `quoted` (besides the named escapes).
bool needs_escape(char32_t cp);

// `text` (valid UTF-8) without leading and trailing characters of the White_Space property.
std::string_view trim_white_space(std::string_view text);

// Appends the standard Base64 (RFC 4648 section 4, with padding) of `bytes` to `out`.
// Uses the CPU's vector instructions where it has them.
void append_base64(std::string_view bytes, std::string& out);
// The same text by the portable code alone, to hold the vector paths against.
void append_base64_scalar(std::string_view bytes, std::string& out);
// The standard Base64 of `bytes`, as a new string.
std::string base64(std::string_view bytes);

// The version of the Unicode Character Database that the escape table was generated from.
std::string_view unicode_version();

}  // namespace ivra::text
