#include "text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define IVRA_BASE64_AVX2 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define IVRA_BASE64_NEON 1
#endif

namespace ivra::text {
namespace {

#include "unicode_tables.inc"

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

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

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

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
    const std::uint64_t any = load64(data + i) | load64(data + i + 8) | load64(data + i + 16) | load64(data + i + 24);
    if (any & HIGH_BITS) break;
    i += 32;
  }
  while (i + 8 <= n && (load64(data + i) & HIGH_BITS) == 0) i += 8;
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
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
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

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 4096 entries: the two Base64 characters of each 12-bit value, so three bytes take two lookups.
constexpr std::array<char, 8192> make_pair_table() {
  std::array<char, 8192> table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    table[2 * v] = kBase64Alphabet[v >> 6];
    table[2 * v + 1] = kBase64Alphabet[v & 0x3F];
  }
  return table;
}

constexpr std::array<char, 8192> kBase64Pairs = make_pair_table();

// Encodes all of `in` to `out`, which has room for (n + 2) / 3 * 4 characters.
void encode_base64_scalar(const unsigned char* in, std::size_t n, char* out) {
  const char* pairs = kBase64Pairs.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, pairs + 2 * (v >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (v & 0xFFF), 2);
  }
  if (i < n) {
    const std::uint32_t b0 = in[i];
    const std::uint32_t b1 = i + 1 < n ? in[i + 1] : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8);
    std::memcpy(out, pairs + 2 * (v >> 12), 2);
    out[2] = i + 1 < n ? pairs[2 * (v & 0xFFF)] : '=';
    out[3] = '=';
  }
}

// The vector encoders take whole blocks from the front of `in` and return how many bytes they
// encoded (a multiple of three, never reading past `n`); the scalar encoder does the rest.
#if defined(IVRA_BASE64_AVX2)

// 24 bytes to 32 characters per step. Each 32-bit lane gets its three bytes as [b1 b0 b2 b1],
// so that two 16-bit multiplies move all four 6-bit fields to the bottom of their own byte.
__attribute__((target("avx2"))) std::size_t encode_base64_avx2(const unsigned char* in, std::size_t n, char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // What to add to a 6-bit value of each range to reach its character; see `range` below.
  constexpr char TO_LOWER = 'a' - 26, TO_DIGIT = '0' - 52, TO_PLUS = '+' - 62, TO_SLASH = '/' - 63;
  const __m256i offsets = _mm256_setr_epi8(TO_LOWER, TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_DIGIT,
                                           TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_PLUS, TO_SLASH, 'A', 0, 0,  //
                                           TO_LOWER, TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_DIGIT,
                                           TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_DIGIT, TO_PLUS, TO_SLASH, 'A', 0, 0);
  std::size_t i = 0;
  // The second 16-byte load starts 12 bytes in, so a step needs 28 readable bytes.
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
    const __m256i first_third =
        _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i second_fourth =
        _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first_third, second_fourth);
    // range: 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    const __m256i range =
        _mm256_or_si256(_mm256_subs_epu8(values, _mm256_set1_epi8(51)), _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

// True when the processor has AVX2 and the operating system saves the YMM registers across
// context switches. Asked with CPUID and XGETBV directly: __builtin_cpu_supports needs a runtime
// support library (compiler-rt's __cpu_model) that not every toolchain links.
bool cpu_has_avx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned osxsave = 1u << 27, avx = 1u << 28;
  if ((ecx & osxsave) == 0 || (ecx & avx) == 0) return false;
  // XCR0 bits 1 and 2: the kernel saves the XMM and YMM state. Without them AVX2 faults.
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x6u) != 0x6u) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned avx2 = 1u << 5;
  return (ebx & avx2) != 0;
}

std::size_t encode_base64_vector(const unsigned char* in, std::size_t n, char* out) {
  static const bool has_avx2 = cpu_has_avx2();
  return has_avx2 ? encode_base64_avx2(in, n, out) : 0;
}

#elif defined(IVRA_BASE64_NEON)

// 48 bytes to 64 characters per step: the loads and stores split and join the groups of
// three and four, and one table lookup maps each 6-bit value to its character.
std::size_t encode_base64_vector(const unsigned char* in, std::size_t n, char* out) {
  const auto* alphabet = reinterpret_cast<const std::uint8_t*>(kBase64Alphabet);
  const uint8x16x4_t table = {
      {vld1q_u8(alphabet), vld1q_u8(alphabet + 16), vld1q_u8(alphabet + 32), vld1q_u8(alphabet + 48)}};
  const uint8x16_t low6 = vdupq_n_u8(0x3F);
  std::size_t i = 0;
  for (; i + 48 <= n; i += 48, out += 64) {
    const uint8x16x3_t bytes = vld3q_u8(in + i);
    const uint8x16_t values[4] = {
        vshrq_n_u8(bytes.val[0], 2),
        vandq_u8(vorrq_u8(vshlq_n_u8(bytes.val[0], 4), vshrq_n_u8(bytes.val[1], 4)), low6),
        vandq_u8(vorrq_u8(vshlq_n_u8(bytes.val[1], 2), vshrq_n_u8(bytes.val[2], 6)), low6),
        vandq_u8(bytes.val[2], low6),
    };
    const uint8x16x4_t chars = {{vqtbl4q_u8(table, values[0]), vqtbl4q_u8(table, values[1]),
                                 vqtbl4q_u8(table, values[2]), vqtbl4q_u8(table, values[3])}};
    vst4q_u8(reinterpret_cast<std::uint8_t*>(out), chars);
  }
  return i;
}

#else

std::size_t encode_base64_vector(const unsigned char*, std::size_t, char*) { return 0; }

#endif

// Grows `out` by the encoded size of `n` bytes and returns where the encoding goes.
char* grow_for_base64(std::string& out, std::size_t n) {
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  return out.data() + start;
}

}  // namespace

std::string Utf8Error::message() const {
  if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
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

  // The bytes before the first fault are valid as they stand; the rest starts a sequence.
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, first->index));
  append_display_form(bytes.substr(first->index), out);
  return out;
}

void append_display_form(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t ascii_end = skip_ascii(bytes, i);
    out.append(bytes.substr(i, ascii_end - i));
    i = ascii_end;
    if (i == bytes.size()) break;
    const Decoded d = decode_at(bytes, i);
    if (d.kind == Decoded::Kind::Char) {
      out.append(bytes.substr(i, d.length));
    } else {
      out.append(REPLACEMENT);
    }
    i += d.length;
  }
}

bool needs_escape(char32_t cp) {
  if (cp > 0x10FFFF) return true;
  // First range whose end is not below cp; cp is inside it when it is not before its start.
  const auto* end = std::end(kEscapedRanges);
  const auto* it = std::lower_bound(std::begin(kEscapedRanges), end, cp,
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
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* dst = grow_for_base64(out, bytes.size());
  const std::size_t done = encode_base64_vector(in, bytes.size(), dst);
  encode_base64_scalar(in + done, bytes.size() - done, dst + done / 3 * 4);
}

void append_base64_scalar(std::string_view bytes, std::string& out) {
  char* dst = grow_for_base64(out, bytes.size());
  encode_base64_scalar(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), dst);
}

std::string base64(std::string_view bytes) {
  std::string out;
  append_base64(bytes, out);
  return out;
}

std::string_view unicode_version() { return kUnicodeVersion; }

}  // namespace ivra::text
