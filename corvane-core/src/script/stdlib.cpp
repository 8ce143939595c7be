// The standard library of functions a hook author reaches for. Each native function checks its own
// argument types and throws NoMatch for the ones it does not take.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "script/builtins.h"
#include "script/interp.h"

namespace corvane::script {

namespace {

// Refuses a call whose arguments do not fit the function. This is kept apart from in.fail, which
// carries a message and is used where the call fits but a value, an element or a callback's answer
// does not.
void need(bool ok) {
  if (!ok) throw NoMatch{};
}

bool is_str(const Value& v) {
  return v.is(Type::String);
}
bool is_int(const Value& v) {
  return v.is(Type::Int);
}

// A string or a character argument, as text.
bool text_arg(const Value& v, std::string& out) {
  if (v.is(Type::String)) {
    out = v.as_string();
    return true;
  }
  if (v.is(Type::Char)) {
    out.clear();
    append_utf8(out, v.as_char());
    return true;
  }
  return false;
}

// Lets the string functions below take 'x' as well as "x" for a needle, separator, fill or key.
// Any other type counts as a call that does not fit.
std::string text_of(const Value& v) {
  std::string s;
  need(text_arg(v, s));
  return s;
}

Value unit() {
  return Value();
}
Value integer(size_t n) {
  return Value::integer(static_cast<int64_t>(n));
}

// Char position -> byte offset, clamped to the end.
size_t byte_at(std::string_view s, size_t chars) {
  // utf8_offset answers npos for a position past the end. Clamping turns that into s.size(), so
  // callers can pass the result to substr, which throws for a start beyond the size.
  size_t off = utf8_offset(s, chars);
  return off == std::string_view::npos ? s.size() : off;
}

// ---- general ----

Value f_print(Interp& in, Value* a, size_t n) {
  need(n <= 1);
  // Without a sink the output is dropped and the value is not even formatted.
  if (in.sink() != nullptr) in.sink()->print(n == 0 ? std::string() : to_display(a[0]));
  return unit();
}

Value f_debug(Interp& in, Value* a, size_t n) {
  need(n <= 1);
  // Unlike print, passes the position of the call, which lets the sink attach a line to the entry.
  // With no argument it shows "()", the way a unit value is written.
  if (in.sink() != nullptr) in.sink()->debug(n == 0 ? std::string("()") : to_debug(a[0]), in.call_pos());
  return unit();
}

Value f_type_of(Interp&, Value* a, size_t n) {
  need(n == 1);
  return Value::string(std::string(type_name(a[0])));
}

Value f_to_string(Interp&, Value* a, size_t n) {
  need(n == 1);
  return Value::string(to_display(a[0]));
}

Value f_to_debug(Interp&, Value* a, size_t n) {
  need(n == 1);
  return Value::string(to_debug(a[0]));
}

Value f_is_def_var(Interp&, Value* a, size_t n) {
  need(n == 1 && is_str(a[0]));
  return Value::boolean(false);
}

Value f_parse_int(Interp& in, Value* a, size_t n) {
  need((n == 1 || n == 2) && is_str(a[0]) && (n == 1 || is_int(a[1])));
  int64_t radix = n == 2 ? a[1].as_int() : 10;
  // std::from_chars requires a base from 2 to 36, so the radix is checked before it gets there,
  // and the code below relies on fail not returning.
  if (radix < 2 || radix > 36) in.fail(fmt::format("Invalid radix: '{}'", radix));
  std::string_view s = a[0].as_string();
  // std::from_chars skips no white space, so both ends are trimmed by hand.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  std::string_view digits = s;
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, static_cast<int>(radix));
  // Stopping early counts as an error too: "12x" parses as 12 but leaves p at the "x", so it is
  // refused instead of being cut to 12. The message quotes the argument as it was given,
  // untrimmed.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    std::string_view why = digits.empty()                         ? "cannot parse integer from empty string"
                           : ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                                  : "invalid digit found in string";
    in.fail(fmt::format("Error parsing integer number '{}': {}", a[0].as_string(), why));
  }
  return Value::integer(v);
}

Value f_parse_float(Interp& in, Value* a, size_t n) {
  need(n == 1 && is_str(a[0]));
  std::string s(a[0].as_string());
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // For a string of nothing but white space both searches give npos, which must not reach substr;
  // the empty result is refused below.
  std::string t = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too large for a double, such as "1e999", sets ec and is refused as well, so it does
  // not turn into infinity.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
    in.fail(fmt::format("Error parsing floating-point number '{}': invalid float literal", s));
  return Value::floating(v);
}

Value f_to_int(Interp& in, Value* a, size_t n) {
  need(n == 1);
  switch (a[0].type()) {
    case Type::Int:
      return a[0];
    case Type::Float: {
      // Drops the fraction towards zero, so -2.9 becomes -2.
      double d = std::trunc(a[0].as_float());
      // Casting a double outside the int64 range is undefined behaviour. The upper bound is
      // exclusive because 2^63 itself does not fit, while -2^63 does. Writing the test as a
      // negated "in range" also catches NaN, for which every comparison is false.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        in.fail(fmt::format("Integer overflow: to_int({})", format_float(a[0].as_float())));
      return Value::integer(static_cast<int64_t>(d));
    }
    case Type::Char:
      return Value::integer(static_cast<int64_t>(a[0].as_char()));
    case Type::Bool:
      return Value::integer(a[0].as_bool() ? 1 : 0);
    default:
      throw NoMatch{};
  }
}

