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
  Value(Value&& other) noexcept : data_(std::move(other.data_)) { other.data_.emplace<0>(); }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      data_ = std::move(other.data_);
      other.data_.emplace<0>();
    }
    return *this;
  }

  static Value boolean(bool v) { return Value(Storage(std::in_place_index<1>, v)); }
  static Value integer(int64_t v) { return Value(Storage(std::in_place_index<2>, v)); }
  static Value floating(double v) { return Value(Storage(std::in_place_index<3>, v)); }
  static Value character(char32_t v) { return Value(Storage(std::in_place_index<4>, v)); }
  static Value string(std::string v);
  static Value array(Array v);
  static Value map(Map v);
  static Value function(FnPtr v);
  static Value timestamp(Timestamp v) { return Value(Storage(std::in_place_index<9>, v)); }
  static Value range(Range v) { return Value(Storage(std::in_place_index<10>, v)); }
  // Wraps the value in a shared cell; a value already shared is returned as it is.
  static Value shared(Value v);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is(Type t) const { return type() == t; }
  bool is_unit() const { return type() == Type::Unit; }
  bool is_shared() const { return type() == Type::Shared; }

  // The value itself, read through a shared cell.
  const Value& read() const;
  Value& write();

  bool as_bool() const { return std::get<1>(data_); }
  int64_t as_int() const { return std::get<2>(data_); }
  double as_float() const { return std::get<3>(data_); }
  char32_t as_char() const { return std::get<4>(data_); }
  const std::string& as_string() const { return *std::get<5>(data_); }
  const Array& as_array() const;
  const Map& as_map() const;
  const FnPtr& as_fn() const { return *std::get<8>(data_); }
  Timestamp as_timestamp() const { return std::get<9>(data_); }
  Range as_range() const { return std::get<10>(data_); }

  // Mutable access, cloning storage that another value still shares.
  std::string& string_mut();
  Array& array_mut();
  Map& map_mut();
  // The map's entries, moved out when no other value shares them.
  Map take_map();

  // Strings are shared: how many values hold this one's text (1 means a write needs no copy).
  bool string_is_unique() const { return std::get<5>(data_).use_count() == 1; }

 private:
  using Storage = std::variant<Unit, bool, int64_t, double, char32_t, std::shared_ptr<std::string>,
                               std::shared_ptr<ArrayBox>, std::shared_ptr<MapBox>,
                               std::shared_ptr<const FnPtr>, Timestamp, Range, std::shared_ptr<SharedBox>>;
  explicit Value(Storage s) : data_(std::move(s)) {}
  Storage data_;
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
void append_utf8(std::string& out, char32_t c);
size_t utf8_length(std::string_view s);
// Byte offset of the n-th character, or npos when there are not that many.
size_t utf8_offset(std::string_view s, size_t n);
// The character starting at byte i (U+FFFD for an ill-formed sequence) and its byte length.
char32_t utf8_decode(std::string_view s, size_t i, size_t* len);

}  // namespace corvane::script
