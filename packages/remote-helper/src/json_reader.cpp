#include "json_reader.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

// Doubles are read by this header-only library rather than the floating std::from_chars, which
// the C++ runtimes of older macOS releases lack.
#include <fast_float/fast_float.h>

#include "json_scan.h"

namespace ivra::json {

std::string ParseError::text() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace {

constexpr int MAX_DEPTH = 127;

constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* RECURSION_LIMIT = "recursion limit exceeded";
// "invalid unicode code point" has no case here: every \u escape that passes the surrogate
// checks names a valid scalar value.

using scan::find_special;

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over the text. Every failure records its message and the count of bytes
// up to and including the byte that stopped the reader (the whole text when it ran out), and
// returns false so each call site stays one expression. Depth is bounded by MAX_DEPTH.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()), text_(text) {}

  Expected<Value, ParseError> run() {
    // One return object, filled in place: returning a local Value makes g++ 12 warn falsely
    // (-Wmaybe-uninitialized) about the variant it moves.
    Expected<Value, ParseError> result{Value()};
    Value& root = result.value();
    const auto place = [&root](auto&& x) -> Value& { return root = Value(std::forward<decltype(x)>(x)); };
    if (parse_value(place, 0)) {
      skip_ws();
      if (p_ == end_) return result;
      fail_at_next(TRAILING_CHARACTERS);
    }
    result = std::move(error_);
    return result;
  }

 private:
  // A number read: `kind` says which of the other members holds it.
  struct Number {
    Value::Kind kind;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };

  // The parts of a well-formed number text.
  struct NumberText {
    const char* start;      // the '-' or the first digit
    const char* int_start;  // integer digits
    const char* int_end;
    const char* frac_start;  // fraction digits; empty without a point
    const char* frac_end;
    const char* exp_mark;  // the 'e' or 'E'; == end without an exponent
    const char* end;
    std::uint64_t digits = 0;   // integer and fraction digits as one integer, exact up to 19
    std::int64_t exponent = 0;  // the explicit exponent, saturated
    bool negative() const { return *start == '-'; }
    std::size_t digit_count() const {
      return static_cast<std::size_t>((int_end - int_start) + (frac_end - frac_start));
    }
  };

  // Records `message` with the byte before `stop` as the one that stopped the reader; line and
  // column count the bytes up to `stop`. Returns false.
  bool fail(const char* message, const char* stop) {
    const std::size_t end = static_cast<std::size_t>(stop - text_.data());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (const char* q = text_.data(); q != stop;) {
      const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(stop - q));
      if (nl == nullptr) break;
      q = static_cast<const char*>(nl) + 1;
      ++line;
      line_start = static_cast<std::size_t>(q - text_.data());
    }
    error_ = ParseError{message, line, end - line_start};
    return false;
  }
  // The byte at p_ (not yet consumed) stopped the reader.
  bool fail_at_next(const char* message) { return fail(message, p_ + 1); }
  // The byte just consumed stopped the reader.
  bool fail_here(const char* message) { return fail(message, p_); }
  bool fail_eof(const char* message) { return fail(message, end_); }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Reads one value and hands it to `place`, which constructs it where it belongs (an array
  // element, an object member, the root) and returns a reference to it; building in place
  // spares a move of every element.
  template <typename Place>
  bool parse_value(Place&& place, int depth) {
    skip_ws();
    if (p_ == end_) return fail_eof(EOF_VALUE);
    switch (*p_) {
      case 'n':
        ++p_;
        if (!parse_ident("ull")) return false;
        place(nullptr);
        return true;
      case 't':
        ++p_;
        if (!parse_ident("rue")) return false;
        place(true);
        return true;
      case 'f':
        ++p_;
        if (!parse_ident("alse")) return false;
        place(false);
        return true;
      case '"': {
        ++p_;
        std::string s;
        if (!parse_string(s)) return false;
        place(std::move(s));
        return true;
      }
      case '[':
        if (depth >= MAX_DEPTH) return fail_at_next(RECURSION_LIMIT);
        ++p_;
        return parse_array(place(Array{}).as_array(), depth + 1);
      case '{':
        if (depth >= MAX_DEPTH) return fail_at_next(RECURSION_LIMIT);
        ++p_;
        return parse_object(place(Object{}).as_object(), depth + 1);
      default:
        if (*p_ != '-' && !is_digit(*p_)) return fail_at_next(EXPECTED_VALUE);
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
          case Value::Kind::U64: place(n.u); break;
          case Value::Kind::I64: place(n.i); break;
          default: place(n.d); break;
        }
        return true;
    }
  }