Value f_to_float(Interp&, Value* a, size_t n) {
  need(n == 1 && (a[0].is(Type::Int) || a[0].is(Type::Float)));
  return a[0].is(Type::Int) ? Value::floating(static_cast<double>(a[0].as_int())) : a[0];
}

Value f_to_char(Interp& in, Value* a, size_t n) {
  need(n == 1 && (is_int(a[0]) || a[0].is(Type::Char)));
  if (a[0].is(Type::Char)) return a[0];
  // Admits Unicode scalar values: 0 to 0x10FFFF without the surrogates 0xD800 to 0xDFFF, which
  // have no valid UTF-8 form.
  int64_t c = a[0].as_int();
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    in.fail(fmt::format("Invalid character code: {}", c));
  return Value::character(static_cast<char32_t>(c));
}

// Taken from the steady clock, so a change of the system time cannot make elapsed run backwards.
// The count has no relation to the calendar and means something only as a difference within this
// process.
int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Value f_timestamp(Interp&, Value*, size_t n) {
  need(n == 0);
  return Value::timestamp({now_nanos()});
}

Value f_elapsed(Interp&, Value* a, size_t n) {
  need(n == 1 && a[0].is(Type::Timestamp));
  // Nanoseconds to seconds as a float: 1,500,000,000 gives 1.5.
  return Value::floating(static_cast<double>(now_nanos() - a[0].as_timestamp().nanos) / 1e9);
}

Value f_range(Interp&, Value* a, size_t n) {
  need(n == 2 && is_int(a[0]) && is_int(a[1]));
  // The last field marks the end as excluded, so range(1, 4) covers 1, 2 and 3.
  return Value::range({a[0].as_int(), a[1].as_int(), false});
}

Value f_abs(Interp& in, Value* a, size_t n) {
  need(n == 1);
  if (is_int(a[0])) {
    // INT64_MIN has no positive counterpart in 64 bits, and std::abs on it would be undefined
    // behaviour.
    if (a[0].as_int() == INT64_MIN) in.fail(fmt::format("Negation overflow: -({})", a[0].as_int()));
    return Value::integer(std::abs(a[0].as_int()));
  }
  need(a[0].is(Type::Float));
  return Value::floating(std::fabs(a[0].as_float()));
}

double num(const Value& v) {
  if (v.is(Type::Int)) return static_cast<double>(v.as_int());
  need(v.is(Type::Float));
  return v.as_float();
}

Value min_max(Value* a, size_t n, bool want_max) {
  need(n == 2);
  // Two integers are compared as integers and stay one. As soon as one side is a float both are
  // converted, so the smaller of 1 and 2.5 is the float 1.0.
  if (is_int(a[0]) && is_int(a[1]))
    return Value::integer(want_max ? std::max(a[0].as_int(), a[1].as_int())
                                   : std::min(a[0].as_int(), a[1].as_int()));
  double x = num(a[0]), y = num(a[1]);
  return Value::floating(want_max ? std::max(x, y) : std::min(x, y));
}
Value f_min(Interp&, Value* a, size_t n) {
  return min_max(a, n, false);
}
Value f_max(Interp&, Value* a, size_t n) {
  return min_max(a, n, true);
}

template <double (*F)(double)>
Value float_fn(Interp&, Value* a, size_t n) {
  need(n == 1);
  // The result is a float even for an integer argument, so rounding down 3 gives 3.0.
  return Value::floating(F(num(a[0])));
}
double d_floor(double d) {
  return std::floor(d);
}
double d_ceil(double d) {
  return std::ceil(d);
}
double d_round(double d) {
  // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  return std::round(d);
}
double d_sqrt(double d) {
  return std::sqrt(d);
}

// ---- function pointers ----

Value f_Fn(Interp& in, Value* a, size_t n) {
  need(n == 1 && is_str(a[0]));
  const std::string& name = a[0].as_string();
  // Checks the spelling alone: a letter or underscore, then letters, digits and underscores.
  // Whether such a function exists is not looked up here. The casts to unsigned char are needed
  // because the ctype functions are undefined for negative char values.
  bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) in.fail(fmt::format("Function name is not valid: '{}'", name));
  FnPtr fp;
  fp.name = name;
  // Ties the pointer to the program that is running now, so the name travels together with the
  // program it was written in.
  fp.program = in.program();
  return Value::function(std::move(fp));
}

Value f_call(Interp& in, Value* a, size_t n) {
  need(n >= 1 && a[0].is(Type::FnPtr));
  // a[0] is the function pointer itself; only the n - 1 values after it are handed on.
  return in.call_fn_ptr(a[0], a + 1, n - 1);
}

Value f_curry(Interp&, Value* a, size_t n) {
  need(n >= 2 && a[0].is(Type::FnPtr));
  const FnPtr& src = a[0].as_fn();
  // Builds a new pointer and leaves the source as it was. Arguments bound earlier stay in front,
  // so currying f with 1 and the result with 2 binds 1, then 2.
  FnPtr fp;
  fp.name = src.name;
  fp.program = src.program;
  fp.fn = src.fn;
  fp.curry = src.curry;
  for (size_t i = 1; i < n; ++i) fp.curry.push_back(a[i]);
  return Value::function(std::move(fp));
}

// ---- strings, arrays and maps ----

Value f_len(Interp&, Value* a, size_t n) {
  need(n == 1);
  switch (a[0].type()) {
    case Type::String:
      // Strings are counted in characters, not bytes, to match the positions that index_of,
      // sub_string and split work with.
      return integer(utf8_length(a[0].as_string()));
    case Type::Array:
      return integer(a[0].as_array().size());
    case Type::Map:
      return integer(a[0].as_map().size());
    default:
      throw NoMatch{};
  }
}

