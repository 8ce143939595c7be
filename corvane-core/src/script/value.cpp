// The values a script works with.

#include "script/value.h"

#include <cmath>

#include <fmt/format.h>

#include "base/escape.h"

namespace corvane::script {

namespace {

// Values nested deeper than this print as "..." and compare unequal; only adversarial scripts
// build such values, and this keeps the recursive walks off the end of the stack.
constexpr int kMaxWalkDepth = 200;

// Selects the types whose storage can own further Values. Strings and ranges are left out because
// freeing them cannot recurse; a new type that owns Values must be listed here, or deep nesting of
// it would be freed recursively.
bool holds_children(const Value& v) {
  switch (v.type()) {
    case Type::Array:
    case Type::Map:
    case Type::FnPtr:
    case Type::Shared:
      return true;
    default:
      return false;
  }
}

// Points at the work list on the stack of the outermost reap() on this thread, and is null while
// no teardown is running.
thread_local std::vector<Value>* t_graveyard = nullptr;
thread_local DataMeter* t_meter = nullptr;

// Moves the children that own further values into a work list and frees them one at a time; a
// child freed while the list is active adds its own children to the list instead of recursing.
template <typename Range, typename Get>
void reap(Range& items, Get get) {
  // A reap() further up the stack is draining the list, so handing the children over is enough.
  // The moved-from items become unit, which leaves the container's own destructor nothing deep to
  // free.
  if (t_graveyard != nullptr) {
    for (auto& item : items) {
      Value& v = get(item);
      if (holds_children(v)) t_graveyard->push_back(std::move(v));
    }
    return;
  }
  // A container of plain values leaves here without installing a list; its items go with the
  // ordinary member destruction.
  bool any = false;
  for (auto& item : items) {
    if (holds_children(get(item))) {
      any = true;
      break;
    }
  }
  if (!any) return;
  std::vector<Value> pending;
  t_graveyard = &pending;
  for (auto& item : items) {
    Value& v = get(item);
    if (holds_children(v)) pending.push_back(std::move(v));
  }
  while (!pending.empty()) {
    // The value is moved out before pop_back() because its destructor, at the end of this
    // iteration, may push onto pending. For [[[1]]] the outer array queues [[1]]; freeing that
    // queues [1]; freeing that queues nothing, and the stack depth stays constant.
    Value v = std::move(pending.back());
    pending.pop_back();
  }
  // Must be cleared before pending goes out of scope, or the next container freed on this thread
  // would push into a dead vector.
  t_graveyard = nullptr;
}

auto self = [](Value& v) -> Value& { return v; };

// Appends to out rather than returning pieces. The debug flag matters for the outermost value
// alone, since elements are written with debug set: a string is bare on its own but quoted inside
// an array.
void write_value(std::string& out, const Value& value, bool debug, int depth) {
  const Value& v = value.read();
  // The outermost value has depth 0, so depths 0 to 200 are written and a value at depth 201
  // becomes the dots.
  if (depth > kMaxWalkDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case Type::Unit:
      if (debug) out += "()";
      return;
    case Type::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Type::Int:
      out += fmt::format("{}", v.as_int());
      return;
    case Type::Float:
      out += format_float(v.as_float());
      return;
    case Type::Char:
      if (debug) {
        // append_quoted() works on text, so the character is encoded to UTF-8 first.
        std::string s;
        append_utf8(s, v.as_char());
        base::escape::append_quoted(out, s, base::escape::kScriptChar);
      } else {
        append_utf8(out, v.as_char());
      }
      return;
    case Type::String:
      if (debug)
        base::escape::append_quoted(out, v.as_string(), base::escape::kScriptString);
      else
        out += v.as_string();
      return;
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item, true, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Type::Map: {
      out += "#{";
      bool first = true;
      for (const auto& [key, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        base::escape::append_quoted(out, key, base::escape::kScriptString);
        out += ": ";
        write_value(out, item, true, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case Type::FnPtr:
      out += "Fn(";
      out += v.as_fn().name;
      out += ")";
      return;
    case Type::Timestamp:
      out += "<timestamp>";
      return;
    case Type::Range: {
      auto r = v.as_range();
      out += fmt::format("{}{}{}", r.start, r.inclusive ? "..=" : "..", r.end);
      return;
    }
    case Type::Shared:
      return;  // read() never yields a shared cell
  }
}

bool equal_at(const Value& x, const Value& y, int depth) {
  const Value& a = x.read();
  const Value& b = y.read();
  // Beyond the limit even a value compared with itself is unequal.
  if (depth > kMaxWalkDepth) return false;
  if (a.type() != b.type()) {
    // The integer is converted to double, so 1 equals 1.0, inside containers as well.
    if (a.is(Type::Int) && b.is(Type::Float)) return static_cast<double>(a.as_int()) == b.as_float();
    if (a.is(Type::Float) && b.is(Type::Int)) return a.as_float() == static_cast<double>(b.as_int());
    return false;
  }
  switch (a.type()) {
    case Type::Unit:
      return true;
    case Type::Bool:
      return a.as_bool() == b.as_bool();
    case Type::Int:
      return a.as_int() == b.as_int();
    case Type::Float:
      return a.as_float() == b.as_float();
    case Type::Char:
      return a.as_char() == b.as_char();
    case Type::String:
      return a.as_string() == b.as_string();
    case Type::Array: {
      const auto& p = a.as_array();
      const auto& q = b.as_array();
      if (p.size() != q.size()) return false;
      for (size_t i = 0; i < p.size(); ++i)
        if (!equal_at(p[i], q[i], depth + 1)) return false;
      return true;
    }
    case Type::Map: {
      const auto& p = a.as_map();
      const auto& q = b.as_map();
      if (p.size() != q.size()) return false;
      // Both maps iterate in key order, so equal maps line up entry by entry. The size check above
      // keeps j from running past its end.
      for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
        if (i->first != j->first || !equal_at(i->second, j->second, depth + 1)) return false;
      return true;
    }
    case Type::FnPtr:
      // Definitions are compared by address, and curried arguments take no part.
      return a.as_fn().name == b.as_fn().name && a.as_fn().fn == b.as_fn().fn;
    case Type::Timestamp:
      return a.as_timestamp().nanos == b.as_timestamp().nanos;
    case Type::Range: {
      auto r = a.as_range();
      auto s = b.as_range();
      return r.start == s.start && r.end == s.end && r.inclusive == s.inclusive;
    }
    case Type::Shared:
      return false;
  }
  return false;
}

}  // namespace

// Meters nest like stack frames: the newest receives the charges and its destructor reinstates the
// one before. They must therefore be destroyed in reverse order, on the thread that created them.
DataMeter::DataMeter() : previous_(t_meter) {
  t_meter = this;
}
DataMeter::~DataMeter() {
  t_meter = previous_;
}

void charge_data(uint64_t bytes) {
  // Only the innermost meter grows; an outer one does not see what an inner one counted. Nothing
  // is subtracted when data is freed.
  if (t_meter != nullptr) t_meter->used_ += bytes;
}

std::string format_position(Position pos) {
  if (pos.is_none()) return {};
  return fmt::format(" (line {}, position {})", pos.line, pos.column);
}

Value Value::string(std::string v) {
  // The size is read before the move below empties v.
  charge_data(v.size());
  return Value(Type::String, std::make_shared<std::string>(std::move(v)));
}
Value Value::array(Array v) {
  charge_data(v.size() * sizeof(Value));
  return Value(Type::Array, std::make_shared<ArrayBox>(std::move(v)));
}
Value Value::map(Map v) {
  charge_data(v.size() * kMapEntryBytes);
  return Value(Type::Map, std::make_shared<MapBox>(std::move(v)));
}
Value Value::function(FnPtr v) {
  return Value(Type::FnPtr, std::make_shared<FnPtr>(std::move(v)));
}
Value Value::range(Range v) {
  return Value(Type::Range, std::make_shared<Range>(v));
}
Value Value::shared(Value v) {
  // Keeps a cell from being wrapped in another cell, so the single step in read() and write()
  // reaches the value, and a repeated capture keeps using the same cell.
  if (v.is_shared()) return v;
  auto box = std::make_shared<SharedBox>();
  box->value = std::move(v);
  return Value(Type::Shared, std::move(box));
}

const Value& Value::read() const {
  if (type_ == Type::Shared) return static_cast<const SharedBox*>(ptr_.get())->value;
  return *this;
}
Value& Value::write() {
  if (type_ == Type::Shared) return static_cast<SharedBox*>(ptr_.get())->value;
  return *this;
}

// The storage is a void pointer and the tag is not checked here, so the caller must have tested
// type(), after read() if the value may be a shared cell.
const Array& Value::as_array() const {
  return static_cast<const ArrayBox*>(ptr_.get())->items;
}
const Map& Value::as_map() const {
  return static_cast<const MapBox*>(ptr_.get())->items;
}

std::string& Value::string_mut() {
  // After b = a the count is 2, so writing to a clones the text and b keeps the old one. The
  // returned reference belongs to this value as it is now: a copy made later shares the storage
  // again.
  if (ptr_.use_count() != 1) {
    charge_data(as_string().size());
    ptr_ = std::make_shared<std::string>(as_string());
  }
  return *static_cast<std::string*>(ptr_.get());
}
Array& Value::array_mut() {
  if (ptr_.use_count() != 1) {
    charge_data(as_array().size() * sizeof(Value));
    // The clone is shallow: elements are copied as Values that still share their own storage and
    // are cloned on their own first write, while shared cells stay common to both arrays.
    ptr_ = std::make_shared<ArrayBox>(*static_cast<const ArrayBox*>(ptr_.get()));
  }
  return static_cast<ArrayBox*>(ptr_.get())->items;
}
Map& Value::map_mut() {
  if (ptr_.use_count() != 1) {
    charge_data(as_map().size() * kMapEntryBytes);
    ptr_ = std::make_shared<MapBox>(*static_cast<const MapBox*>(ptr_.get()));
  }
  return static_cast<MapBox*>(ptr_.get())->items;
}

Map Value::take_map() {
  // The sole owner gives up its entries but keeps its map type, so the value should not be relied
  // on for its contents afterwards.
  if (ptr_.use_count() == 1) return std::move(static_cast<MapBox*>(ptr_.get())->items);
  return as_map();
}

ArrayBox::~ArrayBox() {
  reap(items, self);
}
MapBox::~MapBox() {
  reap(items, [](auto& kv) -> Value& { return kv.second; });
}
SharedBox::~SharedBox() {
  // Wraps the single child in an array of one pointer so that reap() can loop over it.
  Value* one[] = {&value};
  reap(one, [](Value* v) -> Value& { return *v; });
}
FnPtr::~FnPtr() {
  reap(curry, self);
}

std::string_view type_name(const Value& value) {
  const Value& v = value.read();
  switch (v.type()) {
    case Type::Unit:
      return "()";
    case Type::Bool:
      return "bool";
    case Type::Int:
      return "i64";
    case Type::Float:
      return "f64";
    case Type::Char:
      return "char";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Map:
      return "map";
    case Type::FnPtr:
      return "Fn";
    case Type::Timestamp:
      return "timestamp";
    case Type::Range:
      return v.as_range().inclusive ? "range=" : "range";
    case Type::Shared:
      break;
  }
  return "()";
}

std::string format_float(double d) {
  // Handled before the suffix test below, which would otherwise turn infinity into "inf.0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // Keeps whole floats distinct from integers: 2.0 prints as "2.0", while 1.5 or a number with an
  // exponent stays as formatted.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string to_display(const Value& v) {
  const Value& r = v.read();
  if (r.is(Type::String)) return r.as_string();
  std::string out;
  write_value(out, r, false, 0);
  return out;
}

std::string to_debug(const Value& v) {
  std::string out;
  write_value(out, v, true, 0);
  return out;
}

bool values_equal(const Value& a, const Value& b) {
  return equal_at(a, b, 0);
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// For "aéb" the characters start at bytes 0, 1 and 3, so n = 2 gives 3. n = 3 gives npos, not the
// string's size, so a caller that wants the end must handle that case.
size_t utf8_offset(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return i;
      ++count;
    }
  }
  return std::string_view::npos;
}

// i must be below s.size() and len must not be null. The length is at least 1, so a loop that
// advances by it moves on even over ill-formed input.
char32_t utf8_decode(std::string_view s, size_t i, size_t* len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  // A continuation byte with no lead byte before it.
  if (b0 >= 0x80 && extra == 0) {
    *len = 1;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte. For C3 A9 that is 3, and the loop makes (3 << 6) |
  // 0x29 = 0xE9, which is é.
  char32_t c = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  size_t k = 1;
  for (; k <= static_cast<size_t>(extra) && i + k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not consumed, so it can start the next character.
    if ((b & 0xC0) != 0x80) break;
    c = (c << 6) | (b & 0x3F);
  }
  *len = k;
  // k reaches extra + 1 only when the whole sequence was present. E2 82 at the end of the string
  // stops with k = 2 instead of 3 and yields U+FFFD with length 2.
  return k == static_cast<size_t>(extra) + 1 ? c : 0xFFFD;
}

}  // namespace corvane::script
