// The text functions on arbitrary bytes, checked against a separate table-driven UTF-8 decoder:
// the display and quoted forms are always valid UTF-8, the quoted form holds no raw control
// character and unquotes to the display form, check_utf8 finds the first fault where the decoder
// does, trimming removes only white space, and Base64 decodes back to the bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "text.h"

namespace {

using ivra::fuzz::require;
namespace text = ivra::text;

// The well-formed byte sequences of UTF-8, one row per range of lead bytes: the allowed range
// of each continuation byte.
struct Row {
  unsigned char lead_first, lead_last;
  int continuations;
  unsigned char first[3], last[3];
};
// Lead bytes found in no row (0x80 to 0xC1, 0xF5 to 0xFF) can start nothing. The narrowed first
// continuation after 0xE0 and 0xF0 shuts out overlong forms, after 0xED the surrogates, and after
// 0xF4 code points above U+10FFFF.
constexpr Row ROWS[] = {
    {0x00, 0x7F, 0, {}, {}},
    {0xC2, 0xDF, 1, {0x80}, {0xBF}},
    {0xE0, 0xE0, 2, {0xA0, 0x80}, {0xBF, 0xBF}},
    {0xE1, 0xEC, 2, {0x80, 0x80}, {0xBF, 0xBF}},
    {0xED, 0xED, 2, {0x80, 0x80}, {0x9F, 0xBF}},
    {0xEE, 0xEF, 2, {0x80, 0x80}, {0xBF, 0xBF}},
    {0xF0, 0xF0, 3, {0x90, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}},
    {0xF1, 0xF3, 3, {0x80, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}},
    {0xF4, 0xF4, 3, {0x80, 0x80, 0x80}, {0x8F, 0xBF, 0xBF}},
};

// One step of decoding at `i`: a character (length bytes, code point cp), an invalid maximal
// subpart of `length` bytes, or a sequence cut short by the end of the bytes.
struct Step {
  enum { Char, Invalid, Cut } kind;
  std::size_t length;
  char32_t cp;
};

// Needs i < s.size(). The length returned is at least 1, so a loop that advances by it always
// ends.
Step step_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  for (const Row& row : ROWS) {
    if (lead < row.lead_first || lead > row.lead_last) continue;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuations. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    char32_t cp = row.continuations == 0 ? lead : lead & (0x3F >> row.continuations);
    for (int k = 0; k < row.continuations; ++k) {
      // Bytes are judged in order, so a bad byte before the end gives Invalid, and Cut means that
      // all bytes present were acceptable.
      if (i + 1 + k >= s.size()) return {Step::Cut, s.size() - i, 0};
      const auto b = static_cast<unsigned char>(s[i + 1 + k]);
      // The offending byte is not counted, as it may start a character itself: E2 82 41 gives
      // Invalid with length 2, and the next step reads 41 as "A".
      if (b < row.first[k] || b > row.last[k]) return {Step::Invalid, std::size_t(k) + 1, 0};
      cp = (cp << 6) | (b & 0x3F);
    }
    return {Step::Char, std::size_t(row.continuations) + 1, cp};
  }
  return {Step::Invalid, 1, 0};
}

// The first fault of `s` as check_utf8 reports it, found with the table above.
std::optional<text::Utf8Error> first_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Step st = step_at(s, i);
    if (st.kind == Step::Invalid) return text::Utf8Error{i, st.length, false};
    // A cut sequence is reported with length 0 and the incomplete flag, not with the number of
    // bytes left, because the entry point compares all three fields with check_utf8's.
    if (st.kind == Step::Cut) return text::Utf8Error{i, 0, true};
    i += st.length;
  }
  return std::nullopt;
}

bool valid(std::string_view s) { return !first_fault(s).has_value(); }

// Does not check its argument, which must be a scalar value; unquote() makes sure of that before
// it calls. U+FFFD becomes EF BF BD.
std::string encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The display form built from the table: each invalid subpart or cut tail becomes U+FFFD.
std::string replaced(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const Step st = step_at(s, i);
    // One replacement stands for a whole step: E2 82 at the end gives one U+FFFD, while FF FF
    // gives two, one for each byte.
    out += st.kind == Step::Char ? std::string(s.substr(i, st.length)) : encode(0xFFFD);
    i += st.length;
  }
  return out;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Spelled out here so that check_trim() does not depend on the code it tests for what counts as
// white space.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Reads the quoted form back: checks every raw character and every escape, returns the text.
std::string unquote(std::string_view q) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  require(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted form is in quotes", q);
  const std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const Step st = step_at(body, i);
    require(st.kind == Step::Char, "quoted form is valid UTF-8", q);
    if (st.cp != '\\') {
      require(!is_control(st.cp), "no raw control character in the quoted form", q);
      // A raw quote inside the body would end the quoted text early, so it has to appear as an
      // escape.
      require(st.cp != '"' && !text::needs_escape(st.cp), "raw characters are printable", q);
      out.append(body.substr(i, st.length));
      i += st.length;
      continue;
    }
    // A backslash in last place would turn the closing quote into part of an escape.
    require(i + 1 < body.size(), "a backslash starts an escape", q);
    const char e = body[i + 1];
    i += 2;
    // Each `continue` goes on with the outer loop, as the short escapes are complete after two
    // bytes; only `u` leaves the switch to read its braces.
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 't': out += '\t'; continue;
      case 'r': out += '\r'; continue;
      case 'n': out += '\n'; continue;
      case '0': out += '\0'; continue;
      case 'u': break;
      default: require(false, "known escape", q);
    }
    require(i < body.size() && body[i] == '{', "\\u is followed by a brace", q);
    const std::size_t close = body.find('}', i);
    require(close != std::string_view::npos && close - i >= 2 && close - i <= 7, "\\u{hex} closes", q);
    require(body[i + 1] != '0', "no leading zeros in \\u{hex}", q);
    char32_t cp = 0;
    for (std::size_t k = i + 1; k < close; ++k) {
      const char c = body[k];
      const bool digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'f';
      require(digit || lower, "lower-case hex in \\u{hex}", q);
      cp = cp * 16 + static_cast<char32_t>(digit ? c - '0' : c - 'a' + 10);
    }
    // Must hold before encode() runs, which would turn a surrogate into bytes that are not valid
    // UTF-8.
    require(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "\\u{hex} names a scalar value", q);
    require(cp != '\t' && cp != '\r' && cp != '\n' && cp != 0, "named escapes are used", q);
    // U+FFFD is accepted as an escape whatever needs_escape() says of it.
    require(cp == 0xFFFD || is_control(cp) || text::needs_escape(cp), "only what needs it is escaped", q);
    out += encode(cp);
    i = close + 1;
  }
  return out;
}