Value f_is_empty(Interp&, Value* a, size_t n) {
  need(n == 1);
  switch (a[0].type()) {
    case Type::String:
      return Value::boolean(a[0].as_string().empty());
    case Type::Array:
      return Value::boolean(a[0].as_array().empty());
    case Type::Map:
      return Value::boolean(a[0].as_map().empty());
    default:
      throw NoMatch{};
  }
}

Value f_contains(Interp&, Value* a, size_t n) {
  need(n == 2);
  switch (a[0].type()) {
    case Type::String:
      // The meaning depends on the first argument: a substring for strings, an equal element for
      // arrays, and a key, not a value, for maps.
      return Value::boolean(a[0].as_string().find(text_of(a[1])) != std::string::npos);
    case Type::Array:
      for (const auto& v : a[0].as_array())
        if (values_equal(v, a[1])) return Value::boolean(true);
      return Value::boolean(false);
    case Type::Map:
      return Value::boolean(a[0].as_map().contains(text_of(a[1])));
    default:
      throw NoMatch{};
  }
}

Value f_starts_with(Interp&, Value* a, size_t n) {
  need(n == 2 && is_str(a[0]));
  return Value::boolean(a[0].as_string().starts_with(text_of(a[1])));
}

Value f_ends_with(Interp&, Value* a, size_t n) {
  need(n == 2 && is_str(a[0]));
  return Value::boolean(a[0].as_string().ends_with(text_of(a[1])));
}

Value f_index_of(Interp& in, Value* a, size_t n) {
  need(n == 2 || n == 3);
  if (a[0].is(Type::Array)) {
    const Array& items = a[0].as_array();
    int64_t start = 0;
    if (n == 3) {
      need(is_int(a[2]));
      // A negative start counts from the end: -2 on five items starts at index 3, and -9 is
      // clamped to 0. A start past the end skips the loop and gives -1.
      start = a[2].as_int() < 0 ? std::max<int64_t>(0, a[2].as_int() + static_cast<int64_t>(items.size()))
                                : a[2].as_int();
    }
    for (size_t i = static_cast<size_t>(start); i < items.size(); ++i) {
      // A function pointer as the needle is used as a test, called with the item alone. An answer
      // that is not a bool counts as no match here, whereas filter, some and all fail on it.
      if (a[1].is(Type::FnPtr)) {
        Value item = items[i];
        Value r = in.call_fn_ptr(a[1], &item, 1);
        if (r.is(Type::Bool) && r.as_bool()) return integer(i);
      } else if (values_equal(items[i], a[1])) {
        return integer(i);
      }
    }
    return Value::integer(-1);
  }
  need(is_str(a[0]));
  std::string needle = text_of(a[1]);
  const std::string& s = a[0].as_string();
  size_t from = 0;
  if (n == 3) {
    need(is_int(a[2]));
    int64_t st = a[2].as_int();
    int64_t len = static_cast<int64_t>(utf8_length(s));
    if (st < 0) st = std::max<int64_t>(0, st + len);
    // A start at or past the end finds nothing, not even an empty needle.
    if (st >= len) return Value::integer(-1);
    from = byte_at(s, static_cast<size_t>(st));
  }
  size_t at = s.find(needle, from);
  if (at == std::string::npos) return Value::integer(-1);
  // The search runs on bytes, while scripts count characters, so the hit is converted back. In
  // "héllo" the first "l" is at byte 3; the prefix "hé" has two characters, so the answer is 2.
  return integer(utf8_length(std::string_view(s).substr(0, at)));
}

Value f_sub_string(Interp&, Value* a, size_t n) {
  need((n == 2 || n == 3) && is_str(a[0]));
  const std::string& s = a[0].as_string();
  int64_t len = static_cast<int64_t>(utf8_length(s));
  int64_t start = 0, count = 0;
  if (n == 2 && a[1].is(Type::Range)) {
    Range r = a[1].as_range();
    start = r.start;
    count = (r.inclusive ? r.end + 1 : r.end) - r.start;
  } else {
    need(is_int(a[1]) && (n == 2 || is_int(a[2])));
    start = a[1].as_int();
    // Without a count everything up to the end is wanted. The full length may overshoot, and the
    // min below cuts it to what is left after start.
    count = n == 3 ? a[2].as_int() : len;
  }
  if (start < 0) start = std::max<int64_t>(0, start + len);
  // Nothing to take is an empty string, not an error, and it keeps negative or oversized values
  // away from the size_t casts below.
  if (start >= len || count <= 0) return Value::string("");
  count = std::min(count, len - start);
  // Start and end are character positions and are turned into byte offsets separately, so a
  // multi-byte character is not split.
  size_t b = byte_at(s, static_cast<size_t>(start));
  size_t e = byte_at(s, static_cast<size_t>(start + count));
  return Value::string(s.substr(b, e - b));
}

