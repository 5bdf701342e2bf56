// JSON values, the reader and the writers. Knows nothing about JSON-RPC.
//
// Wire conventions: compact output, object keys in ascending byte order at every depth,
// integers in decimal, doubles in the shortest round-trip form ("12.0", "1e+16"), NaN and
// infinities as null. The reader is strict RFC 8259 with a nesting limit of 127.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "expected.h"

namespace ivra::json {

class Value;
using Array = std::vector<Value>;

// The order of object keys: ascending bytes as unsigned char, a key before its extensions (the
// order of std::string's compare). Compared inline: keys are short, and std::less<> would call
// the C library's memcmp, or strlen for a key given as a C string, at every step of a lookup;
// musl's go a byte at a time and were a tenth of the work of a small request there.
struct KeyOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
};

// A thread's kept nodes: those of objects (see NodeAllocator) and the boxes of values. A node of
// `size` bytes from the calling thread's cache, or nullptr; true when the cache took `node`
// (from operator new) to keep.
void* take_kept_node(std::size_t size) noexcept;
bool keep_node(void* node, std::size_t size) noexcept;
// Frees the nodes the calling thread keeps. A thread that used values calls it before it ends
// (ReleaseKeptNodesAtEnd), or they are lost with it.
void release_kept_nodes() noexcept;

struct ReleaseKeptNodesAtEnd {
  ReleaseKeptNodesAtEnd() = default;
  ReleaseKeptNodesAtEnd(const ReleaseKeptNodesAtEnd&) = delete;
  ReleaseKeptNodesAtEnd& operator=(const ReleaseKeptNodesAtEnd&) = delete;
  ~ReleaseKeptNodesAtEnd() { release_kept_nodes(); }
};

// The nodes of objects come from a small cache of the thread that freed them: a request's
// envelope and parameters are a handful of nodes made and freed once per line, and the C
// library's allocator cost more per node than the rest of a small request's work (musl's did).
// Stateless: any two compare equal, so maps move nodes freely.
template <typename T>
struct NodeAllocator {
  using value_type = T;

  NodeAllocator() = default;
  template <typename U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}  // NOLINT: rebinding, as std::allocator

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n != 1) return std::allocator<T>().allocate(n);
    if (void* node = take_kept_node(sizeof(T))) return static_cast<T*>(node);
    return static_cast<T*>(::operator new(sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    if (!keep_node(p, sizeof(T))) ::operator delete(p);
  }

  friend bool operator==(const NodeAllocator&, const NodeAllocator&) { return true; }
};

// Iteration order is ascending byte order.
using Object = std::map<std::string, Value, KeyOrder, NodeAllocator<std::pair<const std::string, Value>>>;

// A JSON value in one 64-bit word: a parsed request's two million small numbers take 16 MB, not
// the several times that a variant sized for its largest kind took. Null, booleans and integers
// of up to 61 bits lie in the word itself; strings, arrays, objects, doubles and larger integers
// lie in a box of their own that the word points to (boxes come from new, so the three low bits
// of their address are free for the tag). Copies are deep; a moved-from value is null.
class Value {
 public:
  enum class Kind { Null, Bool, U64, I64, Double, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}  // NOLINT
  Value(bool b) noexcept : bits_((std::uint64_t{b} << TAG_BITS) | BOOL_TAG) {}  // NOLINT
  Value(double d);  // NOLINT
  Value(std::string s);  // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}  // NOLINT
  Value(Array a);  // NOLINT
  Value(Object o);  // NOLINT
  // Any integer type: unsigned ones are held as U64, signed ones as I64.
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      set_i64(static_cast<std::int64_t>(i));
    } else {
      set_u64(static_cast<std::uint64_t>(i));
    }
  }

  Value(const Value& other);
  Value(Value&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    const std::uint64_t taken = other.bits_;  // taken first: `other` may lie inside this value
    other.bits_ = 0;
    if (is_boxed()) release();
    bits_ = taken;
    return *this;
  }
  ~Value() {
    if (is_boxed()) release();
  }

  Kind kind() const;
  bool is_null() const { return bits_ == 0; }
  bool is_bool() const { return tag() == BOOL_TAG; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_number() const {
    const std::uint64_t t = tag();
    return t == SMALL_U64_TAG || t == SMALL_I64_TAG || t == NUMBER_TAG;
  }
  bool is_string() const { return tag() == STRING_TAG; }
  bool is_array() const { return tag() == ARRAY_TAG; }
  bool is_object() const { return tag() == OBJECT_TAG; }

  // Accessors; calling one for another kind is a programming error (std::bad_variant_access).
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_double() const;
  const std::string& as_string() const { return *box<std::string>(STRING_TAG); }
  std::string& as_string() { return *box<std::string>(STRING_TAG); }
  const Array& as_array() const { return *box<Array>(ARRAY_TAG); }
  Array& as_array() { return *box<Array>(ARRAY_TAG); }
  const Object& as_object() const { return *box<Object>(OBJECT_TAG); }
  Object& as_object() { return *box<Object>(OBJECT_TAG); }

  // The member `key` of an object; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  // Structural equality; numbers are equal only when kind and value agree, doubles compare as
  // doubles (-0.0 equals 0.0, NaN equals nothing).
  friend bool operator==(const Value& a, const Value& b);

 private:
  // The low three bits of the word. Null is the word 0.
  static constexpr unsigned TAG_BITS = 3;
  static constexpr std::uint64_t TAG_MASK = (1u << TAG_BITS) - 1;
  static constexpr std::uint64_t BOOL_TAG = 1;
  static constexpr std::uint64_t SMALL_U64_TAG = 2;  // 0 to 2^61-1
  static constexpr std::uint64_t SMALL_I64_TAG = 3;  // -2^60 to 2^60-1
  static constexpr std::uint64_t STRING_TAG = 4;     // the rest are boxes
  static constexpr std::uint64_t ARRAY_TAG = 5;
  static constexpr std::uint64_t OBJECT_TAG = 6;
  static constexpr std::uint64_t NUMBER_TAG = 7;  // a double, or an integer too large for the word
  struct Number;

  std::uint64_t tag() const { return bits_ & TAG_MASK; }
  bool is_boxed() const { return tag() >= STRING_TAG; }
  void* address() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(bits_ & ~TAG_MASK)); }
  template <typename T>
  T* box(std::uint64_t expected) const {
    if (tag() != expected) wrong_kind();
    return static_cast<T*>(address());
  }
  const Number* number(Kind expected) const;
  void point_to(void* box, std::uint64_t tag) { bits_ = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(box)) | tag; }
  void set_u64(std::uint64_t u);
  void set_i64(std::int64_t i);
  void release() noexcept;
  [[noreturn]] static void wrong_kind();

  std::uint64_t bits_ = 0;
};

