#pragma once
// fuzz-target: rule_records
// Readers of records straight from JSON text, driven by the same field lists as the writers and the
// value-tree readers. One pass over base::JsonReader, no tree: keys are taken in document order, a known
// key given twice is refused before its value is read, and every error carries the position where
// reading stopped. Tagged records are the one exception: their tag may follow the fields, so their object
// is read over once for the tag and then read again as the variant (an array is buffered into a value),
// the errors of the variant's fields placed after the object.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json_errors.h"
#include "base/json_reader.h"
#include "base/timestamp.h"
#include "models/json_form.h"

namespace corvane::models::json_form {

using TextResult = base::JsonResult<void>;

inline constexpr std::string_view kTimestampExpected = "an RFC 3339 formatted date and time string";

template <class Rd, class T>
TextResult read_text(Rd& r, T& out);

// Buffers one whole value (any kind) into a tree; the reader's depth limit bounds the recursion.
base::JsonResult<nlohmann::json> read_text_any(base::JsonReader& r);

// Buffered content: one value whose holder had to take it whole before reading it, because the holder
// has parts flattened into it (the arguments of an MCP tool, an entry of a rule batch). It is read from
// its text, so keys keep their written order and a repeated key is refused, but it is no longer a
// document: its messages carry no position, and shapes are told apart the way a parsed value tells them.
class BufferedReader : public base::JsonReader {
 public:
  using base::JsonReader::JsonReader;
};

template <class Rd>
inline constexpr bool kBuffered = std::is_same_v<Rd, BufferedReader>;

// A variant's position, which buffered content may hold in place of its spelling for the types that
// opt in with kBufferedIndex (what older agents sent for these). A negative or fractional number is of
// the wrong type; a position past the last variant is refused by name.
template <class Rd>
base::JsonResult<std::size_t> read_variant_index(Rd& r, std::size_t count, std::string_view expected) {
  namespace je = base::json_errors;
  auto number = r.read_number(expected);
  if (!number) return std::unexpected(number.error());
  const auto* u = std::get_if<uint64_t>(&*number);
  if (!u) return std::unexpected(r.error_here(je::invalid_type(base::unexpected_of(*number), expected)));
  if (*u >= count)
    return std::unexpected(r.error_here(je::invalid_value(
        {je::Unexpected::Unsigned{*u}}, "variant index 0 <= i < " + std::to_string(count))));
  return static_cast<std::size_t>(*u);
}

// An enumeration as a parsed value reads it: one key, then a null.
template <class E>
TextResult read_buffered_enum_object(BufferedReader& r, E& out) {
  namespace je = base::json_errors;
  static constexpr std::string_view kSingleKey = "map with a single key";
  if (auto b = r.begin_object(); !b) return b;
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error_here(je::invalid_value({je::Unexpected::Map{}}, kSingleKey)));
  const std::string name(**key);
  auto value = read_text_any(r);  // told only after the key count and the name
  if (!value) return std::unexpected(value.error());
  auto more = r.next_key();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(r.error_here(je::invalid_value({je::Unexpected::Map{}}, kSingleKey)));
  const auto e = from_spelling<E>(name);
  if (!e)
    return std::unexpected(
        r.error_here(je::unknown_variant(name, std::span<const std::string_view>(EnumForm<E>::kSpellings))));
  if (!value->is_null()) return std::unexpected(r.error_here(invalid_type_of(*value, "unit")));
  out = *e;
  return {};
}