Value f_split(Interp& in, Value* a, size_t n) {
  need((n == 1 || n == 2) && is_str(a[0]));
  const std::string& s = a[0].as_string();
  Array out;
  if (n == 1) {
    // Without a separator, runs of white space separate the words and leave no empty pieces: "  a
    // b " gives "a" and "b".
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      if (j > i) out.push_back(Value::string(s.substr(i, j - i)));
      i = j;
      in.check_array(out.size());
    }
    return Value::array(std::move(out));
  }
  // An integer cuts the string in two at that character position, so the result has two parts even
  // when one is empty. For "hello", 2 gives "he" and "llo", and -1 gives "hell" and "o".
  if (is_int(a[1])) {
    int64_t len = static_cast<int64_t>(utf8_length(s));
    int64_t at = a[1].as_int() < 0 ? std::max<int64_t>(0, a[1].as_int() + len) : std::min(a[1].as_int(), len);
    size_t b = byte_at(s, static_cast<size_t>(at));
    out.push_back(Value::string(s.substr(0, b)));
    out.push_back(Value::string(s.substr(b)));
    return Value::array(std::move(out));
  }
  std::string sep = text_of(a[1]);
  // Needs its own branch: find with an empty separator matches at `from` without moving on, so the
  // general loop would not end. Here the string falls apart into its characters.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t len = 1;
      utf8_decode(s, i, &len);
      out.push_back(Value::string(s.substr(i, len)));
      i += len;
      in.check_array(out.size());
    }
    return Value::array(std::move(out));
  }
  size_t from = 0;
  // Pieces between neighbouring separators are kept, so "a,,b" gives "a", "" and "b". A string
  // without the separator comes back as the single piece. The size is checked as the array grows,
  // which stops a long input early.
  for (;;) {
    size_t at = s.find(sep, from);
    out.push_back(Value::string(s.substr(from, at == std::string::npos ? std::string::npos : at - from)));
    in.check_array(out.size());
    if (at == std::string::npos) break;
    from = at + sep.size();
  }
  return Value::array(std::move(out));
}

Value f_trim(Interp&, Value* a, size_t n) {
  need(n == 1 && is_str(a[0]));
  const std::string& s = a[0].as_string();
  size_t b = s.find_first_not_of(" \t\r\n\f\v"), e = s.find_last_not_of(" \t\r\n\f\v");
  // Nothing to trim, so the string is left untouched. An empty string does not match this test,
  // since b is npos, and is set to empty again below.
  if (b == 0 && e == s.size() - 1) return unit();
  // Changes the argument in place and returns unit. In an assignment the right side is evaluated
  // first, so `s` is read before string_mut is called.
  a[0].string_mut() = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  return unit();
}

std::string change_case(const std::string& s, bool upper) {
  std::string out = s;
  // Works byte by byte and does not change the length. In the default "C" locale this changes
  // ASCII letters only, and the bytes of multi-byte characters pass through as they are.
  for (char& c : out)
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Value f_to_upper(Interp&, Value* a, size_t n) {
  need(n == 1);
  if (a[0].is(Type::Char)) {
    char32_t c = a[0].as_char();
    // std::toupper is defined only for unsigned char values and EOF, so characters from 128 up are
    // returned unchanged.
    return Value::character(c < 128 ? static_cast<char32_t>(std::toupper(static_cast<int>(c))) : c);
  }
  need(is_str(a[0]));
  return Value::string(change_case(a[0].as_string(), true));
}

Value f_to_lower(Interp&, Value* a, size_t n) {
  need(n == 1);
  if (a[0].is(Type::Char)) {
    char32_t c = a[0].as_char();
    return Value::character(c < 128 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c);
  }
  need(is_str(a[0]));
  return Value::string(change_case(a[0].as_string(), false));
}

Value f_make_upper(Interp&, Value* a, size_t n) {
  need(n == 1 && is_str(a[0]));
  // Writes the result back into the argument and returns unit, whereas to_upper leaves its
  // argument alone and returns a new string.
  a[0].string_mut() = change_case(a[0].as_string(), true);
  return unit();
}

Value f_make_lower(Interp&, Value* a, size_t n) {
  need(n == 1 && is_str(a[0]));
  a[0].string_mut() = change_case(a[0].as_string(), false);
  return unit();
}

Value f_replace(Interp& in, Value* a, size_t n) {
  need(n == 3 && is_str(a[0]));
  std::string find = text_of(a[1]);
  std::string with = text_of(a[2]);
  // An empty search text would match at every step without moving on, so it changes nothing.
  if (find.empty()) return unit();
  const std::string& src = a[0].as_string();
  if (src.find(find) == std::string::npos) return unit();
  // The result is built apart because `src` refers to the argument's own string, which must stay
  // unchanged until the last piece is copied. The search goes on behind each match in the source,
  // so inserted text is not searched again: replacing "a" by "aa" ends.
  std::string out;
  size_t from = 0;
  for (;;) {
    size_t at = src.find(find, from);
    if (at == std::string::npos) break;
    out.append(src, from, at - from);
    out += with;
    // Checked after every replacement, so growth stops near the limit and not after the whole
    // result has been built.
    in.check_string(out.size());
    from = at + find.size();
  }
  out.append(src, from, std::string::npos);
  in.check_string(out.size());
  a[0].string_mut() = std::move(out);
  return unit();
}

Value f_remove(Interp&, Value* a, size_t n) {
  need(n == 2);
  if (a[0].is(Type::Array)) {
    need(is_int(a[1]));
    const Array& items = a[0].as_array();
    int64_t ix = a[1].as_int();
    int64_t len = static_cast<int64_t>(items.size());
    // Negative positions count from the end, so -1 on three items is index 2. Unlike insert, a
    // position out of range is not clamped: nothing is removed and unit is returned.
    int64_t at = ix < 0 ? ix + len : ix;
    if (at < 0 || at >= len) return unit();
    Array& m = a[0].array_mut();
    Value out = std::move(m[static_cast<size_t>(at)]);
    m.erase(m.begin() + at);
    return out;
  }
  if (a[0].is(Type::Map)) {
    std::string key = text_of(a[1]);
    const Map& items = a[0].as_map();
    if (!items.contains(key)) return unit();
    Map& m = a[0].map_mut();
    // Looked up again in the map that map_mut returned, because the iterator has to belong to the
    // map it is erased from.
    auto it = m.find(key);
    Value out = std::move(it->second);
    m.erase(it);
    return out;
  }
  need(is_str(a[0]));
  std::string needle = text_of(a[1]);
  if (needle.empty() || a[0].as_string().find(needle) == std::string::npos) return unit();
  std::string& s = a[0].string_mut();
  // Goes on from where the match was cut out and does not look back. Removing "ab" from "aabb"
  // therefore leaves "ab", the pair that closed up across the gap.
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at))
    s.erase(at, needle.size());
  return unit();
}