// A refusal of the reader: its message from the reader table, and where it stopped.
struct ParseError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;  // 1-based byte position in the line; the text's length at its end

  // "{message} at line {line} column {column}"
  std::string text() const;
};

// Reads exactly one JSON value from `text`; whitespace may surround it. Fails with the message
// and position of the first fault. Bytes that are not UTF-8 pass through strings unchecked.
Expected<Value, ParseError> parse(std::string_view text);

// Appends the compact form of `v` to `out`.
void write_compact(const Value& v, std::string& out);
std::string to_compact(const Value& v);

// ---- Text in pieces: answers that are written as they lie, never held as a Value ----

// Where a producer's text goes while it is written. The producer appends it one piece at a time
// to `out`, which always has room for its largest piece (appending never allocates), and calls
// `piece_done` after each; that may hand the text gathered so far to the writer.
class TextSink {
 public:
  explicit TextSink(std::string& text) : out(text) {}
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  std::string& out;
  // After each piece; false when the writer failed, and the producer stops at once.
  virtual bool piece_done() = 0;

 protected:
  ~TextSink() = default;
};

// The maker of a streamed text (json::Pieces::stream).
class TextProducer {
 public:
  virtual ~TextProducer() = default;
  // The most bytes one piece may add to the sink's text.
  virtual std::size_t max_piece() const = 0;
  // Writes the whole text through `sink`, every time it is called; false when the sink refused
  // a piece.
  virtual bool produce(TextSink& sink) const = 0;
};

// Text left out of a line, to be written from where it lies: it belongs at `offset`. Either a
// large lent `text`, or a producer's text, made by the writer of the line.
struct Spill {
  std::size_t offset;
  std::string_view text;
  const TextProducer* producer = nullptr;  // when set, `text` is empty
};

// Lent text at least this long is spilled rather than copied, when spills are asked for.
inline constexpr std::size_t SPILL_BYTES = 64 * 1024;

// JSON text put together from pieces, for a large answer that is never held as a Value: text
// encoded here, text lent from a buffer of the caller's (unchanged until written; a window of a
// file whose room is kept from one read to the next), and text made only while it is written
// (a directory listing, never held whole). Copies share the producers.
class Pieces {
 public:
  // Encoded JSON text, copied here.
  void append(std::string_view encoded) { text_.append(encoded); }
  std::string& text() { return text_; }  // to encode into directly
  // Encoded JSON text left where it lies.
  void lend(std::string_view encoded);
  // Text made by `producer` each time the pieces are written.
  void stream(std::shared_ptr<const TextProducer> producer);

  // Appends the text to `out`, but for lent pieces of at least SPILL_BYTES and all streamed
  // ones, which are listed in `spills` (in text order); these pieces must outlive the spills.
  void write(std::string& out, std::vector<Spill>& spills) const;
  // Appends the whole text to `out`, streamed pieces made there.
  void write(std::string& out) const;

 private:
  // A piece that lies elsewhere, placed before text_[offset].
  struct Placed {
    std::size_t offset;
    std::string_view text;
    std::shared_ptr<const TextProducer> producer;
  };
  std::string text_;
  std::vector<Placed> placed_;
};

std::string to_compact(const Pieces& pieces);

// Appends an integer in the writer's form, for text built without a Value.
void write_integer(std::uint64_t i, std::string& out);
void write_integer(std::int64_t i, std::string& out);

// Appends `s` as a JSON string literal, quotes included, with the writer's escapes.
void write_string(std::string_view s, std::string& out);
// True when write_string escapes nothing in `s`: its literal is `s` between two quotes.
bool escapes_nothing(std::string_view s);

// Appends a double in the writer's form (shortest round trip; null when not finite).
void write_double(double d, std::string& out);

// A record: members written in the given order, not sorted (the one exception on the host is
// the install manifest).
using Record = std::vector<std::pair<std::string, Value>>;

// The indented form of a record with a two-space indent and `"key": value` members, followed
// by one line feed. Member values are written compactly; an empty record is "{}\n".
std::string to_indented(const Record& record);

}  // namespace ivra::json