template <class Rd, class E>
TextResult read_text_enum(Rd& r, E& out) {
  namespace je = base::json_errors;
  const auto& names = EnumForm<E>::kSpellings;
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  const auto from = [&](std::string_view text) -> TextResult {
    if (auto e = from_spelling<E>(text)) {
      out = *e;
      return {};
    }
    return std::unexpected(r.error_here(je::unknown_variant(text, std::span<const std::string_view>(names))));
  };
  if (*kind == base::JsonKind::String) {
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    return from(*text);
  }
  if constexpr (kBuffered<Rd>) {
    if (*kind == base::JsonKind::Object) return read_buffered_enum_object(r, out);
    if constexpr (requires { EnumForm<E>::kBufferedIndex; }) {
      if (*kind == base::JsonKind::Number) {
        auto index = read_variant_index(r, names.size(), "string or map");
        if (!index) return std::unexpected(index.error());
        out = static_cast<E>(*index);
        return {};
      }
    }
    return std::unexpected(r.invalid_type("string or map"));
  }
  if (*kind == base::JsonKind::Object) {
    if (auto b = r.begin_object(); !b) return b;
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(r.error_here("expected value"));
    if (auto res = from(**key); !res) return res;
    if (auto n = r.read_null(); !n) return n;
    auto more = r.next_key();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(r.error_here("expected value"));
    return {};
  }
  return std::unexpected(r.error_at_next("expected value"));
}

template <class Rd, class T>
TextResult read_text_integer(Rd& r, T& out) {
  namespace je = base::json_errors;
  const std::string_view expected = integer_expectation<T>();
  auto number = r.read_number(expected);
  if (!number) return std::unexpected(number.error());
  if (const auto* u = std::get_if<uint64_t>(&*number)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(r.error_here(je::invalid_value({je::Unexpected::Unsigned{*u}}, expected)));
    out = static_cast<T>(*u);
    return {};
  }
  if (const auto* s = std::get_if<int64_t>(&*number)) {
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(r.error_here(je::invalid_value({je::Unexpected::Signed{*s}}, expected)));
    } else {
      if (*s < static_cast<int64_t>(std::numeric_limits<T>::min()))
        return std::unexpected(r.error_here(je::invalid_value({je::Unexpected::Signed{*s}}, expected)));
      out = static_cast<T>(*s);
      return {};
    }
  }
  return std::unexpected(r.error_here(je::invalid_type(base::unexpected_of(*number), expected)));
}

