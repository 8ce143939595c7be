// The extra request conditions of a map-local rule (query parameters, headers, a body substring, JSON values
// in the body), compiled once per rule and tested against one request's facts.

#include "rules/map_local_match.h"

#include <fmt/format.h>

#include <charconv>

#include "base/ascii.h"
#include "base/form_urlencoded.h"
#include "base/number_format.h"
#include "base/unicode.h"
#include "base/url.h"
#include "models/exchange.h"

namespace corvane::rules {
namespace {

using models::MapLocalConditionOp;

// Tests one query or header condition against the request's name/value pairs. A name may repeat,
// and Equals holds when any of its values matches: with a=1 and a=2, a condition a = 2 holds.
// Names go through name_eq, so the caller picks the case rule, while values must match byte for
// byte.
template <class Pairs, class NameEq>
bool condition_holds(const CompiledCondition& condition, const Pairs& pairs, NameEq name_eq) {
  bool present = false;
  for (const auto& [name, value] : pairs) {
    if (!name_eq(name, condition.name)) continue;
    present = true;
    // Exists and Absent are settled by the first pair with the name; only Equals has to look at
    // later duplicates.
    if (condition.op != MapLocalConditionOp::Equals) break;
    if (value == condition.value) return true;
  }
  switch (condition.op) {
    case MapLocalConditionOp::Equals:
      return false;
    case MapLocalConditionOp::Exists:
      return present;
    case MapLocalConditionOp::Absent:
      return !present;
  }
  return false;
}

// Walks the path from the root and returns a pointer into it, valid only while that document
// lives. nullptr means the path leads nowhere: a missing key, an index past the end, or a
// container of the wrong type. A member whose value is JSON null still gives a non-null pointer,
// so it counts as existing.
const nlohmann::json* select(const nlohmann::json& root, const std::vector<JsonPathSegment>& segments) {
  const nlohmann::json* at = &root;
  for (const JsonPathSegment& segment : segments) {
    if (segment.key) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(*segment.key);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else {
      const uint64_t index = segment.index;
      // The bound is checked on the 64-bit index, so the narrowing cast below cannot change its
      // value.
      if (!at->is_array() || index >= at->size()) return nullptr;
      at = &(*at)[static_cast<size_t>(index)];
    }
  }
  return at;
}

// Numbers of different kinds are never equal here: 1 and 1.0 differ.
enum class NumberKind { PosInt, NegInt, Float };

NumberKind number_kind(const nlohmann::json& n) {
  if (n.is_number_float()) return NumberKind::Float;
  if (n.is_number_unsigned()) return NumberKind::PosInt;
  // A signed integer that is not negative counts as PosInt, so 5 has the same kind whether the
  // library stores it signed or unsigned.
  return n.get<int64_t>() < 0 ? NumberKind::NegInt : NumberKind::PosInt;
}

bool numbers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const NumberKind kind = number_kind(a);
  if (kind != number_kind(b)) return false;
  // Each kind is compared in its own type; turning integers into doubles would make large
  // neighbours such as 9007199254740992 and 9007199254740993 equal.
  switch (kind) {
    case NumberKind::PosInt:
      return a.get<uint64_t>() == b.get<uint64_t>();
    case NumberKind::NegInt:
      return a.get<int64_t>() == b.get<int64_t>();
    case NumberKind::Float:
      return a.get<double>() == b.get<double>();
  }
  return false;
}

// Same-type equality, numbers by kind and value, recursively.
bool same_type_equal(const nlohmann::json& a, const nlohmann::json& b) {
  // Has to come before the type check: the library gives signed and unsigned integers different
  // types, and that check would reject a signed 5 against an unsigned 5.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_type_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves that the key sets are the same; member
    // order plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_type_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string number_text(const nlohmann::json& n) {
  switch (number_kind(n)) {
    case NumberKind::PosInt:
      return std::to_string(n.get<uint64_t>());
    case NumberKind::NegInt:
      return std::to_string(n.get<int64_t>());
    case NumberKind::Float:
      return base::format_json_number(n.get<double>());
  }
  return {};
}

// A decimal index that fits in 64 bits, an optional "+" first and no "-".
std::optional<uint64_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  // The digits are already checked, so what can still fail is the range: 18446744073709551616 is
  // one too large and gives nullopt.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& RequestFacts::query_pairs() {
  if (!query_pairs_) {
    // Filled before parsing, so a URL that does not parse, or has no query, is remembered as an
    // empty list and not parsed again. Absent conditions then hold and the others fail.
    query_pairs_.emplace();
    if (auto parsed = base::parse_url(url))
      if (auto query = parsed->query()) *query_pairs_ = base::parse_form_urlencoded(*query);
  }
  return *query_pairs_;
}

// Two optionals are nested: the outer one says that parsing was tried, the inner one whether it
// gave a document. A body of "null" therefore yields a present JSON null, while a missing or
// malformed body yields nullopt.
const std::optional<nlohmann::json>& RequestFacts::json_body() {
  if (!json_body_) {
    json_body_.emplace();
    if (body) {
      auto parsed = nlohmann::json::parse(body->begin(), body->end(), nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) json_body_->emplace(std::move(parsed));
    }
  }
  return *json_body_;
}