Value f_pad(Interp& in, Value* a, size_t n) {
  need(n == 3 && is_int(a[1]));
  int64_t target = a[1].as_int();
  if (a[0].is(Type::Array)) {
    // Padding only lengthens: a target at or below the current size, negative ones included, does
    // nothing. It also keeps the cast and the subtraction below from going under zero.
    if (target <= static_cast<int64_t>(a[0].as_array().size())) return unit();
    in.check_array(static_cast<size_t>(target));
    // Pays for the added slots alone, and before resize allocates them.
    charge_data((static_cast<size_t>(target) - a[0].as_array().size()) * sizeof(Value));
    Array& arr = a[0].array_mut();
    arr.resize(static_cast<size_t>(target), a[2]);
    return unit();
  }
  need(is_str(a[0]));
  std::string fill = text_of(a[2]);
  int64_t len = static_cast<int64_t>(utf8_length(a[0].as_string()));
  // An empty fill could not reach the target and would make fill_chars zero, the divisor below.
  if (target <= len || fill.empty()) return unit();
  std::string& s = a[0].string_mut();
  size_t before = s.size();
  size_t fill_chars = utf8_length(fill);
  // Whole copies of the fill, then the characters of a last partial one. The result has at least
  // `target` bytes, so that bound is checked before any size is computed.
  in.check_string(static_cast<size_t>(target));
  // The target counts characters, and the fill may have several. Padding "ab" to 7 with "xyz"
  // needs 5 more: one whole copy and the first two characters of another, giving "abxyzxy".
  size_t whole = static_cast<size_t>(target - len) / fill_chars;
  size_t rest = static_cast<size_t>(target - len) % fill_chars;
  in.check_string(s.size() + whole * fill.size() + byte_at(fill, rest));
  s.reserve(s.size() + whole * fill.size() + byte_at(fill, rest));
  if (fill.size() == 1)
    s.append(whole, fill[0]);
  else
    for (size_t i = 0; i < whole; ++i) s += fill;
  s.append(fill, 0, byte_at(fill, rest));
  charge_data(s.size() - before);
  return unit();
}

Value f_truncate(Interp&, Value* a, size_t n) {
  need(n == 2 && is_int(a[1]));
  // A negative length means zero and empties the value.
  int64_t keep = std::max<int64_t>(0, a[1].as_int());
  if (a[0].is(Type::Array)) {
    if (keep < static_cast<int64_t>(a[0].as_array().size()))
      a[0].array_mut().resize(static_cast<size_t>(keep));
    return unit();
  }
  need(is_str(a[0]));
  // Cuts at the byte offset of the character position. For a string that is already shorter the
  // offset is npos and nothing happens.
  size_t off = utf8_offset(a[0].as_string(), static_cast<size_t>(keep));
  if (off != std::string_view::npos) a[0].string_mut().resize(off);
  return unit();
}

Value f_chars(Interp& in, Value* a, size_t n) {
  need(n == 1 && is_str(a[0]));
  const std::string& s = a[0].as_string();
  Array out;
  for (size_t i = 0; i < s.size();) {
    // Starts at 1 and is then set by utf8_decode to the bytes the character takes, which is how
    // far the loop moves on.
    size_t len = 1;
    out.push_back(Value::character(utf8_decode(s, i, &len)));
    i += len;
  }
  in.check_array(out.size());
  return Value::array(std::move(out));
}

Value f_push(Interp& in, Value* a, size_t n) {
  need(n == 2 && a[0].is(Type::Array));
  // The limit and the data budget are both checked before the array grows, so a refused push
  // leaves it unchanged.
  in.check_array(a[0].as_array().size() + 1);
  charge_data(sizeof(Value));
  a[0].array_mut().push_back(std::move(a[1]));
  return unit();
}

Value f_append(Interp& in, Value* a, size_t n) {
  need(n == 2 && a[0].is(Type::Array));
  // An array argument is joined element by element; anything else is added as one item. To add an
  // array as a single nested item, a script uses push.
  if (a[1].is(Type::Array)) {
    in.check_array(a[0].as_array().size() + a[1].as_array().size());
    charge_data(a[1].as_array().size() * sizeof(Value));
    Array& arr = a[0].array_mut();
    arr.insert(arr.end(), a[1].as_array().begin(), a[1].as_array().end());
  } else {
    in.check_array(a[0].as_array().size() + 1);
    charge_data(sizeof(Value));
    a[0].array_mut().push_back(std::move(a[1]));
  }
  return unit();
}

