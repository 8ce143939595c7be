#pragma once
// The extra request conditions of a map-local rule (query parameters, headers, a body substring,
// JSON values in the body), compiled once per rule and tested against one request's facts.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/map_local.h"

namespace corvane::rules {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request as the map-local rules see it. The derived forms are worked out the first time a
// condition needs them and at most once however many rules are tried.
class RequestFacts {
 public:
  RequestFacts(std::string_view url, std::string_view method, const HeaderPairs& headers,
               std::optional<std::span<const uint8_t>> body)
      : url(url), method(method), headers(headers), body(body) {}

  std::string_view url;
  std::string_view method;
  const HeaderPairs& headers;
  std::optional<std::span<const uint8_t>> body;  // absent when the body was not buffered

  const std::vector<std::pair<std::string, std::string>>& query_pairs();
  const std::optional<nlohmann::json>& json_body();
  std::string_view body_text();

 private:
  std::optional<std::vector<std::pair<std::string, std::string>>> query_pairs_;
  std::optional<std::optional<nlohmann::json>> json_body_;
  std::optional<std::string> body_text_;
};

struct CompiledCondition {
  std::string name;  // lower-cased in ASCII for headers
  std::string value;
  models::MapLocalConditionOp op = models::MapLocalConditionOp::Equals;

  static CompiledCondition from_condition(const models::MapLocalCondition& condition, bool case_insensitive);
};

// A member name, or an array index (0 first).
struct JsonPathSegment {
  std::optional<std::string> key;  // absent: an index step
  uint64_t index = 0;

  static JsonPathSegment member(std::string_view name) { return {std::string(name), 0}; }
  static JsonPathSegment at(uint64_t i) { return {std::nullopt, i}; }
  friend bool operator==(const JsonPathSegment&, const JsonPathSegment&) = default;
};

struct CompiledJsonPathCondition {
  std::vector<JsonPathSegment> segments;
  nlohmann::json value;
  models::MapLocalConditionOp op = models::MapLocalConditionOp::Equals;

  // "JSON path cannot be empty", "JSON path '{}' has an unclosed '['", "... has an invalid array
  // index", "... has trailing characters after an array index", "... has an empty segment"; the
  // placeholder is the path as written.
  static std::expected<CompiledJsonPathCondition, std::string> compile(
      const models::MapLocalJsonPathCondition& condition);
};

struct CompiledMatch {
  std::vector<CompiledCondition> query_conditions;
  std::vector<CompiledCondition> header_conditions;
  std::vector<CompiledJsonPathCondition> json_path_conditions;
  std::optional<std::string> body_contains;

  static std::expected<CompiledMatch, std::string> compile(const models::MapLocalMatch& match);
  bool matches(RequestFacts& facts) const;
};

// Whether a match record holds any condition at all; one without is never compiled.
bool has_conditions(const models::MapLocalMatch& match);

// Equality of an expected condition value with a selected body value: same kind of number only,
// and a selected number or boolean against the string that spells it.
bool json_condition_equals(const nlohmann::json& selected, const nlohmann::json& expected);

}  // namespace corvane::rules