// The view points into the text cached in this object, so it must not outlive it. A request
// without a body gives empty text.
std::string_view RequestFacts::body_text() {
  if (!body_text_) {
    body_text_.emplace();
    if (body) *body_text_ = base::to_utf8_lossy(models::as_text(*body));
  }
  return *body_text_;
}

CompiledCondition CompiledCondition::from_condition(const models::MapLocalCondition& condition,
                                                    bool case_insensitive) {
  return {case_insensitive ? base::ascii_lowercase(condition.name) : condition.name, condition.value,
          condition.op};
}

// Turns a written path into segments: "$.items[0].id" loses "$" and the first ".", then becomes
// member "items", index 0, member "id". Dots and brackets always act as syntax, so a key that
// contains them cannot be named.
std::expected<CompiledJsonPathCondition, std::string> CompiledJsonPathCondition::compile(
    const models::MapLocalJsonPathCondition& condition) {
  const std::string& written = condition.path;
  std::string_view path = base::trim_white_space(written);
  if (path.starts_with('$')) path.remove_prefix(1);
  if (path.starts_with('.')) path.remove_prefix(1);
  if (path.empty()) return std::unexpected(std::string("JSON path cannot be empty"));

  CompiledJsonPathCondition out;
  out.value = condition.value;
  out.op = condition.op;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view piece =
        path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    const size_t bracket = piece.find('[');
    const std::string_view name = piece.substr(0, bracket);
    if (!name.empty()) out.segments.push_back(JsonPathSegment::member(name));
    // Tests the whole piece, not the name: "[0]" has no name but is valid, while "a..b" and a
    // trailing dot leave an empty piece.
    if (piece.empty()) return std::unexpected(fmt::format("JSON path '{}' has an empty segment", written));
    size_t at = bracket;
    while (at != std::string_view::npos) {
      const size_t close = piece.find(']', at);
      if (close == std::string_view::npos)
        return std::unexpected(fmt::format("JSON path '{}' has an unclosed '['", written));
      const auto index = parse_index(base::trim_white_space(piece.substr(at + 1, close - at - 1)));
      if (!index) return std::unexpected(fmt::format("JSON path '{}' has an invalid array index", written));
      out.segments.push_back(JsonPathSegment::at(*index));
      // After "]" the piece must end or open another index, so "a[0][1]" passes and "a[0]b" is
      // refused.
      at = close + 1;
      if (at == piece.size()) break;
      if (piece[at] != '[')
        return std::unexpected(
            fmt::format("JSON path '{}' has trailing characters after an array index", written));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool has_conditions(const models::MapLocalMatch& match) {
  return !match.query_params.empty() || !match.headers.empty() || match.body_contains.has_value() ||
         !match.body_json_path.empty();
}

std::expected<CompiledMatch, std::string> CompiledMatch::compile(const models::MapLocalMatch& match) {
  CompiledMatch out;
  // JSON paths are the only conditions that can fail to compile; the first bad one fails the whole
  // match with its error.
  for (const auto& condition : match.body_json_path) {
    auto compiled = CompiledJsonPathCondition::compile(condition);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    out.json_path_conditions.push_back(std::move(*compiled));
  }
  for (const auto& condition : match.query_params)
    out.query_conditions.push_back(CompiledCondition::from_condition(condition, false));
  for (const auto& condition : match.headers)
    out.header_conditions.push_back(CompiledCondition::from_condition(condition, true));
  out.body_contains = match.body_contains;
  return out;
}

// Every condition must hold, and a match without conditions accepts any request. The facts are not
// const because they parse on first use and keep the result; the JSON body is left for last, so an
// earlier mismatch avoids parsing it.
bool CompiledMatch::matches(RequestFacts& facts) const {
  if (!query_conditions.empty()) {
    const auto& pairs = facts.query_pairs();
    for (const auto& condition : query_conditions)
      if (!condition_holds(condition, pairs,
                           [](const std::string& a, const std::string& b) { return a == b; }))
        return false;
  }
  for (const auto& condition : header_conditions) {
    if (!condition_holds(condition, facts.headers, [](const std::string& a, const std::string& b) {
          return base::equals_ignore_ascii_case(a, b);
        }))
      return false;
  }
  if (body_contains && facts.body_text().find(*body_contains) == std::string_view::npos) return false;
  if (!json_path_conditions.empty()) {
    const auto& json = facts.json_body();
    // A body that is not JSON fails the match even when its only path conditions are Absent.
    if (!json) return false;
    for (const auto& condition : json_path_conditions) {
      const nlohmann::json* selected = select(*json, condition.segments);
      switch (condition.op) {
        case MapLocalConditionOp::Absent:
          if (selected) return false;
          break;
        case MapLocalConditionOp::Exists:
          if (!selected) return false;
          break;
        case MapLocalConditionOp::Equals:
          if (!selected || !json_condition_equals(*selected, condition.value)) return false;
          break;
      }
    }
  }
  return true;
}

// An expected string also matches a number or boolean by its text: "42" matches both 42 and "42",
// and "true" matches true. It does not work the other way: an expected 42 does not match the
// string "42".
bool json_condition_equals(const nlohmann::json& selected, const nlohmann::json& expected) {
  if (expected.is_string()) {
    const auto& text = expected.get_ref<const std::string&>();
    if (selected.is_number()) return number_text(selected) == text;
    if (selected.is_boolean()) return text == (selected.get<bool>() ? "true" : "false");
  }
  return same_type_equal(selected, expected);
}

}  // namespace corvane::rules