Value f_pop(Interp&, Value* a, size_t n) {
  need(n == 1 && a[0].is(Type::Array));
  // Taking from an empty array gives unit, not an error. back and pop_back on an empty vector
  // would be undefined behaviour.
  if (a[0].as_array().empty()) return unit();
  Array& arr = a[0].array_mut();
  Value out = std::move(arr.back());
  arr.pop_back();
  return out;
}

Value f_shift(Interp&, Value* a, size_t n) {
  need(n == 1 && a[0].is(Type::Array));
  if (a[0].as_array().empty()) return unit();
  Array& arr = a[0].array_mut();
  Value out = std::move(arr.front());
  arr.erase(arr.begin());
  return out;
}

Value f_insert(Interp& in, Value* a, size_t n) {
  need(n == 3 && a[0].is(Type::Array) && is_int(a[1]));
  in.check_array(a[0].as_array().size() + 1);
  charge_data(sizeof(Value));
  Array& arr = a[0].array_mut();
  int64_t len = static_cast<int64_t>(arr.size());
  // Positions out of range are clamped to the nearest end. On three items, -1 inserts before the
  // last one (index 2), 99 appends and -99 inserts at the front.
  int64_t at = a[1].as_int() < 0 ? std::max<int64_t>(0, a[1].as_int() + len) : std::min(a[1].as_int(), len);
  arr.insert(arr.begin() + at, std::move(a[2]));
  return unit();
}

Value f_clear(Interp&, Value* a, size_t n) {
  need(n == 1);
  if (a[0].is(Type::Array))
    a[0].array_mut().clear();
  else if (a[0].is(Type::Map))
    a[0].map_mut().clear();
  else if (is_str(a[0]))
    a[0].string_mut().clear();
  else
    throw NoMatch{};
  return unit();
}

Value f_reverse(Interp&, Value* a, size_t n) {
  need(n == 1 && a[0].is(Type::Array));
  Array& arr = a[0].array_mut();
  std::reverse(arr.begin(), arr.end());
  return unit();
}

// Calls `fn` with the item, adding its index when the function takes two parameters.
Value call_item(Interp& in, const Value& fn, const Value& item, size_t index) {
  // Both values are prepared, but the index is passed on only for a function with exactly two
  // parameters. A function of any other arity gets the item alone.
  Value args[2] = {item, integer(index)};
  return in.call_fn_ptr(fn, args, in.fn_ptr_arity(fn) == 2 ? 2 : 1);
}

// Callback answers are not converted: 0, "" or unit in place of a bool fails the call, so a
// forgotten return value does not pass for false.
bool truthy(Interp& in, const Value& v) {
  if (!v.is(Type::Bool)) in.fail(fmt::format("Data type incorrect: {} (expecting bool)", type_name(v)));
  return v.as_bool();
}

Value f_filter(Interp& in, Value* a, size_t n) {
  need(n == 2 && a[0].is(Type::Array) && a[1].is(Type::FnPtr));
  // Holds the array in a Value of its own, so `items` refers to something this function owns while
  // the callback runs, not to the argument slot. map, reduce, some and all do the same.
  Value src = a[0];
  Array out;
  const Array& items = src.as_array();
  for (size_t i = 0; i < items.size(); ++i)
    if (truthy(in, call_item(in, a[1], items[i], i))) out.push_back(items[i]);
  return Value::array(std::move(out));
}

Value f_map(Interp& in, Value* a, size_t n) {
  need(n == 2 && a[0].is(Type::Array) && a[1].is(Type::FnPtr));
  Value src = a[0];
  Array out;
  const Array& items = src.as_array();
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) out.push_back(call_item(in, a[1], items[i], i));
  return Value::array(std::move(out));
}

Value f_reduce(Interp& in, Value* a, size_t n) {
  need((n == 2 || n == 3) && a[0].is(Type::Array) && a[1].is(Type::FnPtr));
  Value src = a[0];
  // Without a starting value the accumulator begins as unit, not as the first item, so the
  // callback sees unit on its first call and runs for every item.
  Value acc = n == 3 ? a[2] : Value();
  const Array& items = src.as_array();
  bool with_index = in.fn_ptr_arity(a[1]) == 3;
  for (size_t i = 0; i < items.size(); ++i) {
    // The callback's answer becomes the next accumulator. Adding up [1, 2, 3] from 0 passes
    // through 1 and 3 to 6. An empty array returns the starting value.
    Value args[3] = {acc, items[i], integer(i)};
    acc = in.call_fn_ptr(a[1], args, with_index ? 3 : 2);
  }
  return acc;
}

Value f_some(Interp& in, Value* a, size_t n) {
  need(n == 2 && a[0].is(Type::Array) && a[1].is(Type::FnPtr));
  Value src = a[0];
  const Array& items = src.as_array();
  // Stops at the first true, so later items are not visited. An empty array gives false.
  for (size_t i = 0; i < items.size(); ++i)
    if (truthy(in, call_item(in, a[1], items[i], i))) return Value::boolean(true);
  return Value::boolean(false);
}

Value f_all(Interp& in, Value* a, size_t n) {
  need(n == 2 && a[0].is(Type::Array) && a[1].is(Type::FnPtr));
  Value src = a[0];
  const Array& items = src.as_array();
  // Stops at the first false; an empty array gives true.
  for (size_t i = 0; i < items.size(); ++i)
    if (!truthy(in, call_item(in, a[1], items[i], i))) return Value::boolean(false);
  return Value::boolean(true);
}

