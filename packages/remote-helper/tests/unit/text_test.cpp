/*
 * Table-driven and randomized GoogleTest cases pin down UTF-8 validation, replacement of malformed
 * bytes, quoting, white space trimming, small byte copies and Base64 encoding. The text tests feed
 * literal byte strings through one library call and compare whole results, so the tables serve as
 * the exact specification of messages and escapes. Copies are checked against memcpy, while Base64
 * output is checked both against fixed strings and by decoding it again with a strict local
 * decoder. The tests share only constants and helpers, so they can run in any order.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace text = ivra::text;

struct Case {
  const char* label;
  // Built from a string literal, this stops at the first NUL byte; an input that contains one must
  // be constructed with an explicit length, as the "nul" row of the quoting table does.
  std::string input;
  std::string expected;
};

// U+FFFD encoded as UTF-8: one replacement adds three bytes to the output, however many bytes it
// stands for.
const std::string kFffd = "\xEF\xBF\xBD";

// expected: the error message, or "" for valid UTF-8.
TEST(Utf8Check, ReportsFirstInvalidSequence) {
  const std::string ascii40(40, 'a');
  // "Invalid" counts the bytes that formed a possible start before the sequence broke: E2 82
  // followed by a line feed gives 2, while ED A0 gives 1 because A0 can never follow ED.
  // "Incomplete" is kept for input that ends where more bytes could still finish the character, so
  // E2 82 at the end is incomplete but E0 9F is invalid. In the row with two ASCII runs the bad
  // byte sits at 40 + 2 + 40 = 82. Literals are split before letters such as A, which would
  // otherwise extend the hex escape.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii", "{\"a\":1}\n", ""},
      {"two-byte", "h\xC3\xA9", ""},
      {"three-byte", "\xE2\x82\xAC", ""},
      {"four-byte", "\xF0\x9F\x98\x80", ""},
      {"highest code point", "\xF4\x8F\xBF\xBF", ""},
      {"FF at 10", "0123456789\xFF", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"FF after fast path", ascii40 + "\xFF", "invalid utf-8 sequence of 1 bytes from index 40"},
      {"after valid non-ascii", ascii40 + "\xC3\xA9" + ascii40 + "\x80",
       "invalid utf-8 sequence of 1 bytes from index 82"},
      {"stray continuation", "a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"E2 82 then line feed", "\xE2\x82\n", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"four-byte cut by ascii",
       "x\xF0\x9F\x98"
       "A",
       "invalid utf-8 sequence of 3 bytes from index 1"},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong C0", "\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong C1", "\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong E0", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong F0", "\xF0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong E0 9F BF", "\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate ED BF BF", "\xED\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong F0 8F BF BF", "\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"F4 90 at end", "\xF4\x90", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"E0 9F at end can never be valid", "\xE0\x9F", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"F5", "\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"truncated 2-byte", "ab\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"truncated 3-byte", "ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"truncated 4-byte", "ab\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"lone 4-byte lead", "\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    // An empty optional means the input is valid, which the next check maps to the empty expected
    // string.
    const std::optional<text::Utf8Error> error = text::check_utf8(c.input);
    EXPECT_EQ(error ? error->message() : "", c.expected) << c.label;
    // The yes/no check must agree with the detailed one on every row, so a change to one that
    // misses the other fails here.
    EXPECT_EQ(text::is_utf8(c.input), c.expected.empty()) << c.label;
  }
}

TEST(DisplayForm, ReplacesEachMaximalSubpart) {
  // One replacement stands for the longest run that could still have begun a character, not for
  // one byte or one whole bad sequence. In "mixed run", F1 80 80, E1 80 and C2 are each cut short
  // by what follows, giving three replacements before b; the stray 80 gives one, and 80 BF gives
  // two. ED A0 80 gives three, since ED cannot take A0 and the other two bytes are then strays.
  const std::vector<Case> cases = {
      {"valid unchanged", "/home/ann/h\xC3\xA9llo \xF0\x9F\x98\x80", "/home/ann/h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"single bad byte",
       "a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"E2 82 then line feed", "\xE2\x82\n", kFffd + "\n"},
      {"surrogate is three subparts", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"overlong F0 is four subparts", "\xF0\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"truncated at end is one", "x\xF0\x9F\x98", "x" + kFffd},
      {"mixed run",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      {"valid after invalid kept", "\xFF\xC3\xA9", kFffd + "\xC3\xA9"},
      // Every lead byte whose next byte decides between a character and an overlong form or a
      // surrogate, at both ends of the refused range, beside the first valid character after it.
      {"overlong C0 80", "\xC0\x80", kFffd + kFffd},
      {"overlong C1 BF", "\xC1\xBF", kFffd + kFffd},
      {"C2 80 is U+0080", "\xC2\x80", "\xC2\x80"},
      {"overlong E0 80 80", "\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"overlong E0 9F BF", "\xE0\x9F\xBF", kFffd + kFffd + kFffd},
      {"E0 A0 80 is U+0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"ED 9F BF is U+D7FF", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"surrogate ED BF BF", "\xED\xBF\xBF", kFffd + kFffd + kFffd},
      {"overlong F0 8F BF BF", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
      {"F0 90 80 80 is U+10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"F4 8F BF BF is U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // After valid text, where only the slow path sees them.
      {"overlong E0 80 80 after a valid prefix", "ok\xC3\xA9\xE0\x80\x80", "ok\xC3\xA9" + kFffd + kFffd + kFffd},
      {"surrogate after an invalid byte", "\xFF\xED\xA0\x80", kFffd + kFffd + kFffd + kFffd},
      {"overlong E0 80 80 after an invalid byte", "\xFF\xE0\x80\x80", kFffd + kFffd + kFffd + kFffd},
  };
  for (const Case& c : cases) EXPECT_EQ(text::display_form(c.input), c.expected) << c.label;
}

TEST(Quoted, EscapesWhatIsNotPrintable) {
  const std::vector<Case> cases = {
      {"plain", "docs/a.txt", "\"docs/a.txt\""},
      {"empty", "", "\"\""},
      {"double quote", "a\"b", "\"a\\\"b\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"named escapes", "\t\r\n", "\"\\t\\r\\n\""},
      {"nul", std::string("a\0b", 3), "\"a\\0b\""},
      {"escape", "\x1B[0m", "\"\\u{1b}[0m\""},
      {"delete", "\x7F", "\"\\u{7f}\""},
      {"next line U+0085", "\xC2\x85", "\"\\u{85}\""},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       "\"a\\u{a0}b\""},
      {"soft hyphen", "\xC2\xAD", "\"\\u{ad}\""},
      {"zero width space", "\xE2\x80\x8B", "\"\\u{200b}\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
      {"noncharacter U+FFFF", "\xEF\xBF\xBF", "\"\\u{ffff}\""},
      {"private use", "\xEE\x80\x80", "\"\\u{e000}\""},
      {"unassigned U+0378", "\xCD\xB8", "\"\\u{378}\""},
      {"last code point", "\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},
      {"combining mark after letter", "e\xCC\x81", "\"e\\u{301}\""},
      {"space, apostrophe, letters", "l'\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD", "\"l'\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD\""},
      {"emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"invalid bytes",
       "a\xFF\xE2\x82"
       "b",
       "\"a\\u{fffd}\\u{fffd}b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::quoted(c.input), c.expected) << c.label;
}

TEST(Quoted, NeedsEscapeOutsideValidText) {
  // Neither value can come from decoding valid UTF-8, so the function is called directly with the
  // numbers; 0x110000 is one past the last code point.
  EXPECT_TRUE(text::needs_escape(0xD800));    // surrogate
  EXPECT_TRUE(text::needs_escape(0x110000));  // not a code point
  // Space and tilde are the two ends of printable ASCII, so an off-by-one in either bound shows up
  // here.
  EXPECT_FALSE(text::needs_escape(U' '));
  EXPECT_FALSE(text::needs_escape(U'~'));
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // Trimming has to work on whole characters, not bytes. The letter C3 A9 ends in the same byte as
  // the paragraph separator E2 80 A9, so matching only the last byte would damage it. Input made
  // up entirely of white space yields an empty result.
  const std::vector<Case> cases = {
      {"crlf", "{\"a\":1}\r\n", "{\"a\":1}"},
      {"leading and trailing ascii", " \t\v\f{} \n", "{}"},
      {"no-break space", "\xC2\xA0{}\xC2\xA0", "{}"},
      {"ideographic space", "\xE3\x80\x80{}\xE3\x80\x80", "{}"},
      {"next line and separators", "\xC2\x85{}\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF", "{}"},
      {"all white space", " \t\xE2\x80\x80\xE2\x81\x9F\r\n", ""},
      {"empty", "", ""},
      {"inner space kept", " a b ", "a b"},
      {"zero width space is not white space", "\xE2\x80\x8B{}\xE2\x80\x8B", "\xE2\x80\x8B{}\xE2\x80\x8B"},
      {"trailing letter kept", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::trim_white_space(c.input), c.expected) << c.label;
}

// A decoder written separately from the encoder: nullopt for anything that is not canonical
// padded Base64.
std::optional<std::string> decode_base64(std::string_view text) {
  // A character's position in this string is its six-bit value.
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Padded output always comes in groups of four. Empty text passes, skips the loop and decodes to
  // an empty string, which is distinct from nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Collects four six-bit digits into 24 bits, first digit highest. For "Zg==", Z is 25 and g is
    // 32, giving 0x660 after two digits and 0x660000 after two pads; the top byte 0x66 is "f".
    std::uint32_t bits = 0;
    int pads = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char ch = text[i + k];
      if (ch == '=') {
        // Padding may fill only the third and fourth places of the final group, because a single
        // digit holds too few bits for a byte.
        if (!last || k < 2) return std::nullopt;
        ++pads;
        // A pad still shifts, so the digits before it end up at the same bit positions as in a
        // full group.
        bits <<= 6;
        continue;
      }
      const std::size_t value = alphabet.find(ch);
      // A digit after a pad, as in "Zg=v", is refused as well as characters outside the alphabet.
      if (value == std::string_view::npos || pads > 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
    // Each pad drops one output byte. The append comes before the check for leftover bits, which
    // is harmless because a refusal discards the whole string. "Zh==" leaves 0x661000, whose low
    // 16 bits are not zero, so it is refused.
    out.append(bytes, 3 - pads);
    // Canonical: the bits dropped with the padding are zero.
    if ((pads == 1 && (bits & 0xFF) != 0) || (pads == 2 && (bits & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

// Every length the short paths take and beyond, at aligned and odd places, against memcpy;
// the bytes around the copy stay as they were.
TEST(CopyBytes, CopiesAsMemcpyDoes) {
  std::string source(80, '\0');
  // The multiplier is odd, so the 80 bytes are all different and a copy taken from the wrong
  // offset cannot match by chance.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 37 + 11);
  // The largest case reads up to 13 + 40 = 53 of the 80 source bytes and writes up to 8 + 40 = 48
  // of the 64 destination bytes, so filler remains after the copy for the comparison to guard.
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t from_at : {0, 1, 7, 13}) {
      for (std::size_t to_at : {0, 3, 8}) {
        std::string ours(64, '#');
        std::string library(64, '#');
        text::copy_bytes(ours.data() + to_at, source.data() + from_at, n);
        std::memcpy(library.data() + to_at, source.data() + from_at, n);
        // Comparing the full buffers, not just the copied range, catches writes before or after
        // it.
        EXPECT_EQ(ours, library) << n << " bytes from " << from_at << " to " << to_at;
      }
    }
  }
}

TEST(Base64, Rfc4648Vectors) {
  // The first rows cover both padding lengths and none. FF FE FD splits into 63, 63, 59 and 61,
  // which reaches the last character of the alphabet.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"f", "f", "Zg=="},
      {"fo", "fo", "Zm8="},
      {"foo", "foo", "Zm9v"},
      {"foob", "foob", "Zm9vYg=="},
      {"fooba", "fooba", "Zm9vYmE="},
      {"foobar", "foobar", "Zm9vYmFy"},
      {"high bytes", "\xFF\xFE\xFD", "//79"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::base64(c.input), c.expected) << c.label;
}

// Lengths around every block size of the vector paths (24, 28 and 48 bytes), from unaligned
// starts, through both the dispatched encoder and the portable one.
TEST(Base64, RoundTripsRandomBytesAndAppends) {
  using Encoder = void (*)(std::string_view, std::string&);
  const std::pair<const char*, Encoder> encoders[] = {{"dispatched", text::append_base64},
                                                      {"portable", text::append_base64_scalar}};
  // The fixed seed makes a failure repeatable with the same standard library; the distribution's
  // exact output may differ between libraries.
  std::mt19937 rng(20240611);
  // Drawn as int because the standard does not allow char as the type of this distribution.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string pool(400, '\0');
  for (char& b : pool) b = static_cast<char>(byte(rng));
  for (const auto& [name, encode] : encoders) {
    for (std::size_t len = 0; len <= 300; ++len) {
      // The start moves through offsets 0 to 6 as the length grows. The furthest byte needed is
      // below 6 + 300 = 306, so the 400-byte pool never shortens the view.
      const std::string_view bytes = std::string_view(pool).substr(len % 7, len);
      std::string out = "prefix";
      encode(bytes, out);
      // Rounds up to whole groups: 4 input bytes give 6 + 6 / 3 * 4 = 14 characters including the
      // prefix. This is an ASSERT because the lines below slice at 6, and substr throws on a
      // shorter string.
      ASSERT_EQ(out.size(), 6 + (len + 2) / 3 * 4) << name << " " << len;
      EXPECT_EQ(out.substr(0, 6), "prefix") << name << " " << len;
      // A refused decode is nullopt, which equals no string, so bad padding or stray bits fail
      // here as well as wrong data.
      EXPECT_EQ(decode_base64(std::string_view(out).substr(6)), bytes) << name << " " << len;
    }
  }
  // Every byte value in every position of a group, which random bytes may miss.
  std::string all;
  // Group g holds g, g + 85 and g + 170, modulo 256, so over 256 groups each of the three
  // positions takes every byte value once. The total of 768 bytes divides by three, so no padding
  // is involved.
  for (int i = 0; i < 3 * 256; ++i) all += static_cast<char>((i / 3 + 85 * (i % 3)) & 0xFF);
  EXPECT_EQ(decode_base64(text::base64(all)), all);
}

}  // namespace
