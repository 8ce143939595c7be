#pragma once
// fuzz-target: record_values
// One description per record drives every JSON form of it: the text writer (compact and pretty), the
// value-tree writer, the canonical digest form, the JSON Schema and the readers. A record lists its fields
// once, in key order:
//
//   struct AnsweringRule {
//     std::string id;
//     std::optional<std::string> external_key;
//     static constexpr std::string_view kName = "AnsweringRule";
//     template <class Self, class V>
//     static void json_fields(Self& self, V&& visit) {
//       visit(json_form::Field{"id"}, self.id);
//       visit(json_form::Field{"externalKey", json_form::Write::WhenPresent, json_form::Read::Optional},
//             self.external_key);
//     }
//   };
//
// Each form is a visitor over that list; there is no second key list anywhere. Writers visit a const
// record; readers visit a default-constructed one, so a member's initial value is its default when the key
// is missing, and Field says whether the key is required, when it is written and whether it is read last
// (deferred). A record embeds another's keys flat by calling that record's json_fields with the same
// visitor. kObjectOnly marks a record without the positional array form. Enumerations without data
// specialise EnumForm; tagged records hold a std::variant `value` of records that each carry a kTag.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_errors.h"
#include "base/timestamp.h"
#include "models/json_writer.h"

namespace corvane::models::json_form {

// When a field is written.
enum class Write : uint8_t {
  Always,          // every time; an absent optional is written as null
  WhenPresent,     // an absent optional is left out
  WhenNotEmpty,    // an empty list, map or text is left out
  WhenNotDefault,  // a value equal to the type's default is left out
  NullWhenAbsent,  // an absent optional is written as null
};

// What a reader does when the key is missing from an object.
enum class Read : uint8_t {
  Required,  // missing fails with "missing field"; a positional array must hold it
  Default,   // missing (or past the end of a positional array) keeps the record's default member value
  Optional,  // missing reads as absent; a positional array must still hold it (null allowed)
};

struct Field {
  std::string_view key;
  Write write = Write::Always;
  Read read = Read::Required;
  std::span<const std::string_view> doc = {};  // schema description, line by line
  // When the field is read: 0 with the record's own fields, then each group embedded flat beside them
  // in its turn, every stage read and checked (missing keys included) before the next one starts. So an
  // error in the record's own fields wins over one in a flattened part (a scenario's metadata, the
  // annotation and assignment parts of an MCP input).
  uint8_t stage = 0;
  // The value is a 64-bit quantity by nature (a sequence number, seconds, bytes, milliseconds), not
  // a count or a size: the tool schemas write it "uint64" where a count is "uint".
  bool exact_width = false;
};

// The field, marked as holding a 64-bit quantity by nature.
constexpr Field exact_width(Field f) {
  f.exact_width = true;
  return f;
}

using Lines = std::span<const std::string_view>;

// Forwards a flattened part's fields `stages` stages later than the record's own:
// json_fields(self.part, deferred(visit)).
template <class V>
auto deferred(V& visit, uint8_t stages = 1) {
  return [&visit, stages](Field f, auto& member) {
    f.stage = static_cast<uint8_t>(f.stage + stages);
    visit(f, member);
  };
}

// The last stage in which a field of R is read.
template <class R>
uint8_t last_stage() {
  static const uint8_t last = [] {
    uint8_t n = 0;
    const R probe{};
    R::json_fields(probe, [&](const Field& f, const auto&) { n = std::max(n, f.stage); });
    return n;
  }();
  return last;
}

// Specialise for each enumeration without data: kName, kSpellings (in declaration order, values 0..N-1);
// optionally kDoc and kValueDocs (one description per value, which turns the schema into a "oneOf").
template <class E>
struct EnumForm;

template <class T>
concept SpelledEnum = std::is_enum_v<T> && requires {
  EnumForm<T>::kSpellings;
};

template <class T>
concept HasFields = requires(const T& r) {
  T::json_fields(r, [](const Field&, const auto&) {});
};

template <class T>
concept Record = HasFields<T> && requires {
  T::kName;
};

// A tagged record: `value` is a std::variant of field lists that each carry kTag (the "type" spelling)
// and kVariantName (used in error texts). A record whose format names the tag otherwise sets kTagKey.
template <class T>
concept Tagged = requires(const T& t) {
  T::kName;
  t.value.index();
  typename std::variant_size<decltype(t.value)>::type;
};

// The key that holds a tagged record's variant spelling.
template <class T>
constexpr std::string_view tag_key() {
  if constexpr (requires { T::kTagKey; })
    return T::kTagKey;
  else
    return "type";
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
// Durations are written and read as their count, in the duration's own unit.
template <class T>
inline constexpr bool kIsDuration = false;
template <class Rep, class Period>
inline constexpr bool kIsDuration<std::chrono::duration<Rep, Period>> = true;
template <class T>
inline constexpr bool kIsPair = false;
template <class A, class B>
inline constexpr bool kIsPair<std::pair<A, B>> = true;
template <class T>
inline constexpr bool kIsStringMap = false;
template <class V, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, V, C, A>> = true;
template <class>
inline constexpr bool kUnsupported = false;

template <SpelledEnum E>
constexpr std::string_view spelling(E value) {
  return EnumForm<E>::kSpellings[static_cast<std::size_t>(value)];
}

template <SpelledEnum E>
constexpr std::optional<E> from_spelling(std::string_view text) {
  const auto& names = EnumForm<E>::kSpellings;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <class R>
std::size_t field_count() {
  static const std::size_t count = [] {
    std::size_t n = 0;
    const R probe{};
    R::json_fields(probe, [&](const Field&, const auto&) { ++n; });
    return n;
  }();
  return count;
}

// ---------------------------------------------------------------------------------------------------------
// Omission rules, shared by every writer.

// Calls fn(key, value) for each field the record writes, in order; `value` is the member, the held value of
// an optional, or nullptr for a field written as null.
template <HasFields R, class Fn>
void for_each_written(const R& record, Fn&& fn) {
  R::json_fields(record, [&](const Field& f, const auto& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (kIsOptional<T>) {
      if (v) {
        fn(f.key, *v);
      } else if (f.write == Write::Always || f.write == Write::NullWhenAbsent) {
        fn(f.key, nullptr);
      }
    } else {
      if constexpr (requires { v.empty(); }) {
        if (f.write == Write::WhenNotEmpty && v.empty()) return;
      }
      if constexpr (std::equality_comparable<T>) {
        if (f.write == Write::WhenNotDefault && v == T{}) return;
      }
      fn(f.key, v);
    }
  });
}

template <Tagged T, class Fn>
void visit_alternative(const T& tagged, Fn&& fn) {
  std::visit([&](const auto& alt) { fn(alt); }, tagged.value);
}

// ---------------------------------------------------------------------------------------------------------
// Text writer.

template <class T>
void write_value(JsonWriter& w, const T& v);

void write_any(JsonWriter& w, const nlohmann::json& v);

template <class R>
void write_members(JsonWriter& w, const R& record, bool& first) {
  for_each_written(record, [&](std::string_view key, const auto& v) {
    w.key(key, first);
    write_value(w, v);
  });
}

template <class T>
void write_value(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.null();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (SpelledEnum<T>) {
    w.string(spelling(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.signed_integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (kIsDuration<T>) {
    write_value(w, v.count());
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    write_any(w, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    // The text needs no escaping.
    w.raw("\"");
    v.append_rfc3339(w.buffer());
    w.raw("\"");
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (kIsVector<T>) {
    w.begin_array();
    bool first = true;
    for (const auto& e : v) {
      w.element(first);
      write_value(w, e);
    }
    w.end_array(first);
  } else if constexpr (kIsPair<T>) {
    w.begin_array();
    bool first = true;
    w.element(first);
    write_value(w, v.first);
    w.element(first);
    write_value(w, v.second);
    w.end_array(first);
  } else if constexpr (kIsStringMap<T>) {
    w.begin_object();
    bool first = true;
    for (const auto& [key, value] : v) {
      w.key(key, first);
      write_value(w, value);
    }
    w.end_object(first);
  } else if constexpr (Tagged<T>) {
    w.begin_object();
    bool first = true;
    visit_alternative(v, [&](const auto& alt) {
      w.key(tag_key<T>(), first);
      w.string(std::remove_cvref_t<decltype(alt)>::kTag);
      write_members(w, alt, first);
    });
    w.end_object(first);
  } else if constexpr (Record<T>) {
    w.begin_object();
    bool first = true;
    write_members(w, v, first);
    w.end_object(first);
  } else {
    static_assert(kUnsupported<T>, "no JSON form for this type");
  }
}

template <class T>
void append_compact(std::string& out, const T& v) {
  JsonWriter w(out);
  write_value(w, v);
}

template <class T>
std::string write_compact(const T& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

// The layout of every JSON file.
template <class T>
std::string write_pretty(const T& v) {
  std::string out;
  JsonWriter w(out, true);
  write_value(w, v);
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Value-tree writer. nlohmann's object keeps its keys sorted, so a record printed from a tree lists its
// keys in byte order.

template <class T>
nlohmann::json to_value_tree(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return nullptr;
  } else if constexpr (SpelledEnum<T>) {
    return std::string(spelling(v));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (kIsDuration<T>) {
    return v.count();
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    return v.to_rfc3339();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (kIsOptional<T>) {
    return v ? to_value_tree(*v) : nlohmann::json(nullptr);
  } else if constexpr (kIsVector<T>) {
    auto out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(to_value_tree(e));
    return out;
  } else if constexpr (kIsPair<T>) {
    return nlohmann::json::array({to_value_tree(v.first), to_value_tree(v.second)});
  } else if constexpr (kIsStringMap<T>) {
    auto out = nlohmann::json::object();
    for (const auto& [key, value] : v) out[key] = to_value_tree(value);
    return out;
  } else if constexpr (Tagged<T>) {
    auto out = nlohmann::json::object();
    visit_alternative(v, [&](const auto& alt) {
      out[std::string(tag_key<T>())] = std::string(std::remove_cvref_t<decltype(alt)>::kTag);
      for_each_written(
          alt, [&](std::string_view key, const auto& m) { out[std::string(key)] = to_value_tree(m); });
    });
    return out;
  } else if constexpr (Record<T>) {
    auto out = nlohmann::json::object();
    for_each_written(v,
                     [&](std::string_view key, const auto& m) { out[std::string(key)] = to_value_tree(m); });
    return out;
  } else {
    static_assert(kUnsupported<T>, "no JSON form for this type");
  }
}

// ---------------------------------------------------------------------------------------------------------
// Readers from a JSON value tree. Every message comes from base/json_errors.h and carries no position.

using ReadResult = std::expected<void, std::string>;

base::json_errors::Unexpected unexpected_of(const nlohmann::json& v);
std::string invalid_type_of(const nlohmann::json& v, std::string_view expected);

// J is `const nlohmann::json` for a borrowed tree and `nlohmann::json` for an owned one, whose strings
// and values are moved into the record instead of copied.
template <class J, class T>
ReadResult read_value(J& j, T& out);

template <class E>
ReadResult read_enum(const nlohmann::json& j, E& out) {
  namespace je = base::json_errors;
  const auto& names = EnumForm<E>::kSpellings;
  const auto from = [&](const std::string& text) -> ReadResult {
    if (auto e = from_spelling<E>(text)) {
      out = *e;
      return {};
    }
    return std::unexpected(je::unknown_variant(text, std::span<const std::string_view>(names)));
  };
  if (j.is_string()) return from(j.get_ref<const std::string&>());
  if (j.is_object()) {
    if (j.size() != 1)
      return std::unexpected(je::invalid_value({je::Unexpected::Map{}}, "map with a single key"));
    const auto it = j.begin();
    if (auto r = from(it.key()); !r) return r;
    if (!it->is_null()) return std::unexpected(invalid_type_of(*it, "unit"));
    return {};
  }
  return std::unexpected(invalid_type_of(j, "string or map"));
}

// The expectation an integer field's errors name: "u16", "i32", ...
template <class T>
constexpr std::string_view integer_expectation() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, int8_t>) return "i8";
  if constexpr (std::is_same_v<T, int16_t>) return "i16";
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
}

template <class T>
ReadResult read_integer(const nlohmann::json& j, T& out) {
  namespace je = base::json_errors;
  static constexpr std::string_view kExpected = integer_expectation<T>();
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    const auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(je::invalid_value({je::Unexpected::Unsigned{u}}, kExpected));
    out = static_cast<T>(u);
    return {};
  }
  if (j.is_number_integer()) {
    const auto s = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(je::invalid_value({je::Unexpected::Signed{s}}, kExpected));
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()))
        return std::unexpected(je::invalid_value({je::Unexpected::Signed{s}}, kExpected));
      out = static_cast<T>(s);
      return {};
    }
  }
  return std::unexpected(invalid_type_of(j, kExpected));
}

template <class J, class R>
ReadResult read_object_fields(J& j, R& out) {
  uint64_t seen = 0;  // records have far fewer than 64 fields
  // One pass per stage: the record's own fields first, then each flattened part.
  const uint8_t last = last_stage<R>();
  for (uint8_t stage = 0; stage <= last; ++stage) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      ReadResult res;
      std::size_t index = 0;
      R::json_fields(out, [&](const Field& f, auto& member) {
        if (f.stage == stage && f.key == key) {
          res = read_value(*it, member);
          seen |= uint64_t{1} << index;
        }
        ++index;
      });
      if (!res) return res;
    }
    std::optional<std::string_view> missing;
    std::size_t index = 0;
    R::json_fields(out, [&](const Field& f, auto&) {
      if (!missing && f.stage == stage && f.read == Read::Required && !(seen >> index & 1)) missing = f.key;
      ++index;
    });
    if (missing) return std::unexpected(base::json_errors::missing_field(*missing));
  }
  return {};
}

// Reads the fields from elements[0..] in field order. `expecting` names the record in the too-short
// message. Returns the number of elements consumed.
template <class J, class R>
std::expected<std::size_t, std::string> read_positional_fields(std::span<J> elements, R& out,
                                                               std::string_view expecting) {
  ReadResult res;
  std::size_t index = 0;
  std::size_t consumed = 0;
  R::json_fields(out, [&](const Field& f, auto& member) {
    if (!res) return;
    if (index < elements.size()) {
      res = read_value(elements[index], member);
      ++consumed;
    } else if (f.read != Read::Default) {
      res = std::unexpected(base::json_errors::invalid_length(
          index, base::json_errors::with_elements(expecting, field_count<R>())));
    }
    ++index;
  });
  if (!res) return std::unexpected(res.error());
  return consumed;
}

template <class J>
std::span<J> array_elements(J& j) {
  using Array =
      std::conditional_t<std::is_const_v<J>, const nlohmann::json::array_t, nlohmann::json::array_t>;
  auto& arr = j.template get_ref<Array&>();
  return {arr.data(), arr.size()};
}

template <class T, std::size_t I, class J>
ReadResult read_alternative(J& j, T& out) {
  namespace je = base::json_errors;
  using Alt = std::variant_alternative_t<I, decltype(T::value)>;
  Alt alt{};
  if (j.is_object()) {
    if (auto r = read_object_fields(j, alt); !r) return r;
  } else {
    // Positional: the tag, then the variant's fields.
    const auto rest = array_elements(j).subspan(1);
    const std::string expecting =
        "struct variant " + std::string(T::kName) + "::" + std::string(Alt::kVariantName);
    auto used = read_positional_fields(rest, alt, expecting);
    if (!used) return std::unexpected(used.error());
    if (*used < rest.size())
      return std::unexpected(je::invalid_length(rest.size(), je::elements_in_sequence(*used)));
  }
  out.value = std::move(alt);
  return {};
}

template <class T, class J, std::size_t... I>
ReadResult read_alternative_at(std::size_t index, J& j, T& out, std::index_sequence<I...>) {
  ReadResult res;
  ((index == I ? (void)(res = read_alternative<T, I>(j, out)) : void()), ...);
  return res;
}

// The "type" spellings of a tagged record's variants, in declaration order.
template <class T>
inline constexpr auto kTagSpellings = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, decltype(T::value)>::kTag...};
}
(std::make_index_sequence<std::variant_size_v<decltype(T::value)>>{});

template <class T, class J>
ReadResult read_tagged(J& j, T& out) {
  namespace je = base::json_errors;
  using Variant = decltype(T::value);
  using Indexes = std::make_index_sequence<std::variant_size_v<Variant>>;
  static constexpr auto& kTags = kTagSpellings<T>;

  const nlohmann::json* tag = nullptr;
  if (j.is_object()) {
    const auto it = j.find(tag_key<T>());
    if (it == j.end()) return std::unexpected(je::missing_field(tag_key<T>()));
    tag = &*it;
  } else if (j.is_array()) {
    if (j.empty()) return std::unexpected(je::missing_field(tag_key<T>()));
    tag = &j[0];
  } else {
    return std::unexpected(invalid_type_of(j, "internally tagged enum " + std::string(T::kName)));
  }
  if (!tag->is_string()) return std::unexpected(invalid_type_of(*tag, "variant identifier"));
  const auto& name = tag->template get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == name) return read_alternative_at(i, j, out, Indexes{});
  return std::unexpected(je::unknown_variant(name, std::span<const std::string_view>(kTags)));
}

