#pragma once
// fuzz-target: filter_query
// A filter query: groups whose children are combined by "and" or "or", and rules that test one
// captured field with an operator and a comparison value. Plain values; reading is all or nothing.
//
// A child carries no tag: it is read as a rule first and, failing that, as a group, and any fault
// below the top-level group surfaces as "data did not match any variant of untagged enum
// QueryRuleOrGroup". A comparison value is likewise the first alternative its JSON fits.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/json_form.h"
#include "models/json_text_read.h"

namespace corvane::filter::types {

enum class Combinator : uint8_t { And, Or };

enum class QueryField : uint8_t {
  Url,
  Host,
  Path,
  Query,
  Protocol,
  Method,
  RequestBody,
  RequestHeader,
  ResponseBody,
  ResponseHeader,
  Client,
  RequestCookies,
  ResponseCookies,
  StatusCode,
  ContentType,
  RequestSize,
  ResponseSize,
  Duration,
  Timestamp,
  SessionId,
  ScenarioId,
  SimulatorId,
  AnsweredByOrigin,
  AnsweringRuleId,
  AnsweringRuleKey,
  ResponseTool,
  CorvaneInternal,
};

}  // namespace corvane::filter::types

template <>
struct corvane::models::json_form::EnumForm<corvane::filter::types::Combinator> {
  static constexpr std::string_view kName = "Combinator";
  static constexpr std::array<std::string_view, 2> kSpellings = {"and", "or"};
};

template <>
struct corvane::models::json_form::EnumForm<corvane::filter::types::QueryField> {
  static constexpr std::string_view kName = "QueryField";
  static constexpr std::array<std::string_view, 27> kSpellings = {"url",
                                                                  "host",
                                                                  "path",
                                                                  "query",
                                                                  "protocol",
                                                                  "method",
                                                                  "requestBody",
                                                                  "requestHeader",
                                                                  "responseBody",
                                                                  "responseHeader",
                                                                  "client",
                                                                  "requestCookies",
                                                                  "responseCookies",
                                                                  "statusCode",
                                                                  "contentType",
                                                                  "requestSize",
                                                                  "responseSize",
                                                                  "duration",
                                                                  "timestamp",
                                                                  "sessionId",
                                                                  "scenarioId",
                                                                  "simulatorId",
                                                                  "answeredByOrigin",
                                                                  "answeringRuleId",
                                                                  "answeringRuleKey",
                                                                  "responseTool",
                                                                  "corvaneInternal"};
};

namespace corvane::filter::types {

// The comparison value, in the order its alternatives are tried when read.
struct FilterValue {
  using NumberRange = std::pair<double, double>;
  using StringRange = std::pair<std::string, std::string>;
  std::variant<std::string, double, bool, std::vector<std::string>, std::vector<double>, NumberRange,
               StringRange>
      value;
  friend bool operator==(const FilterValue&, const FilterValue&) = default;
};

struct QueryRule {
  std::string id;
  QueryField field = QueryField::Url;
  std::string operator_name;  // stored as written; the evaluator knows which names it takes
  FilterValue value;
  bool muted = false;

  static constexpr std::string_view kName = "QueryRule";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"field"}, self.field);
    visit(Field{"operator"}, self.operator_name);
    visit(Field{"value"}, self.value);
    visit(Field{"muted", Write::Always, Read::Default}, self.muted);
  }
  friend bool operator==(const QueryRule&, const QueryRule&) = default;
};

struct QueryRuleOrGroup;

struct QueryRuleGroup {
  std::string id;
  Combinator combinator = Combinator::And;
  std::vector<QueryRuleOrGroup> rules;
  bool negated = false;  // "not"
  bool muted = false;

  static constexpr std::string_view kName = "QueryRuleGroup";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"combinator"}, self.combinator);
    visit(Field{"rules"}, self.rules);
    visit(Field{"not", Write::Always, Read::Default}, self.negated);
    visit(Field{"muted", Write::Always, Read::Default}, self.muted);
  }
  friend bool operator==(const QueryRuleGroup&, const QueryRuleGroup&);
};

struct QueryRuleOrGroup {
  std::variant<QueryRule, QueryRuleGroup> value;
  friend bool operator==(const QueryRuleOrGroup&, const QueryRuleOrGroup&) = default;
};

// Whether the group holds a rule at any depth, muted ones and those in muted groups included.
bool holds_any_rule(const QueryRuleGroup& group);

// The number layout of comparison values: the shortest digits that read back as the same double,
// positional from 1e-5 up to below 1e16 with a fraction always shown (404.0), scientific with an
// explicit exponent sign outside (1e+16, 1.5e-6); null when not finite.
void append_filter_number(std::string& out, double value);

// The JSON form hooks the record framework finds for the untagged types.
void write_value(models::JsonWriter& w, const FilterValue& v);
void write_value(models::JsonWriter& w, const QueryRuleOrGroup& v);
nlohmann::json to_value_tree(const FilterValue& v);
nlohmann::json to_value_tree(const QueryRuleOrGroup& v);
models::json_form::ReadResult read_value(const nlohmann::json& j, FilterValue& out);
models::json_form::ReadResult read_value(const nlohmann::json& j, QueryRuleOrGroup& out);
models::json_form::TextResult read_text(base::JsonReader& r, FilterValue& out);
models::json_form::TextResult read_text(base::JsonReader& r, QueryRuleOrGroup& out);

// A whole query document, and a query already parsed (an IPC argument).
std::expected<QueryRuleGroup, std::string> read_query_text(std::string_view text);
std::expected<QueryRuleGroup, std::string> read_query_value(const nlohmann::json& value);

}  // namespace corvane::filter::types