// Merge sort: never reads out of bounds, whatever the comparison answers.
template <typename Less>
void merge_sort(Array& items, Less less) {
  if (items.size() < 2) return;
  Array tmp(items.size());
  // Merges sorted runs of 1, 2, 4 and so on from `items` into `tmp`, then swaps the two. [3, 1, 2]
  // becomes [1, 3, 2] after width 1 and [1, 2, 3] after width 2.
  for (size_t width = 1; width < items.size(); width *= 2) {
    for (size_t lo = 0; lo < items.size(); lo += 2 * width) {
      // Both bounds are clamped, so a last run without a partner has mid equal to hi and is simply
      // copied across.
      size_t mid = std::min(lo + width, items.size()), hi = std::min(lo + 2 * width, items.size());
      // The right item goes first only when it is strictly less. Equal items therefore keep their
      // order, which makes the sort stable.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = less(items[j], items[i]) ? items[j++] : items[i++];
      while (i < mid) tmp[k++] = items[i++];
      while (j < hi) tmp[k++] = items[j++];
    }
    items.swap(tmp);
  }
}

Value f_sort(Interp& in, Value* a, size_t n) {
  need((n == 1 || n == 2) && a[0].is(Type::Array));
  // Sorts a copy and assigns it to a[0] at the end, so a comparison that throws halfway leaves the
  // script's array as it was.
  Array items = a[0].as_array();
  if (n == 2) {
    need(a[1].is(Type::FnPtr));
    merge_sort(items, [&](const Value& x, const Value& y) {
      Value args[2] = {x, y};
      Value r = in.call_fn_ptr(a[1], args, 2);
      if (!r.is(Type::Int)) in.fail(fmt::format("Data type incorrect: {} (expecting i64)", type_name(r)));
      // A negative answer puts the first argument ahead of the second. Zero and positive answers
      // both mean "not less", so the sign of a positive result makes no difference between tied
      // and greater.
      return r.as_int() < 0;
    });
  } else {
    // Checks all items before sorting, so the comparison below can choose by the type of one side.
    // Integers and floats may be mixed; otherwise all items must have the type of the first one,
    // and be strings, characters or bools. For an empty array the loop, and with it items[0], is
    // not reached.
    for (const auto& v : items) {
      Type t = v.type();
      bool numeric = t == Type::Int || t == Type::Float;
      bool first_numeric = items[0].is(Type::Int) || items[0].is(Type::Float);
      if (!(numeric && first_numeric) && t != items[0].type())
        in.fail(
            fmt::format("Cannot sort an array holding both {} and {}", type_name(items[0]), type_name(v)));
      if (!numeric && t != Type::String && t != Type::Char && t != Type::Bool)
        in.fail(fmt::format("Cannot sort an array of {}", type_name(v)));
    }
    merge_sort(items, [](const Value& x, const Value& y) {
      switch (x.type()) {
        case Type::String:
          return x.as_string() < y.as_string();
        case Type::Char:
          return x.as_char() < y.as_char();
        case Type::Bool:
          // Puts false before true.
          return !x.as_bool() && y.as_bool();
        default:
          return num(x) < num(y);
      }
    });
  }
  a[0] = Value::array(std::move(items));
  return unit();
}

Value f_keys(Interp&, Value* a, size_t n) {
  need(n == 1 && a[0].is(Type::Map));
  Array out;
  for (const auto& [k, v] : a[0].as_map()) out.push_back(Value::string(k));
  return Value::array(std::move(out));
}

Value f_values(Interp&, Value* a, size_t n) {
  need(n == 1 && a[0].is(Type::Map));
  Array out;
  for (const auto& [k, v] : a[0].as_map()) out.push_back(v);
  return Value::array(std::move(out));
}

Value f_mixin(Interp& in, Value* a, size_t n) {
  need(n == 2 && a[0].is(Type::Map) && a[1].is(Type::Map));
  Map& m = a[0].map_mut();
  // Every entry of the second map is charged, even one whose key exists already. Merging {a: 2, b:
  // 3} into {a: 1} charges two entries and ends with two, where `a` is 2.
  charge_data(a[1].as_map().size() * kMapEntryBytes);
  for (const auto& [k, v] : a[1].as_map()) m.insert_or_assign(k, v);
  // Checked after the merge, because how many keys overlap is not known before.
  in.check_map(m.size());
  return unit();
}

// ---- JSON ----

constexpr int kMaxJsonDepth = 128;

Value from_json(Interp& in, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      // The limits apply to every nested object and array, not just the outermost, and are checked
      // before its children are converted. The recursion relies on f_parse_json having bounded the
      // depth.
      in.check_map(j.size());
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), from_json(in, it.value()));
      return Value::map(std::move(m));
    }
    case nlohmann::json::value_t::array: {
      in.check_array(j.size());
      Array a;
      a.reserve(j.size());
      for (const auto& x : j) a.push_back(from_json(in, x));
      return Value::array(std::move(a));
    }
    case nlohmann::json::value_t::string:
      return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::integer(j.get<int64_t>());
    // The JSON library stores non-negative integers as unsigned. Up to INT64_MAX they become
    // script integers; 9223372036854775808, one more, becomes a float and may lose digits.
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::integer(static_cast<int64_t>(u));
      return Value::floating(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value::floating(j.get<double>());
    default:
      // JSON null becomes unit.
      return unit();
  }
}

