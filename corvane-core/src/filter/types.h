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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/json_form.h"
#include "models/json_text_read.h"

namespace corvane::models::json_form {
class SchemaBuilder;
}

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
  static constexpr std::string_view kDoc[] = {"Combinator for rule groups"};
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
  static constexpr std::string_view kDoc[] = {"Available filter fields"};
  static constexpr std::string_view kSessionIdDoc[] = {
      "Capture session open when the request was first observed."};
  static constexpr std::string_view kScenarioIdDoc[] = {
      "Scenario attribution captured when the request entered `Corvane`."};
  static constexpr std::string_view kSimulatorIdDoc[] = {
      "UDID of the Simulator device the request came from, empty for",
      "anything else. The UDID and not the name, because two devices are",
      "often named alike and an app keeps its own name in every Simulator."};
  static constexpr std::string_view kAnsweredByOriginDoc[] = {
      "Whether an upstream origin produced the response headers. This is the",
      "containment signal: on a fully mocked run it is `false` everywhere."};
  static constexpr std::string_view kAnsweringRuleIdDoc[] = {
      "Stored id of the rule that answered instead of forwarding upstream."};
  static constexpr std::string_view kAnsweringRuleKeyDoc[] = {
      "Caller-owned `externalKey` of the rule that answered. Split from",
      "[`Self::AnsweringRuleId`] so a negative operator keeps one clear",
      "meaning; matching either identity would make `notEquals` a tautology."};
  static constexpr std::string_view kResponseToolDoc[] = {
      "Any tool that handled the response. A request may carry several, so a",
      "positive operator asks \"any of them\" and a negative one \"none of them\"."};
  static constexpr std::string_view kCorvaneInternalDoc[] = {
      "Whether the request targeted one of `Corvane`'s own HTTP listeners."};
  // The fields up to "timestamp" have no description of their own.
  static constexpr std::array<models::json_form::Lines, 27> kValueDocs = {{{},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           {},
                                                                           kSessionIdDoc,
                                                                           kScenarioIdDoc,
                                                                           kSimulatorIdDoc,
                                                                           kAnsweredByOriginDoc,
                                                                           kAnsweringRuleIdDoc,
                                                                           kAnsweringRuleKeyDoc,
                                                                           kResponseToolDoc,
                                                                           kCorvaneInternalDoc}};
};

namespace corvane::filter::types {

// The comparison value, in the order its alternatives are tried when read.
struct FilterValue {
  using NumberRange = std::pair<double, double>;
  using StringRange = std::pair<std::string, std::string>;
  std::variant<std::string, double, bool, std::vector<std::string>, std::vector<double>, NumberRange,
               StringRange>
      value;

  // A number, or a text that trims and reads as a finite decimal number.
  std::optional<double> as_number() const;
  // The first two items of a number list (or a pair), or of a text list whose first two read as
  // numbers; items past the second are ignored and low need not be at most high.
  std::optional<std::pair<double, double>> as_number_range() const;
  // A boolean, or the text "true" / "false" after trimming, in any ASCII case.
  std::optional<bool> as_bool() const;

  static constexpr std::string_view kName = "FilterValue";
  static nlohmann::json json_schema(models::json_form::SchemaBuilder& builder);

  friend bool operator==(const FilterValue&, const FilterValue&) = default;
};

struct QueryRule {
  std::string id;
  QueryField field = QueryField::Url;
  std::string operator_name;  // stored as written; the evaluator knows which names it takes
  FilterValue value;
  bool muted = false;

  static constexpr std::string_view kName = "QueryRule";
  static constexpr std::string_view kDoc[] = {"A single filter rule"};
  static constexpr std::string_view kIdDoc[] = {"Stable caller-provided identifier for this rule."};
  static constexpr std::string_view kFieldDoc[] = {"Captured request/response field to evaluate."};
  static constexpr std::string_view kOperatorDoc[] = {
      "Operator name. String fields accept `equals`, `notEquals`, `contains`,",
      "`notContains`, `startsWith`, `endsWith`, `regex`, `isEmpty`, and",
      "`isNotEmpty`; enum fields also accept `in`/`notIn`; numeric fields",
      "accept comparisons and `between`; timestamps accept `before`/`after`."};
  static constexpr std::string_view kValueDoc[] = {
      "Comparison value. `between` uses a two-item range/array."};
  static constexpr std::string_view kMutedDoc[] = {
      "Inactive rules stay in the query for later reuse but do not participate in evaluation."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"id", Write::Always, Read::Required, kIdDoc}, self.id);
    visit(Field{"field", Write::Always, Read::Required, kFieldDoc}, self.field);
    visit(Field{"operator", Write::Always, Read::Required, kOperatorDoc}, self.operator_name);
    visit(Field{"value", Write::Always, Read::Required, kValueDoc}, self.value);
    visit(Field{"muted", Write::Always, Read::Default, kMutedDoc}, self.muted);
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
  static constexpr std::string_view kDoc[] = {"A group of rules combined with AND/OR"};
  static constexpr std::string_view kMutedDoc[] = {
      "Inactive groups and all of their descendants are excluded from evaluation."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"combinator"}, self.combinator);
    visit(Field{"rules"}, self.rules);
    visit(Field{"not", Write::Always, Read::Default}, self.negated);
    visit(Field{"muted", Write::Always, Read::Default, kMutedDoc}, self.muted);
  }
  friend bool operator==(const QueryRuleGroup&, const QueryRuleGroup&);
};

struct QueryRuleOrGroup {
  std::variant<QueryRule, QueryRuleGroup> value;
  static constexpr std::string_view kName = "QueryRuleOrGroup";
  static nlohmann::json json_schema(models::json_form::SchemaBuilder& builder);
  friend bool operator==(const QueryRuleOrGroup&, const QueryRuleOrGroup&) = default;
};

// Whether evaluating the group would test anything: it is not muted and holds an unmuted rule,
// directly or inside unmuted groups. A query without one matches everything.
bool query_has_active_rules(const QueryRuleGroup& group);

// Milliseconds since the Unix epoch of an RFC 3339 time with an offset, or of a wall-clock time
// "YYYY-MM-DDTHH:MM[:SS[.fraction]]" read in the local time zone (a repeated hour takes the earlier
// instant, a skipped hour moves one hour on). The part below a millisecond is dropped.
std::optional<int64_t> parse_filter_timestamp(std::string_view text);

// The report of one filtering run.
struct FilterResult {
  std::vector<std::string> matching_ids;  // in the order examined
  uint64_t total_count = 0;               // how many were examined
  uint64_t filter_time_ms = 0;

  static constexpr std::string_view kName = "FilterResult";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"matchingIds"}, self.matching_ids);
    visit(Field{"totalCount"}, self.total_count);
    visit(Field{"filterTimeMs"}, self.filter_time_ms);
  }
  friend bool operator==(const FilterResult&, const FilterResult&) = default;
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
// Buffered content (the arguments of an MCP tool) reads them the same way; without these the generic
// reader, an exact match for the derived reader, would take them for tagged records.
inline models::json_form::TextResult read_text(models::json_form::BufferedReader& r, FilterValue& out) {
  return read_text(static_cast<base::JsonReader&>(r), out);
}
inline models::json_form::TextResult read_text(models::json_form::BufferedReader& r, QueryRuleOrGroup& out) {
  return read_text(static_cast<base::JsonReader&>(r), out);
}

// A whole query document, and a query already parsed (an IPC argument).
std::expected<QueryRuleGroup, std::string> read_query_text(std::string_view text);
std::expected<QueryRuleGroup, std::string> read_query_value(const nlohmann::json& value);

}  // namespace corvane::filter::types