void check_trim(std::string_view input) {
  const std::string_view t = text::trim_white_space(input);
  // Checked first because the head and tail below are computed from these pointers; an empty
  // result has to point into the input too.
  require(t.data() >= input.data() && t.data() + t.size() <= input.data() + input.size(),
          "trimmed text lies inside the input", input);
  // The checks below walk whole characters, so input with a fault is tested only for the bounds
  // above.
  if (!valid(input)) return;
  // For "  a\n" trimmed to "a", the head is the two spaces and the tail is the line feed.
  const std::string_view head = input.substr(0, static_cast<std::size_t>(t.data() - input.data()));
  const std::string_view tail = input.substr(head.size() + t.size());
  for (std::string_view cut : {head, tail}) {
    for (std::size_t i = 0; i < cut.size();) {
      const Step st = step_at(cut, i);
      // Asking for whole characters also shows that the trim did not split one, so `t` is itself
      // valid UTF-8.
      require(st.kind == Step::Char && is_white_space(st.cp), "trimming removes white space only", input);
      i += st.length;
    }
  }
  if (t.empty()) return;
  require(!is_white_space(step_at(t, 0).cp), "no white space left at the start", input);
  // Steps back over continuation bytes to the lead of the last character. It cannot run past the
  // start, since valid text begins with a byte that is not a continuation.
  std::size_t last = t.size() - 1;
  while ((static_cast<unsigned char>(t[last]) & 0xC0) == 0x80) --last;
  require(!is_white_space(step_at(t, last).cp), "no white space left at the end", input);
}

// Gives -1 for anything outside the alphabet, `=` included, so padding is accepted only where
// check_base64() looks for it.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void check_base64(std::string_view input) {
  // Starting with text in the string shows whether the encoder appends or overwrites.
  std::string out = "prefix";
  text::append_base64(input, out);
  require(out.compare(0, 6, "prefix") == 0, "append_base64 keeps what was there", out);
  const std::string_view b = std::string_view(out).substr(6);
  require(b == text::base64(input), "base64 and append_base64 agree", b);
  std::string portable;
  text::append_base64_scalar(input, portable);
  require(b == portable, "the vector and portable encoders agree", b);
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  require(b.size() == (input.size() + 2) / 3 * 4, "Base64 length", b);
  // 4 bytes leave a remainder of 1 and need two `=`; 5 bytes leave 2 and need one.
  const std::size_t pad = input.size() % 3 == 0 ? 0 : 3 - input.size() % 3;
  std::string decoded;
  // `bits` is never cleared: only its lowest `held` bits still count, and older ones shift out of
  // the unsigned value without harm.
  unsigned bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i >= b.size() - pad) {
      require(b[i] == '=', "padding", b);
      continue;
    }
    const int v = base64_value(b[i]);
    require(v >= 0, "Base64 alphabet", b);
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    // For "TQ==", T is 19 and Q is 16, so bits is 19 * 64 + 16 = 1232 with 12 held; shifting right
    // by 4 gives 77, the byte "M".
    if (held >= 8) {
      held -= 8;
      decoded += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  require(decoded == input, "Base64 decodes back to the bytes", b);
}

}  // namespace

// Each input goes through every check in turn. The table's verdict on validity comes first, and
// the display form it confirms is then what the quoted form is measured against.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto found = text::check_utf8(input);
  const auto expected = first_fault(input);
  // Once both agree on whether there is a fault, `expected` can be dereferenced below whenever
  // `found` is set.
  require(found.has_value() == expected.has_value(), "check_utf8 agrees on validity", input);
  if (found) {
    require(found->index == expected->index && found->length == expected->length &&
                found->incomplete == expected->incomplete,
            "check_utf8 finds the fault where the table does", found->message());
  }
  require(text::is_utf8(input) == !expected.has_value(), "is_utf8 agrees", input);

  const std::string shown = text::display_form(input);
  require(valid(shown), "display form is valid UTF-8", shown);
  // Stricter than validity alone: dropping a faulty byte or replacing it twice would still give
  // valid UTF-8, but not this text.
  require(shown == replaced(input), "display form replaces each invalid subpart once", shown);

  const std::string q = text::quoted(input);
  // Compared with `shown` and not with the input, whose invalid bytes cannot be recovered after
  // replacement.
  require(unquote(q) == shown, "quoted form reads back to the display form", q);

  check_trim(input);
  check_base64(input);
  return 0;
}
