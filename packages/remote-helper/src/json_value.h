// JSON values in one 64-bit word (eight kinds: null, booleans, numbers as unsigned or signed
// integers or doubles, strings, arrays and objects), and the node cache they take their boxes from.
// Knows nothing about JSON-RPC; the reader and the writers are json_reader and json_writer.
//
// The word. Null is the word 0; booleans and integers of up to 61 bits lie in the word itself,
// with a tag in its three low bits; strings, arrays, objects, doubles and larger integers lie in
// a box of their own that the word points to (boxes come from new, aligned to at least 8, so the
// three low bits of their address are free for the tag). A parsed request's two million small
// numbers then take 16 MB, not the several times that a variant sized for its largest kind took.
//
// The node cache. A small request makes and frees a handful of boxes and object nodes per line,
// and the C library's allocator cost more per node than the rest of its work (musl's did). So a
// freed box or node goes back to a small list of its thread, by size, and the next value of that
// size takes it from there. Under AddressSanitizer a node is poisoned while it waits, so a use
// of a destroyed value is caught at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// The allocator of objects' nodes, from the node cache. Stateless: any two compare equal, so maps
// move nodes freely.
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

// A JSON value in one 64-bit word (see the top of this file). Copies are deep; a moved-from
// value is null.
class Value {
 public:
  enum class Kind { Null, Bool, U64, I64, Double, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}                                             // NOLINT
  Value(bool b) noexcept : bits_((std::uint64_t{b} << TAG_BITS) | BOOL_TAG) {}  // NOLINT
  Value(double d);                                                              // NOLINT
  Value(std::string s);                                                         // NOLINT
  Value(std::string_view s);                                                    // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}                          // NOLINT
  Value(Array a);                                                               // NOLINT
  Value(Object o);                                                              // NOLINT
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

  // The value when it is of that kind, else nothing: for a caller that tests and reads in one.
  std::optional<bool> get_bool() const;
  std::optional<std::uint64_t> get_u64() const;
  std::optional<std::int64_t> get_i64() const;
  std::optional<double> get_double() const;
  const std::string* get_string() const { return is_string() ? static_cast<const std::string*>(address()) : nullptr; }
  const Array* get_array() const { return is_array() ? static_cast<const Array*>(address()) : nullptr; }
  const Object* get_object() const { return is_object() ? static_cast<const Object*>(address()) : nullptr; }

  // The value of a kind the caller knows it has (is_* or kind() told it). That is the
  // precondition: a debug build stops with a message when it does not hold; a release build
  // reads the word as that kind. Nothing is thrown.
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
  T* box([[maybe_unused]] std::uint64_t expected) const {
#ifndef NDEBUG
    if (tag() != expected) wrong_kind();
#endif
    return static_cast<T*>(address());
  }
  const Number* number(Kind expected) const;
  void point_to(void* box, std::uint64_t tag) {
    bits_ = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(box)) | tag;
  }
  void set_u64(std::uint64_t u);
  void set_i64(std::int64_t i);
  void release() noexcept;
  // Ends the program with a message: an accessor was called for a kind the value does not have.
  [[noreturn]] static void wrong_kind();

  std::uint64_t bits_ = 0;
};

// The compact form of `v` (json_writer), which a test framework prints a value of a failed
// comparison in: gtest finds PrintTo by its name and namespace. Inline, so that the executable,
// which never calls it, links no stream code: defined out of line it doubled the static file.
std::string to_compact(const Value& v);
inline void PrintTo(const Value& v, std::ostream* out) { *out << to_compact(v); }

}  // namespace ivra::json
