#include "json.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

// Doubles are read and written by these two header-only libraries rather than the floating
// std::from_chars/std::to_chars, which the C++ runtimes of older macOS releases lack.
#include <dragonbox/dragonbox.h>
#include <fast_float/fast_float.h>

namespace ivra::json {

namespace {

// A thread's kept nodes, in lists of one size each: object nodes, and the boxes of values
// (strings, arrays, objects, numbers), which a small request makes and frees a handful of.
// Plain data, so that the thread-local needs no destructor: registering one allocates, and could
// fail where memory is short; threads release theirs with release_kept_nodes.
struct KeptNodes {
  static constexpr std::size_t LISTS = 6;
  static constexpr std::size_t CAPACITY = 32;
  struct List {
    std::size_t size;
    std::size_t count;
    void* nodes[CAPACITY];
  };
  List lists[LISTS];
};
thread_local constinit KeptNodes kept{};

}  // namespace

void* take_kept_node(std::size_t size) noexcept {
  for (KeptNodes::List& list : kept.lists) {
    if (list.size == size && list.count > 0) return list.nodes[--list.count];
  }
  return nullptr;
}

bool keep_node(void* node, std::size_t size) noexcept {
  KeptNodes::List* free_list = nullptr;
  for (KeptNodes::List& list : kept.lists) {
    if (list.size == size && (list.count > 0 || free_list == nullptr)) {
      free_list = &list;
      if (list.count > 0) break;
    }
  }
  if (free_list == nullptr) {
    for (KeptNodes::List& list : kept.lists) {
      if (list.count == 0) {
        free_list = &list;
        break;
      }
    }
  }
  if (free_list == nullptr || free_list->count == KeptNodes::CAPACITY) return false;
  free_list->size = size;
  free_list->nodes[free_list->count++] = node;
  return true;
}

void release_kept_nodes() noexcept {
  for (KeptNodes::List& list : kept.lists) {
    while (list.count > 0) ::operator delete(list.nodes[--list.count]);
  }
}

namespace {

static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 8, "boxes need three free low bits in their address");

// A box from the thread's kept nodes, or from operator new.
template <typename T, typename... Args>
T* make_box(Args&&... args) {
  void* memory = take_kept_node(sizeof(T));
  if (memory == nullptr) memory = ::operator new(sizeof(T));
  try {
    return ::new (memory) T(std::forward<Args>(args)...);
  } catch (...) {
    if (!keep_node(memory, sizeof(T))) ::operator delete(memory);
    throw;
  }
}

template <typename T>
void free_box(T* box) noexcept {
  box->~T();
  if (!keep_node(box, sizeof(T))) ::operator delete(box);
}

}  // namespace

// A double, or an integer beyond the word's range.
struct Value::Number {
  Kind kind;
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
};

Value::Value(double d) {
  Number* n = make_box<Number>();
  n->kind = Kind::Double;
  n->d = d;
  point_to(n, NUMBER_TAG);
}

Value::Value(std::string s) { point_to(make_box<std::string>(std::move(s)), STRING_TAG); }

Value::Value(std::string_view s) { point_to(make_box<std::string>(s), STRING_TAG); }

Value::Value(Array a) { point_to(make_box<Array>(std::move(a)), ARRAY_TAG); }

Value::Value(Object o) { point_to(make_box<Object>(std::move(o)), OBJECT_TAG); }

void Value::set_u64(std::uint64_t u) {
  if (u < (std::uint64_t{1} << (64 - TAG_BITS))) {
    bits_ = (u << TAG_BITS) | SMALL_U64_TAG;
    return;
  }
  Number* n = make_box<Number>();
  n->kind = Kind::U64;
  n->u = u;
  point_to(n, NUMBER_TAG);
}

void Value::set_i64(std::int64_t i) {
  constexpr std::int64_t LIMIT = std::int64_t{1} << (63 - TAG_BITS);
  if (i >= -LIMIT && i < LIMIT) {
    bits_ = (static_cast<std::uint64_t>(i) << TAG_BITS) | SMALL_I64_TAG;
    return;
  }
  Number* n = make_box<Number>();
  n->kind = Kind::I64;
  n->i = i;
  point_to(n, NUMBER_TAG);
}