Value f_parse_json(Interp& in, Value* a, size_t n) {
  need(n == 1 && is_str(a[0]));
  const std::string& text = a[0].as_string();
  // The tree is built and walked recursively: refuse nesting deeper than any real document has.
  int depth = 0;
  // Brackets inside strings must not count, so the scan follows quotes and skips the character
  // after a backslash, which keeps \" from ending the string. It does not validate anything else:
  // unbalanced text may take the depth below zero and is left for the parser to refuse.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        in.fail(fmt::format("Invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // The library puts a tag in square brackets in front of its messages. The text after it is
    // what the script author gets to see.
    auto cut = what.find("] ");
    in.fail("Invalid JSON: " + (cut == std::string::npos ? what : what.substr(cut + 2)));
  }
  return from_json(in, j);
}

nlohmann::json to_json_value(const Value& value, int depth) {
  // read() gives the value behind a shared one, so the type tested below is that of the content.
  const Value& v = value.read();
  // Ends the recursion: anything nested deeper is written as null, whereas parse_json fails at its
  // limit.
  if (depth > kMaxJsonDepth) return nullptr;
  switch (v.type()) {
    case Type::Unit:
      return nullptr;
    case Type::Bool:
      return v.as_bool();
    case Type::Int:
      return v.as_int();
    case Type::Float:
      // JSON has no notation for NaN or infinity, so they become null.
      if (!std::isfinite(v.as_float())) return nullptr;
      return v.as_float();
    case Type::String:
      return v.as_string();
    case Type::Array: {
      auto arr = nlohmann::json::array();
      for (const auto& x : v.as_array()) arr.push_back(to_json_value(x, depth + 1));
      return arr;
    }
    case Type::Map: {
      auto obj = nlohmann::json::object();
      for (const auto& [k, x] : v.as_map()) obj[k] = to_json_value(x, depth + 1);
      return obj;
    }
    default:
      // Types without a JSON counterpart, such as characters, timestamps and function pointers,
      // are written as strings holding their display text.
      return to_display(v);
  }
}

Value f_to_json(Interp& in, Value* a, size_t n) {
  need(n == 1);
  // An indent of -1 gives compact output on one line. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default handler would throw.
  std::string out = to_json_value(a[0], 0).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  in.check_string(out.size());
  return Value::string(std::move(out));
}

// The third field tells whether a function calls back into script code. Those that reach
// call_fn_ptr carry kCallsBack, and sort, which also replaces its first argument, carries
// kCallsBackMutates. kPure does not mean free of side effects: push, trim and remove change their
// first argument and carry it too.
const Builtin kBuiltins[] = {
    {"print", f_print, kPure},
    {"debug", f_debug, kPure},
    {"type_of", f_type_of, kPure},
    {"to_string", f_to_string, kPure},
    {"to_debug", f_to_debug, kPure},
    {"is_def_var", f_is_def_var, kPure},
    {"parse_int", f_parse_int, kPure},
    {"parse_float", f_parse_float, kPure},
    {"to_int", f_to_int, kPure},
    {"to_float", f_to_float, kPure},
    {"to_char", f_to_char, kPure},
    {"timestamp", f_timestamp, kPure},
    {"elapsed", f_elapsed, kPure},
    {"range", f_range, kPure},
    {"abs", f_abs, kPure},
    {"min", f_min, kPure},
    {"max", f_max, kPure},
    {"floor", float_fn<d_floor>, kPure},
    {"ceiling", float_fn<d_ceil>, kPure},
    {"round", float_fn<d_round>, kPure},
    {"sqrt", float_fn<d_sqrt>, kPure},
    {"Fn", f_Fn, kPure},
    {"call", f_call, kCallsBack},
    {"curry", f_curry, kPure},
    {"len", f_len, kPure},
    {"is_empty", f_is_empty, kPure},
    {"contains", f_contains, kPure},
    {"starts_with", f_starts_with, kPure},
    {"ends_with", f_ends_with, kPure},
    {"index_of", f_index_of, kCallsBack},
    {"sub_string", f_sub_string, kPure},
    {"split", f_split, kPure},
    {"trim", f_trim, kPure},
    {"to_upper", f_to_upper, kPure},
    {"to_lower", f_to_lower, kPure},
    {"make_upper", f_make_upper, kPure},
    {"make_lower", f_make_lower, kPure},
    {"replace", f_replace, kPure},
    {"remove", f_remove, kPure},
    {"pad", f_pad, kPure},
    {"truncate", f_truncate, kPure},
    {"chars", f_chars, kPure},
    {"push", f_push, kPure},
    {"append", f_append, kPure},
    {"pop", f_pop, kPure},
    {"shift", f_shift, kPure},
    {"insert", f_insert, kPure},
    {"clear", f_clear, kPure},
    {"reverse", f_reverse, kPure},
    {"filter", f_filter, kCallsBack},
    {"map", f_map, kCallsBack},
    {"reduce", f_reduce, kCallsBack},
    {"some", f_some, kCallsBack},
    {"all", f_all, kCallsBack},
    {"sort", f_sort, kCallsBackMutates},
    {"keys", f_keys, kPure},
    {"values", f_values, kPure},
    {"mixin", f_mixin, kPure},
    {"parse_json", f_parse_json, kPure},
    {"to_json", f_to_json, kPure},
};

}  // namespace

const Builtin* find_builtin(std::string_view name) {
  // Built on the first call, which C++ makes thread-safe for a static local, and only read
  // afterwards. The returned pointers lead into kBuiltins, which has static storage, so they stay
  // valid while the program runs. emplace keeps the first entry if a name were listed twice.
  static const std::unordered_map<std::string_view, const Builtin*> index = [] {
    std::unordered_map<std::string_view, const Builtin*> m;
    for (const auto& b : kBuiltins) m.emplace(b.name, &b);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace corvane::script