template <class R, class J>
ReadResult read_record(J& j, R& out) {
  namespace je = base::json_errors;
  static const std::string kExpected = std::string("struct ") + std::string(R::kName);
  out = R{};
  if (j.is_object()) return read_object_fields(j, out);
  // Records marked kObjectOnly have no positional form.
  if (j.is_array() && !requires { R::kObjectOnly; }) {
    const auto elements = array_elements(j);
    auto used = read_positional_fields(elements, out, kExpected);
    if (!used) return std::unexpected(used.error());
    if (elements.size() > field_count<R>())
      return std::unexpected(je::invalid_length(elements.size(), "fewer elements in array"));
    return {};
  }
  return std::unexpected(invalid_type_of(j, kExpected));
}

template <class J, class T>
ReadResult read_value(J& j, T& out) {
  namespace je = base::json_errors;
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return std::unexpected(invalid_type_of(j, "a boolean"));
    out = j.template get<bool>();
    return {};
  } else if constexpr (SpelledEnum<T>) {
    return read_enum(j, out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(j, out);
  } else if constexpr (kIsDuration<T>) {
    typename T::rep count{};
    if (auto r = read_integer(j, count); !r) return r;
    out = T{count};
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return std::unexpected(invalid_type_of(j, "f64"));
    out = j.template get<double>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return std::unexpected(invalid_type_of(j, "a string"));
    if constexpr (std::is_const_v<J>) {
      out = j.template get_ref<const std::string&>();
    } else {
      out = std::move(j.template get_ref<std::string&>());
    }
    return {};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    if constexpr (std::is_const_v<J>) {
      out = j;
    } else {
      out = std::move(j);
    }
    return {};
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    if (!j.is_string())
      return std::unexpected(invalid_type_of(j, "an RFC 3339 formatted date and time string"));
    auto parsed = base::Timestamp::parse(j.template get_ref<const std::string&>());
    if (!parsed) return std::unexpected(std::string(base::timestamp_error_message(parsed.error())));
    out = *parsed;
    return {};
  } else if constexpr (kIsOptional<T>) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto r = read_value(j, inner); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (kIsVector<T>) {
    if (!j.is_array()) return std::unexpected(invalid_type_of(j, "a sequence"));
    T list;
    list.reserve(j.size());
    for (auto& e : j) {
      typename T::value_type item{};
      if (auto r = read_value(e, item); !r) return r;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  } else if constexpr (kIsPair<T>) {
    // Element by element, as the text reader meets them: ["a"] is a length error, [1] a type error.
    static constexpr std::string_view kTuple = "a tuple of size 2";
    if (!j.is_array()) return std::unexpected(invalid_type_of(j, kTuple));
    if (j.empty()) return std::unexpected(je::invalid_length(0, kTuple));
    if (auto r = read_value(j[0], out.first); !r) return r;
    if (j.size() < 2) return std::unexpected(je::invalid_length(1, kTuple));
    if (auto r = read_value(j[1], out.second); !r) return r;
    if (j.size() > 2) return std::unexpected(je::invalid_length(j.size(), "fewer elements in array"));
    return {};
  } else if constexpr (kIsStringMap<T>) {
    if (!j.is_object()) return std::unexpected(invalid_type_of(j, "a map"));
    T map;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type value{};
      if (auto r = read_value(*it, value); !r) return r;
      map.emplace(it.key(), std::move(value));
    }
    out = std::move(map);
    return {};
  } else if constexpr (Tagged<T>) {
    return read_tagged(j, out);
  } else if constexpr (Record<T>) {
    return read_record(j, out);
  } else {
    static_assert(kUnsupported<T>, "no JSON reader for this type");
  }
}

// Reads a whole value, or returns the error alone.
template <class T>
std::expected<T, std::string> from_value_tree(const nlohmann::json& j) {
  T out{};
  if (auto r = read_value(j, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace corvane::models::json_form
