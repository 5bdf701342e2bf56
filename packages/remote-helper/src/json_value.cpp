#include "json_value.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IVRA_POISON_KEPT_NODES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(IVRA_POISON_KEPT_NODES)
#define IVRA_POISON_KEPT_NODES 1
#endif
#ifdef IVRA_POISON_KEPT_NODES
#include <sanitizer/asan_interface.h>
#endif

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

// Under AddressSanitizer a node is poisoned while it waits in a list, so that a use of a
// destroyed box or object node fails at once, not only when the list is released. The lists
// hold the nodes' addresses outside the nodes, so nothing reads a node while it waits. A node
// kept a second time is still poisoned from the first: the read before poisoning reports it.
void poison_kept(void* node, std::size_t size) noexcept {
#ifdef IVRA_POISON_KEPT_NODES
  (void)*static_cast<volatile const char*>(node);
  ASAN_POISON_MEMORY_REGION(node, size);
#else
  (void)node, (void)size;
#endif
}

void* unpoison_kept(void* node, std::size_t size) noexcept {
#ifdef IVRA_POISON_KEPT_NODES
  ASAN_UNPOISON_MEMORY_REGION(node, size);
#else
  (void)size;
#endif
  return node;
}

}  // namespace

void* take_kept_node(std::size_t size) noexcept {
  for (KeptNodes::List& list : kept.lists) {
    if (list.size == size && list.count > 0) return unpoison_kept(list.nodes[--list.count], size);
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
  poison_kept(node, size);
  return true;
}

void release_kept_nodes() noexcept {
  for (KeptNodes::List& list : kept.lists) {
    while (list.count > 0) ::operator delete(unpoison_kept(list.nodes[--list.count], list.size));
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
    case NUMBER_TAG: point_to(make_box<Number>(*static_cast<const Number*>(other.address())), NUMBER_TAG); return;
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

void Value::wrong_kind() {
  std::fputs("ivra-helper: a JSON value was read as a kind it does not have\n", stderr);
  std::abort();
}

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
#ifndef NDEBUG
  if (n->kind != expected) wrong_kind();
#else
  (void)expected;
#endif
  return n;
}

bool Value::as_bool() const {
#ifndef NDEBUG
  if (tag() != BOOL_TAG) wrong_kind();
#endif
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

std::optional<bool> Value::get_bool() const {
  if (!is_bool()) return std::nullopt;
  return as_bool();
}

std::optional<std::uint64_t> Value::get_u64() const {
  if (!is_u64()) return std::nullopt;
  return as_u64();
}

std::optional<std::int64_t> Value::get_i64() const {
  if (!is_i64()) return std::nullopt;
  return as_i64();
}

std::optional<double> Value::get_double() const {
  if (!is_double()) return std::nullopt;
  return as_double();
}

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

}  // namespace ivra::json
