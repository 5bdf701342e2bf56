// The scan that the JSON reader and writer share: strings and their escapes both stop at
// exactly the bytes '"', '\\' and those below 0x20, found eight at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace ivra::json::scan {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Nonzero when a byte of `w` may be '"', '\\' or below 0x20. A borrow, the one source of false
// flags, only starts at a real match, so a nonzero mask always has one among the eight bytes.
inline std::uint64_t special_mask(std::uint64_t w) {
  const std::uint64_t quote = w ^ (ONES * '"');
  const std::uint64_t backslash = w ^ (ONES * '\\');
  return (((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | ((w - ONES * 0x20) & ~w)) & HIGHS;
}

inline bool is_special(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// The first byte in [p, end) that is '"', '\\' or below 0x20, or `end`. Strings and their
// escapes both stop at exactly these bytes, so the reader and the writer share the scan. Where
// the first byte of a word is its lowest, the lowest flag of a mask is the first match (a borrow
// only flags bytes after a real match): most strings are short, and going through their bytes
// one by one was most of the scan.
inline const char* find_special(const char* p, const char* end) {
  while (end - p >= 16) {
    if (special_mask(load8(p)) | special_mask(load8(p + 8))) break;
    p += 16;
  }
  while (end - p >= 8) {
    const std::uint64_t mask = special_mask(load8(p));
    if (mask != 0) {
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(mask) / 8;
      break;
    }
    p += 8;
  }
  while (p < end && !is_special(*p)) ++p;
  return p;
}

}  // namespace ivra::json::scan
