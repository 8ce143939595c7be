#pragma once
// The document value of the JSON tools. Members keep their document order and every number keeps
// the literal text it was written with, so 1.50 and a 40-digit integer come back as they were
// written: no double ever stands between the input and what the tools show.
//
// A value is a 24-byte handle. Everything below a root value (strings, number texts, keys,
// elements and members) lives in one arena that the root owns, so a parsed document costs a few
// large allocations instead of one or more per node. Values inside a container are views into
// that arena; copying any value copies its whole tree into an arena of its own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::json_tools {

enum class ValueKind : std::uint8_t {
  Null,
  Boolean,
  Integer,  // a number written without fraction or exponent, of any size
  Number,   // any other number
  String,
  Array,
  Object,
};

struct Member;

namespace detail {

// A bump allocator in chunks; the first chunk shares one allocation with the arena itself.
class Arena {
 public:
  static Arena* create(std::size_t first_capacity);
  static void destroy(Arena* arena) noexcept;

  void* allocate(std::size_t bytes, std::size_t align);
  char* copy(std::string_view text);

  struct Chunk;

 private:
  explicit Arena(std::size_t first_capacity);
  void grow(std::size_t at_least);

  char* cur_;
  char* end_;
  Chunk* chunks_ = nullptr;  // chunks after the first, newest first
  std::size_t next_capacity_;
};

struct ValueBuilder;

}  // namespace detail

class Value {
 public:
  Value() = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value boolean(bool value);
  // `literal` is JSON number text; Integer when it has no fraction and no exponent.
  static Value number(std::string_view literal);
  static Value string(std::string_view text);
  static Value array(const std::vector<Value>& items);
  // Keys must be unique.
  static Value object(const std::vector<Member>& members);

  ValueKind kind() const { return kind_; }
  bool is_number() const { return kind_ == ValueKind::Integer || kind_ == ValueKind::Number; }
  bool is_container() const { return kind_ == ValueKind::Array || kind_ == ValueKind::Object; }

  bool as_bool() const { return flag_; }
  // The string's bytes, or a number's literal text.
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }
  std::span<const Value> items() const { return {static_cast<const Value*>(data_), size_}; }
  std::span<const Member> members() const;
  // Elements of an array or members of an object; 0 for scalars.
  std::size_t size() const { return is_container() ? size_ : 0; }

  // The member named `key`, or null when there is none (or this is no object).
  const Value* find(std::string_view key) const;

 private:
  friend struct detail::ValueBuilder;
  Value(ValueKind kind, const void* data, std::size_t size, bool flag = false) noexcept
      : data_(data), size_(static_cast<std::uint32_t>(size)), kind_(kind), flag_(flag) {}
  void release() noexcept;

  const void* data_ = nullptr;
  std::uint32_t size_ = 0;
  ValueKind kind_ = ValueKind::Null;
  bool flag_ = false;
  detail::Arena* arena_ = nullptr;  // set on a root that owns its tree
};

struct Member {
  std::string_view key;
  Value value;
};

inline std::span<const Member> Value::members() const {
  return {static_cast<const Member*>(data_), size_};
}

namespace detail {

// Places values into an arena; the parser and the copies use it.
struct ValueBuilder {
  // A value's fields without its ownership, for stacks that must not copy trees.
  struct Node {
    const void* data = nullptr;
    std::uint32_t size = 0;
    ValueKind kind = ValueKind::Null;
    bool flag = false;
  };
  static Value make(const Node& n) { return Value(n.kind, n.data, n.size, n.flag); }
  static Value scalar(ValueKind kind, const char* text, std::size_t size) { return Value(kind, text, size); }
  static Value boolean(bool value) { return Value(ValueKind::Boolean, nullptr, 0, value); }
  static Value array(const Value* items, std::size_t count) { return Value(ValueKind::Array, items, count); }
  static Value object(const Member* members, std::size_t count) {
    return Value(ValueKind::Object, members, count);
  }
  // Makes `view` (built in `arena`) the owner of the arena.
  static Value adopt(Value view, Arena* arena) {
    view.arena_ = arena;
    return view;
  }
  // Copies `from` below a node of `arena`; the result is a view.
  static Value copy_into(const Value& from, Arena& arena);
};

}  // namespace detail

// Equality of the query languages: numbers by numeric value (1 equals 1.0, exactly, whatever the
// number of digits), strings by bytes, arrays element by element, objects by members regardless of
// their order.
bool equal(const Value& a, const Value& b);

}  // namespace corvane::json_tools