// Reads the fields of one stage from the object at the reading point, skipping the others' keys; `seen`
// marks the fields read.
template <class Rd, class R>
TextResult read_text_stage(Rd& r, R& out, uint8_t stage, uint64_t& seen) {
  namespace je = base::json_errors;
  if (auto b = r.begin_object(); !b) return b;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // The view is only valid until the next call on the reader; the error texts copy it first.
    const std::string_view name = **key;
    TextResult res;
    bool matched = false;
    std::size_t index = 0;
    R::json_fields(out, [&](const Field& f, auto& member) {
      if (!matched && f.stage == stage && f.key == name) {
        matched = true;
        if (seen >> index & 1) {
          res = std::unexpected(r.error_here(je::duplicate_field(f.key)));
        } else {
          seen |= uint64_t{1} << index;
          res = read_text(r, member);
        }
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
  if (missing) return std::unexpected(r.error_here(je::missing_field(*missing)));
  return {};
}

// A record with flattened parts reads its own fields in document order first; then each part reads the
// object's text again, the way a part gets the keys its holder left over, its errors placed after the
// object. Within every stage a repeated key is refused as in any other object.
template <class Rd, class R>
TextResult read_text_object_fields(Rd& r, R& out) {
  uint64_t seen = 0;  // records have far fewer than 64 fields
  const uint8_t last = last_stage<R>();
  const std::size_t start = r.offset();
  if (auto res = read_text_stage(r, out, 0, seen); !res) return res;
  for (uint8_t stage = 1; stage <= last; ++stage) {
    Rd again(r.consumed_since(start));
    if (auto res = read_text_stage(again, out, stage, seen); !res)
      return std::unexpected(r.error_here(std::move(res.error().message)));
  }
  return {};
}

template <class Rd, class R>
TextResult read_text_positional(Rd& r, R& out) {
  namespace je = base::json_errors;
  if (auto b = r.begin_array(); !b) return b;
  TextResult res;
  bool ended = false;
  std::size_t index = 0;
  R::json_fields(out, [&](const Field& f, auto& member) {
    if (!res) return;
    if (!ended) {
      auto more = r.has_next_element();
      if (!more) {
        res = std::unexpected(more.error());
        return;
      }
      ended = !*more;
    }
    if (!ended) {
      res = read_text(r, member);
    } else if (f.read != Read::Default) {
      res = std::unexpected(r.error_here(
          je::invalid_length(index, je::with_elements("struct " + std::string(R::kName), field_count<R>()))));
    }
    ++index;
  });
  if (!res) return res;
  if (!ended) return r.end_array();
  return {};
}

template <class Rd, class R>
TextResult read_text_record(Rd& r, R& out) {
  out = R{};
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == base::JsonKind::Object) return read_text_object_fields(r, out);
  if (*kind == base::JsonKind::Array && !requires { R::kObjectOnly; }) return read_text_positional(r, out);
  return std::unexpected(r.invalid_type("struct " + std::string(R::kName)));
}

template <class Rd, class T, std::size_t... I>
TextResult read_text_alternative_at(std::size_t index, Rd& r, T& out, std::index_sequence<I...>) {
  TextResult res;
  const auto read_one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    std::variant_alternative_t<N, decltype(T::value)> alt{};
    res = read_text_object_fields(r, alt);
    if (res) out.value = std::move(alt);
  };
  ((index == I ? read_one(std::integral_constant<std::size_t, I>{}) : void()), ...);
  return res;
}

// A tagged object: the tag may stand after the fields, so the object is first read over to find it (a
// second "type" or an unknown spelling stops there), then its text is read again as the variant's fields,
// in document order, so that a repeated field is refused as it is in any other object. Errors of that
// second reading are placed after the object.
template <class Rd, class T>
TextResult read_text_tagged_object(Rd& r, T& out) {
  namespace je = base::json_errors;
  static constexpr auto& kTags = kTagSpellings<T>;
  const std::size_t start = r.offset();
  if (auto b = r.begin_object(); !b) return b;
  std::optional<std::size_t> index;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key != tag_key<T>()) continue;  // the value is read over by the next next_key()
    if (index) return std::unexpected(r.error_here(je::duplicate_field(tag_key<T>())));
    if constexpr (kBuffered<Rd> && requires { T::kBufferedIndex; }) {
      auto kind = r.peek();
      if (!kind) return std::unexpected(kind.error());
      if (*kind == base::JsonKind::Number) {
        auto at = read_variant_index(r, kTags.size(), "variant identifier");
        if (!at) return std::unexpected(at.error());
        index = *at;
        continue;
      }
    }
    auto name = r.read_string("variant identifier");
    if (!name) return std::unexpected(name.error());
    for (std::size_t i = 0; i < kTags.size() && !index; ++i)
      if (kTags[i] == *name) index = i;
    if (!index)
      return std::unexpected(
          r.error_here(je::unknown_variant(*name, std::span<const std::string_view>(kTags))));
  }
  if (!index) return std::unexpected(r.error_here(je::missing_field(tag_key<T>())));
  Rd fields(r.consumed_since(start));
  auto res = read_text_alternative_at(*index, fields, out,
                                      std::make_index_sequence<std::variant_size_v<decltype(T::value)>>{});
  if (!res) return std::unexpected(r.error_here(std::move(res.error().message)));
  return {};
}