Value::Value(const Value& other) {
  switch (other.tag()) {
    case STRING_TAG: point_to(make_box<std::string>(other.as_string()), STRING_TAG); return;
    case ARRAY_TAG: point_to(make_box<Array>(other.as_array()), ARRAY_TAG); return;
    case OBJECT_TAG: point_to(make_box<Object>(other.as_object()), OBJECT_TAG); return;
    case NUMBER_TAG:
      point_to(make_box<Number>(*static_cast<const Number*>(other.address())), NUMBER_TAG);
      return;
    default: bits_ = other.bits_; return;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

void Value::release() noexcept {
  void* at = address();
  switch (tag()) {
    case STRING_TAG: free_box(static_cast<std::string*>(at)); break;
    case ARRAY_TAG: free_box(static_cast<Array*>(at)); break;
    case OBJECT_TAG: free_box(static_cast<Object*>(at)); break;
    case NUMBER_TAG: free_box(static_cast<Number*>(at)); break;
    default: break;
  }
  bits_ = 0;
}

void Value::wrong_kind() { throw std::bad_variant_access(); }

Value::Kind Value::kind() const {
  switch (tag()) {
    case BOOL_TAG: return Kind::Bool;
    case SMALL_U64_TAG: return Kind::U64;
    case SMALL_I64_TAG: return Kind::I64;
    case STRING_TAG: return Kind::String;
    case ARRAY_TAG: return Kind::Array;
    case OBJECT_TAG: return Kind::Object;
    case NUMBER_TAG: return static_cast<const Number*>(address())->kind;
    default: return Kind::Null;
  }
}

const Value::Number* Value::number(Kind expected) const {
  const Number* n = box<const Number>(NUMBER_TAG);
  if (n->kind != expected) wrong_kind();
  return n;
}

bool Value::as_bool() const {
  if (tag() != BOOL_TAG) wrong_kind();
  return (bits_ >> TAG_BITS) != 0;
}

std::uint64_t Value::as_u64() const {
  if (tag() == SMALL_U64_TAG) return bits_ >> TAG_BITS;
  return number(Kind::U64)->u;
}

std::int64_t Value::as_i64() const {
  if (tag() == SMALL_I64_TAG) return static_cast<std::int64_t>(bits_) >> TAG_BITS;
  return number(Kind::I64)->i;
}

double Value::as_double() const { return number(Kind::Double)->d; }

bool operator==(const Value& a, const Value& b) {
  const Value::Kind kind = a.kind();
  if (kind != b.kind()) return false;
  switch (kind) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::U64: return a.as_u64() == b.as_u64();
    case Value::Kind::I64: return a.as_i64() == b.as_i64();
    case Value::Kind::Double: return a.as_double() == b.as_double();
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::Array: return a.as_array() == b.as_array();
    case Value::Kind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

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
constexpr const char* CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* RECURSION_LIMIT = "recursion limit exceeded";
// "invalid unicode code point" has no case here: every \u escape that passes the surrogate
// checks names a valid scalar value.

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Nonzero when a byte of `w` may be '"', '\\' or below 0x20. A borrow, the one source of false
// flags, only starts at a real match, so a nonzero mask always has one among the eight bytes.
std::uint64_t special_mask(std::uint64_t w) {
  const std::uint64_t quote = w ^ (ONES * '"');
  const std::uint64_t backslash = w ^ (ONES * '\\');
  return (((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) |
          ((w - ONES * 0x20) & ~w)) &
         HIGHS;
}

bool is_special(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

// The first byte in [p, end) that is '"', '\\' or below 0x20, or `end`. Strings and their
// escapes both stop at exactly these bytes, so the reader and the writer share the scan. Where
// the first byte of a word is its lowest, the lowest flag of a mask is the first match (a borrow
// only flags bytes after a real match): most strings are short, and going through their bytes
// one by one was most of the scan.
const char* find_special(const char* p, const char* end) {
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

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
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
  explicit Reader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), text_(text) {}

  Expected<Value, ParseError> run() {
    // One return object, filled in place: returning a local Value makes g++ 12 warn falsely
    // (-Wmaybe-uninitialized) about the variant it moves.
    Expected<Value, ParseError> result{Value()};
    Value& root = result.value();
    const auto place = [&root](auto&& x) -> Value& {
      return root = Value(std::forward<decltype(x)>(x));
    };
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
      const auto place = [&out](auto&& x) -> Value& {
        return out.emplace_back(std::forward<decltype(x)>(x));
      };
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
    for (; q != end_ && is_digit(*q); ++q)
      value = value * 10 + static_cast<std::uint64_t>(*q - '0');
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
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const std::int64_t scale = n.exponent - (n.frac_end - n.frac_start);
    if (FLT_EVAL_METHOD == 0 && n.digit_count() <= 19 && n.digits <= (std::uint64_t{1} << 53) &&
        scale >= -22 && scale <= 22) {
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
  const std::size_t needed = out.size() + more;
  if (needed > out.capacity()) out.reserve(needed > 2 * out.capacity() ? needed : 2 * out.capacity());
}

template <typename I>
void append_decimal(I i, std::string& out) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

}  // namespace

Expected<Value, ParseError> parse(std::string_view text) { return Reader(text).run(); }

void write_integer(std::uint64_t i, std::string& out) { append_decimal(i, out); }

void write_integer(std::int64_t i, std::string& out) { append_decimal(i, out); }

void write_string(std::string_view s, std::string& out) {
  reserve_room(out, s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* run = p;
    p = find_special(p, end);
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    write_escape(*p++, out);
  }
  out.push_back('"');
}

bool escapes_nothing(std::string_view s) { return find_special(s.data(), s.data() + s.size()) == s.data() + s.size(); }

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out.append("0.0", 3);
    return;
  }
  // The shortest digits that read back as `d` (the nearest such, ties to even), without
  // trailing zeros: digits * 10^exponent with the sign left to the caller.
  const auto decimal = jkj::dragonbox::to_decimal(d, jkj::dragonbox::policy::sign::ignore);
  char digits[24];
  const std::size_t n = static_cast<std::size_t>(
      std::to_chars(digits, digits + sizeof digits, decimal.significand).ptr - digits);
  // The power of ten of the first digit, as in the form D[.DDD]e(+|-)XX.
  const int exponent = decimal.exponent + static_cast<int>(n) - 1;

  if (exponent >= 0 && exponent <= 15) {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (n <= int_digits) {
      out.append(digits, n);
      out.append(int_digits - n, '0');
      out.append(".0", 2);
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, n - int_digits);
    }
  } else if (exponent < 0 && exponent >= -5) {
    out.append("0.", 2);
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

namespace {

// Collects a producer's text in a string that grows ahead of each part.
class StringSink final : public TextSink {
 public:
  StringSink(std::string& out, std::size_t max_piece) : TextSink(out), max_piece_(max_piece) {
    out.reserve(out.size() + max_piece_);
  }
  bool piece_done() override {
    out.reserve(out.size() + max_piece_);
    return true;
  }

 private:
  std::size_t max_piece_;
};

void write_streamed(const TextProducer& producer, std::string& out) {
  StringSink sink(out, producer.max_piece());
  producer.produce(sink);
}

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

void write_compact(const Value& v, std::string& out) { write_value(v, out); }

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

void Pieces::lend(std::string_view encoded) { placed_.push_back(Placed{text_.size(), encoded, nullptr}); }

void Pieces::stream(std::shared_ptr<const TextProducer> producer) {
  placed_.push_back(Placed{text_.size(), {}, std::move(producer)});
}

void Pieces::write(std::string& out, std::vector<Spill>& spills) const {
  std::size_t from = 0;
  for (const Placed& piece : placed_) {
    out.append(text_, from, piece.offset - from);
    from = piece.offset;
    if (piece.producer) {
      spills.push_back(Spill{out.size(), {}, piece.producer.get()});
    } else if (piece.text.size() >= SPILL_BYTES) {
      spills.push_back(Spill{out.size(), piece.text});
    } else {
      out.append(piece.text);
    }
  }
  out.append(text_, from);
}

void Pieces::write(std::string& out) const {
  std::size_t from = 0;
  for (const Placed& piece : placed_) {
    out.append(text_, from, piece.offset - from);
    from = piece.offset;
    if (piece.producer) {
      write_streamed(*piece.producer, out);
    } else {
      out.append(piece.text);
    }
  }
  out.append(text_, from);
}

std::string to_compact(const Pieces& pieces) {
  std::string out;
  pieces.write(out);
  return out;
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
    out.append(i + 1 < record.size() ? ",\n" : "\n");
  }
  out.append("}\n");
  return out;
}

}  // namespace ivra::json