  // The rest of true, false or null after its first byte.
  bool parse_ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (p_ == end_) return fail_eof(EOF_VALUE);
      if (*p_++ != *rest) return fail_here(EXPECTED_IDENT);
    }
    return true;
  }

  // Elements after the opening bracket. `depth` counts the enclosing arrays and objects.
  bool parse_array(Array& out, int depth) {
    skip_ws();
    if (p_ == end_) return fail_eof(EOF_LIST);
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      const auto place = [&out](auto&& x) -> Value& { return out.emplace_back(std::forward<decltype(x)>(x)); };
      if (!parse_value(place, depth)) return false;
      skip_ws();
      if (p_ == end_) return fail_eof(EOF_LIST);
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return fail_at_next(EXPECTED_LIST_COMMA);
      ++p_;
      skip_ws();
      if (p_ == end_) return fail_eof(EOF_VALUE);
      if (*p_ == ']') return fail_at_next(TRAILING_COMMA);
    }
  }

  // Members after the opening brace; the last of repeated keys wins.
  bool parse_object(Object& out, int depth) {
    skip_ws();
    if (p_ == end_) return fail_eof(EOF_OBJECT);
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (*p_ != '"') return fail_at_next(KEY_MUST_BE_STRING);
      ++p_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (p_ == end_) return fail_eof(EOF_OBJECT);
      if (*p_ != ':') return fail_at_next(EXPECTED_COLON);
      ++p_;
      const auto place = [&out, &key](auto&& x) -> Value& {
        auto [it, inserted] = out.try_emplace(std::move(key), std::forward<decltype(x)>(x));
        if (!inserted) it->second = Value(std::forward<decltype(x)>(x));  // the last one wins
        return it->second;
      };
      if (!parse_value(place, depth)) return false;
      skip_ws();
      if (p_ == end_) return fail_eof(EOF_OBJECT);
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return fail_at_next(EXPECTED_OBJECT_COMMA);
      ++p_;
      skip_ws();
      if (p_ == end_) return fail_eof(EOF_VALUE);
      if (*p_ == '}') return fail_at_next(TRAILING_COMMA);
    }
  }

  // The rest of a string after its opening quote, appended to `out` as UTF-8.
  bool parse_string(std::string& out) {
    for (;;) {
      const char* run = p_;
      p_ = find_special(p_, end_);
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail_eof(EOF_STRING);
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return fail_here(CONTROL_CHARACTER);
      if (!parse_escape(out)) return false;
    }
  }

  // One escape after its backslash, appended to `out`.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail_eof(EOF_STRING);
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail_here(INVALID_ESCAPE);
    }
  }

  // Four hex digits, read one at a time: the first byte that is not one stops the reader.
  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_eof(EOF_STRING);
      const int h = hex_value(*p_++);
      if (h < 0) return fail_here(INVALID_ESCAPE);
      out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // After "\u": one escape, or a surrogate pair written as two escapes.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t cp;
    if (!parse_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(LONE_SURROGATE);
    if (cp < 0xD800 || cp > 0xDBFF) {
      append_utf8(cp, out);
      return true;
    }
    if (p_ == end_) return fail_eof(EOF_STRING);
    if (*p_++ != '\\') return fail_here(END_OF_HEX_ESCAPE);
    if (p_ == end_) return fail_eof(EOF_STRING);
    if (*p_++ != 'u') return fail_here(END_OF_HEX_ESCAPE);
    std::uint32_t low;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_here(LONE_SURROGATE);
    append_utf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
    return true;
  }

  // Digits from `q` on; their value is accumulated into `value` (wrapping beyond 19 digits).
  const char* scan_digits(const char* q, std::uint64_t& value) const {
    for (; q != end_ && is_digit(*q); ++q) value = value * 10 + static_cast<std::uint64_t>(*q - '0');
    return q;
  }

  // A number starting at p_ ('-' or a digit). Integers without fraction or exponent that fit
  // are U64 (non-negative) or I64 (negative); everything else, "-0" included, is a double.
  bool parse_number(Number& out) {
    NumberText n;
    n.start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail_eof(EOF_VALUE);
    n.int_start = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail_at_next(INVALID_NUMBER);
    } else if (is_digit(*p_)) {
      p_ = scan_digits(p_, n.digits);
    } else {
      ++p_;
      return fail_here(INVALID_NUMBER);
    }
    n.int_end = n.frac_start = n.frac_end = p_;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return fail_eof(EOF_VALUE);
      if (!is_digit(*p_)) return fail_at_next(INVALID_NUMBER);
      n.frac_start = p_;
      p_ = n.frac_end = scan_digits(p_, n.digits);
    }
    n.exp_mark = p_;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      const bool negative_exponent = p_ != end_ && *p_ == '-';
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_eof(EOF_VALUE);
      if (!is_digit(*p_++)) return fail_here(INVALID_NUMBER);
      std::int64_t value = p_[-1] - '0';
      // Saturated far beyond the double range, so hostile exponents cannot overflow.
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        if (value < 1'000'000'000) value = value * 10 + (*p_ - '0');
      }
      n.exponent = negative_exponent ? -value : value;
    }
    n.end = p_;
    if (n.exp_mark == n.end && n.frac_start == n.frac_end && read_integer(n, out)) return true;
    return read_double(n, out);
  }

  // An integer that fits U64 (non-negative) or I64 (negative, not zero); false otherwise.
  static bool read_integer(const NumberText& n, Number& out) {
    std::uint64_t magnitude = n.digits;
    if (n.digit_count() > 19) {
      if (n.digit_count() > 20) return false;
      magnitude = 0;
      for (const char* q = n.int_start; q != n.int_end; ++q) {
        const auto digit = static_cast<std::uint64_t>(*q - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
      }
    }
    if (!n.negative()) {
      out = Number{Value::Kind::U64, magnitude, 0, 0};
      return true;
    }
    if (magnitude == 0 || magnitude > (std::uint64_t{1} << 63)) return false;
    // 2^63 wraps to INT64_MIN.
    out = Number{Value::Kind::I64, 0, static_cast<std::int64_t>(0 - magnitude), 0};
    return true;
  }

  // The number as a correctly rounded double. Magnitudes below the smallest subnormal read as
  // a signed zero; above the largest double they fail, stopped at the number's last byte.
  bool read_double(const NumberText& n, Number& out) {
    // Exact fast path: a significand up to 2^53 and a power of ten up to 1e22 are both exact
    // doubles, so one multiplication or division rounds correctly (not so where intermediate
    // results carry extra precision, as on x87, hence FLT_EVAL_METHOD).
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const std::int64_t scale = n.exponent - (n.frac_end - n.frac_start);
    if (FLT_EVAL_METHOD == 0 && n.digit_count() <= 19 && n.digits <= (std::uint64_t{1} << 53) && scale >= -22 &&
        scale <= 22) {
      double d = static_cast<double>(n.digits);
      d = scale < 0 ? d / powers[-scale] : d * powers[scale];
      out = Number{Value::Kind::Double, 0, 0, n.negative() ? -d : d};
      return true;
    }
    // The text is a well-formed JSON number, which fast_float reads whole. It reports no range
    // error: a magnitude too large comes back infinite, one too small a zero of the number's
    // sign, which is already the answer here.
    double d = 0;
    fast_float::from_chars(n.start, n.end, d);
    if (std::isinf(d)) return fail_here(NUMBER_OUT_OF_RANGE);
    out = Number{Value::Kind::Double, 0, 0, d};
    return true;
  }

  const char* p_;
  const char* end_;
  std::string_view text_;
  ParseError error_;
};

}  // namespace

Expected<Value, ParseError> parse(std::string_view text) { return Reader(text).run(); }

}  // namespace ivra::json
