#pragma once
// The values a script works with. Strings, arrays and maps are shared between copies and cloned
// on the first write (copy-on-write), so passing them around is cheap while every variable still
// behaves as if it held its own copy. A variable captured by a closure becomes a shared cell that
// the closure and the enclosing scope both read and write.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/unicode.h"

namespace corvane::script {

struct FnDef;
struct Program;
class Value;

// Where something is in the source: 1-based line and column (in characters); 0/0 means nowhere.
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
  bool is_none() const { return line == 0 && column == 0; }
};

// " (line L, position C)", or nothing for no position.
std::string format_position(Position pos);

struct Unit {};
struct Range {
  int64_t start = 0;
  int64_t end = 0;
  bool inclusive = false;
};
struct Timestamp {
  int64_t nanos = 0;  // steady clock
};

using Array = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

struct ArrayBox;
struct MapBox;
struct SharedBox;
struct FnPtr;

// Order matches the alternatives of Value's storage.
enum class Type : uint8_t {
  Unit,
  Bool,
  Int,
  Float,
  Char,
  String,
  Array,
  Map,
  FnPtr,
  Timestamp,
  Range,
  Shared
};

class Value {
 public:
  Value() noexcept = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  // A moved-from value is unit, never a container with no storage.
  Value(Value&& other) noexcept : type_(other.type_), scalar_(other.scalar_), ptr_(std::move(other.ptr_)) {
    other.type_ = Type::Unit;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      type_ = other.type_;
      scalar_ = other.scalar_;
      ptr_ = std::move(other.ptr_);
      other.type_ = Type::Unit;
    }
    return *this;
  }

  static Value boolean(bool v) {
    Value r(Type::Bool);
    r.scalar_.b = v;
    return r;
  }
  static Value integer(int64_t v) {
    Value r(Type::Int);
    r.scalar_.i = v;
    return r;
  }
  static Value floating(double v) {
    Value r(Type::Float);
    r.scalar_.f = v;
    return r;
  }
  static Value character(char32_t v) {
    Value r(Type::Char);
    r.scalar_.c = v;
    return r;
  }
  static Value timestamp(Timestamp v) {
    Value r(Type::Timestamp);
    r.scalar_.i = v.nanos;
    return r;
  }
  static Value string(std::string v);
  static Value array(Array v);
  static Value map(Map v);
  static Value function(FnPtr v);
  static Value range(Range v);
  // Wraps the value in a shared cell; a value already shared is returned as it is.
  static Value shared(Value v);

  Type type() const { return type_; }
  bool is(Type t) const { return type_ == t; }
  bool is_unit() const { return type_ == Type::Unit; }
  bool is_shared() const { return type_ == Type::Shared; }

  // The value itself, read through a shared cell.
  const Value& read() const;
  Value& write();

  bool as_bool() const { return scalar_.b; }
  int64_t as_int() const { return scalar_.i; }
  double as_float() const { return scalar_.f; }
  char32_t as_char() const { return scalar_.c; }
  Timestamp as_timestamp() const { return {scalar_.i}; }
  const std::string& as_string() const { return *static_cast<const std::string*>(ptr_.get()); }
  const Array& as_array() const;
  const Map& as_map() const;
  const FnPtr& as_fn() const { return *static_cast<const FnPtr*>(ptr_.get()); }
  Range as_range() const { return *static_cast<const Range*>(ptr_.get()); }

  // Mutable access, cloning storage that another value still shares.
  std::string& string_mut();
  Array& array_mut();
  Map& map_mut();
  // The map's entries, moved out when no other value shares them.
  Map take_map();

 private:
  explicit Value(Type t) : type_(t) {}
  Value(Type t, std::shared_ptr<void> p) : type_(t), ptr_(std::move(p)) {}
  union Scalar {
    bool b;
    int64_t i;
    double f;
    char32_t c;
  };
  // Scalars live inline; strings, containers, function pointers, ranges and shared cells behind ptr_.
  Type type_ = Type::Unit;
  Scalar scalar_{.i = 0};
  std::shared_ptr<void> ptr_;
};

// Containers reap their children without recursion, so a value nested a million levels deep is
// freed without exhausting the stack.
struct ArrayBox {
  Array items;
  ArrayBox() = default;
  explicit ArrayBox(Array a) : items(std::move(a)) {}
  ArrayBox(const ArrayBox&) = default;
  ~ArrayBox();
};
struct MapBox {
  Map items;
  MapBox() = default;
  explicit MapBox(Map m) : items(std::move(m)) {}
  MapBox(const MapBox&) = default;
  ~MapBox();
};
struct SharedBox {
  Value value;
  ~SharedBox();
};

// A function pointer: a function name, or a closure's definition, with curried arguments.
// `program` keeps the definition alive for as long as the pointer exists.
struct FnPtr {
  std::string name;
  std::shared_ptr<const Program> program;
  const FnDef* fn = nullptr;
  std::vector<Value> curry;
  ~FnPtr();
};

// Script data allocated on this thread is counted into the meter a running call installs, so one
// call cannot exhaust memory by building many values that are each within their own size limit.
// Counting is approximate (container elements count as fixed sizes) and never fails by itself.
class DataMeter {
 public:
  DataMeter();
  ~DataMeter();
  DataMeter(const DataMeter&) = delete;
  DataMeter& operator=(const DataMeter&) = delete;
  uint64_t used() const { return used_; }

 private:
  friend void charge_data(uint64_t bytes);
  uint64_t used_ = 0;
  DataMeter* previous_;
};
void charge_data(uint64_t bytes);
inline constexpr uint64_t kMapEntryBytes = 64;

// The name `type_of` gives: "()", "bool", "i64", "f64", "char", "string", "array", "map", "Fn",
// "timestamp", "range", "range=".
std::string_view type_name(const Value& v);

// Display text (print, to_string, interpolation) and debug text (debug, elements of containers).
std::string to_display(const Value& v);
std::string to_debug(const Value& v);
std::string format_float(double d);

// `==`: values of different types are never equal, except that integers and floats compare by number.
bool values_equal(const Value& a, const Value& b);

// UTF-8 helpers: scripts count string positions and lengths in characters.
using base::append_utf8;
size_t utf8_length(std::string_view s);
// Byte offset of the n-th character, or npos when there are not that many.
size_t utf8_offset(std::string_view s, size_t n);
// The character starting at byte i (U+FFFD for an ill-formed sequence) and its byte length.
char32_t utf8_decode(std::string_view s, size_t i, size_t* len);

}  // namespace corvane::script