template <class Rd, class T>
TextResult read_text(Rd& r, T& out) {
  namespace je = base::json_errors;
  if constexpr (std::is_same_v<T, bool>) {
    auto v = r.read_bool();
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  } else if constexpr (SpelledEnum<T>) {
    return read_text_enum(r, out);
  } else if constexpr (std::is_integral_v<T>) {
    return read_text_integer(r, out);
  } else if constexpr (kIsDuration<T>) {
    typename T::rep count{};
    if (auto res = read_text_integer(r, count); !res) return res;
    out = T{count};
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    auto number = r.read_number("f64");
    if (!number) return std::unexpected(number.error());
    out = std::visit([](auto n) { return static_cast<double>(n); }, *number);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    out.assign(*v);
    return {};
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    auto v = r.read_string(kTimestampExpected);
    if (!v) return std::unexpected(v.error());
    auto parsed = base::Timestamp::parse(*v);
    if (!parsed)
      return std::unexpected(r.error_here(std::string(base::timestamp_error_message(parsed.error()))));
    out = *parsed;
    return {};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    auto v = read_text_any(r);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  } else if constexpr (kIsOptional<T>) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == base::JsonKind::Null) {
      out.reset();
      return r.read_null();
    }
    typename T::value_type inner{};
    if (auto res = read_text(r, inner); !res) return res;
    out = std::move(inner);
    return {};
  } else if constexpr (kIsVector<T>) {
    if (auto b = r.begin_array(); !b) return b;
    T list;
    for (;;) {
      auto more = r.has_next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      typename T::value_type item{};
      if (auto res = read_text(r, item); !res) return res;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  } else if constexpr (kIsPair<T>) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (auto b = r.begin_array(kExpected); !b) return b;
    const auto element = [&](std::size_t n, auto& part) -> TextResult {
      auto more = r.has_next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(r.error_here(je::invalid_length(n, kExpected)));
      return read_text(r, part);
    };
    if (auto res = element(0, out.first); !res) return res;
    if (auto res = element(1, out.second); !res) return res;
    return r.end_array();
  } else if constexpr (kIsStringMap<T>) {
    if (auto b = r.begin_object(); !b) return b;
    T map;
    for (;;) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::string name(**key);
      typename T::mapped_type value{};
      if (auto res = read_text(r, value); !res) return res;
      map.insert_or_assign(std::move(name), std::move(value));  // a repeated key keeps its later value
    }
    out = std::move(map);
    return {};
  } else if constexpr (Tagged<T>) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == base::JsonKind::Object) return read_text_tagged_object(r, out);
    if (*kind != base::JsonKind::Array)
      return std::unexpected(r.invalid_type("internally tagged enum " + std::string(T::kName)));
    // Positional: the tag comes first, and an array holds no keys to repeat. Read as a borrowed tree,
    // so the hooks of untagged types nested inside (filter queries) are found.
    auto buffered = read_text_any(r);
    if (!buffered) return std::unexpected(buffered.error());
    if constexpr (kBuffered<Rd> && requires { T::kBufferedIndex; }) {
      // The positional form's first element is the "type" value, so it may be a position too.
      if (!buffered->empty() && buffered->front().is_number_unsigned()) {
        static constexpr auto& kTags = kTagSpellings<T>;
        const auto at = buffered->front().template get<uint64_t>();
        if (at >= kTags.size())
          return std::unexpected(r.error_here(
              base::json_errors::invalid_value({base::json_errors::Unexpected::Unsigned{at}},
                                               "variant index 0 <= i < " + std::to_string(kTags.size()))));
        buffered->front() = std::string(kTags[at]);
      }
    }
    if (auto res = read_tagged(std::as_const(*buffered), out); !res)
      return std::unexpected(r.error_here(std::move(res.error())));
    return {};
  } else if constexpr (Record<T>) {
    return read_text_record(r, out);
  } else {
    static_assert(kUnsupported<T>, "no JSON text reader for this type");
  }
}

// Reads buffered content: the text of one value (see BufferedReader). The message carries no position.
template <class T>
std::expected<T, std::string> from_buffered(std::string_view text) {
  BufferedReader r(text);
  T out{};
  if (auto res = read_text(r, out); !res) return std::unexpected(std::move(res.error().message));
  if (auto res = r.finish(); !res) return std::unexpected(std::move(res.error().message));
  return out;
}

// The same from a parsed value, which holds one member per key in byte order of the keys.
template <class T>
std::expected<T, std::string> from_buffered_value(const nlohmann::json& value) {
  return from_buffered<T>(std::string_view(write_compact(value)));
}

// Reads one whole document: the value, then nothing but whitespace. The error text carries its position.
template <class T>
std::expected<T, std::string> from_json_text(std::string_view text) {
  base::JsonReader r(text);
  T out{};
  if (auto res = read_text(r, out); !res) return std::unexpected(res.error().text());
  if (auto res = r.finish(); !res) return std::unexpected(res.error().text());
  return out;
}

}  // namespace corvane::models::json_form
