// What the request list of the front end can run and show of a filter query.

#include "mcp/tools/saved_filters/request_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "mcp/tools/saved_filters/request_list/js_regex.h"
#include "models/json_form.h"

namespace corvane::mcp::tools::saved_filters::request_list {

namespace {

using filter::types::FilterValue;
using filter::types::QueryField;
using filter::types::QueryRule;
using filter::types::QueryRuleGroup;

constexpr std::string_view kFieldValuesText =
#include "mcp/tools/saved_filters/field_values_json.inc"
    ;

constexpr std::string_view kTimestampForms =
    "RFC 3339 (2026-10-16T08:30:00Z) or a local date and time (2026-10-16T10:30)";

enum class FieldKind { Text, Select, ContentType, Number, Timestamp, NotEvaluable };

constexpr std::array<std::string_view, 9> kTextOperators = {"contains",  "notContains", "equals",
                                                            "notEquals", "startsWith",  "endsWith",
                                                            "regex",     "isEmpty",     "isNotEmpty"};
constexpr std::array<std::string_view, 4> kSelectOperators = {"equals", "notEquals", "in", "notIn"};
constexpr std::array<std::string_view, 4> kContentTypeOperators = {"contains", "notContains", "in", "notIn"};
constexpr std::array<std::string_view, 7> kNumberOperators = {
    "equals", "notEquals", "greaterThan", "lessThan", "greaterThanOrEqual", "lessThanOrEqual", "between"};
constexpr std::array<std::string_view, 4> kTimestampOperators = {"equals", "before", "after", "between"};

FieldKind kind_of(QueryField field) {
  switch (field) {
    case QueryField::Url:
    case QueryField::Host:
    case QueryField::Path:
    case QueryField::Query:
    case QueryField::RequestBody:
    case QueryField::RequestHeader:
    case QueryField::ResponseBody:
    case QueryField::ResponseHeader:
    case QueryField::Client:
    case QueryField::RequestCookies:
    case QueryField::ResponseCookies:
      return FieldKind::Text;
    case QueryField::Protocol:
    case QueryField::Method:
    case QueryField::StatusCode:
      return FieldKind::Select;
    case QueryField::ContentType:
      return FieldKind::ContentType;
    case QueryField::RequestSize:
    case QueryField::ResponseSize:
    case QueryField::Duration:
      return FieldKind::Number;
    case QueryField::Timestamp:
      return FieldKind::Timestamp;
    default:
      return FieldKind::NotEvaluable;
  }
}

std::span<const std::string_view> operators_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return kTextOperators;
    case FieldKind::Select:
      return kSelectOperators;
    case FieldKind::ContentType:
      return kContentTypeOperators;
    case FieldKind::Number:
      return kNumberOperators;
    case FieldKind::Timestamp:
      return kTimestampOperators;
    case FieldKind::NotEvaluable:
      break;
  }
  return {};
}

// The names each picker offers, in file order; status codes group after group, each group's name first.
struct AllowedValues {
  std::vector<std::string> http_methods;
  std::vector<std::string> protocols;
  std::vector<std::string> status_codes;
  std::vector<std::string> content_types;
};

std::vector<std::string> names_of(const std::vector<NamedOption>& options) {
  std::vector<std::string> names;
  names.reserve(options.size());
  for (const auto& option : options) names.push_back(option.name);
  return names;
}

const AllowedValues& allowed() {
  static const AllowedValues kAllowed = [] {
    const FieldValuesFile& file = field_values_file();
    AllowedValues out{
        names_of(file.http_methods), names_of(file.protocols), {}, names_of(file.content_types)};
    for (const auto& group : file.status_codes)
      for (const auto& option : group.options) out.status_codes.push_back(option.name);
    return out;
  }();
  return kAllowed;
}

const std::vector<std::string>& allowed_values(QueryField field) {
  const AllowedValues& values = allowed();
  switch (field) {
    case QueryField::Method:
      return values.http_methods;
    case QueryField::Protocol:
      return values.protocols;
    case QueryField::StatusCode:
      return values.status_codes;
    default:
      return values.content_types;
  }
}

std::vector<NamedOption> options_of(const nlohmann::json& options) {
  std::vector<NamedOption> out;
  for (const auto& option : options)
    out.push_back({option.at("name").get<std::string>(), option.at("label").get<std::string>()});
  return out;
}

FieldValuesFile parse_field_values() {
  try {
    const auto file = nlohmann::json::parse(kFieldValuesText);
    FieldValuesFile out;
    out.http_methods = options_of(file.at("httpMethods"));
    out.protocols = options_of(file.at("protocols"));
    for (const auto& group : file.at("statusCodes"))
      out.status_codes.push_back({group.at("label").get<std::string>(), options_of(group.at("options"))});
    out.content_types = options_of(file.at("contentTypes"));
    return out;
  } catch (const nlohmann::json::exception&) {
    // The file is part of the program: a text that does not read is a broken build.
    std::fputs("fieldValues.json parses\n", stderr);
    std::abort();
  }
}

bool too_long(std::string_view text) {
  return base::count_scalar_values(text) > kMaxTextChars;
}

std::string field_name(QueryField field) {
  return std::string(models::json_form::spelling(field));
}

bool reads_as_number(const std::string& text) {
  return FilterValue{text}.as_number().has_value();
}

// Step 3: sizes, whatever the field.
std::optional<std::string> size_problem(const FilterValue& value) {
  const std::string length = fmt::format("the value is longer than {} characters", kMaxTextChars);
  const std::string items = fmt::format("the value lists more than {} items", kMaxListItems);
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    if (too_long(*text)) return length;
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&value.value)) {
    if (list->size() > kMaxListItems) return items;
    if (std::any_of(list->begin(), list->end(), [](const std::string& s) { return too_long(s); }))
      return length;
  } else if (const auto* numbers = std::get_if<std::vector<double>>(&value.value)) {
    if (numbers->size() > kMaxListItems) return items;
  } else if (const auto* range = std::get_if<FilterValue::StringRange>(&value.value)) {
    if (too_long(range->first) || too_long(range->second)) return length;
  }
  return std::nullopt;
}

std::optional<std::string> not_offered(QueryField field, std::string_view value) {
  const auto& allowed = allowed_values(field);
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return std::nullopt;
  return fmt::format("'{}' is not one of the values the request list offers: {}", value,
                     fmt::join(allowed, ", "));
}

// The two texts of a two-item text list (or text range).
std::optional<std::pair<std::string, std::string>> two_texts(const FilterValue& value) {
  if (const auto* list = std::get_if<std::vector<std::string>>(&value.value); list && list->size() == 2)
    return std::pair{(*list)[0], (*list)[1]};
  if (const auto* range = std::get_if<FilterValue::StringRange>(&value.value)) return *range;
  return std::nullopt;
}

// Step 4: the value's shape for the field's kind and the operator.
std::optional<std::string> shape_problem(const QueryRule& rule, FieldKind kind) {
  const std::string_view op = rule.operator_name;
  const FilterValue& value = rule.value;
  const auto* text = std::get_if<std::string>(&value.value);
  switch (kind) {
    case FieldKind::Text:
      if (op == "isEmpty" || op == "isNotEmpty") return std::nullopt;
      if (!text) return std::string("the value must be a string");
      if (op == "regex") return js_regex::check(*text);
      return std::nullopt;
    case FieldKind::Select:
    case FieldKind::ContentType:
      if (op == "in" || op == "notIn") {
        const auto* list = std::get_if<std::vector<std::string>>(&value.value);
        if (!list) return std::string("the value must be an array of strings");
        if (list->empty()) return std::string("pick at least one value");
        for (const auto& item : *list)
          if (auto refused = not_offered(rule.field, item)) return refused;
        return std::nullopt;
      }
      if (!text) return std::string("the value must be a string");
      return not_offered(rule.field, *text);
    case FieldKind::Number: {
      if (op != "between") {
        if (!value.as_number()) return std::string("the value must be a number");
        return std::nullopt;
      }
      std::optional<std::pair<double, double>> bounds;
      if (const auto* numbers = std::get_if<std::vector<double>>(&value.value);
          numbers && numbers->size() == 2)
        bounds = std::pair{(*numbers)[0], (*numbers)[1]};
      if (const auto* list = std::get_if<std::vector<std::string>>(&value.value);
          list && list->size() == 2 && reads_as_number((*list)[0]) && reads_as_number((*list)[1]))
        bounds = value.as_number_range();
      if (!bounds) return std::string("the value must be two numbers, [min, max]");
      if (bounds->first > bounds->second)
        return std::string("the first bound must not be larger than the second");
      return std::nullopt;
    }
    case FieldKind::Timestamp: {
      if (op != "between") {
        if (!text || !filter::types::parse_filter_timestamp(*text))
          return fmt::format("the value must be a timestamp in {}", kTimestampForms);
        return std::nullopt;
      }
      const auto pair = two_texts(value);
      std::optional<int64_t> from;
      std::optional<int64_t> to;
      if (pair) {
        from = filter::types::parse_filter_timestamp(pair->first);
        to = filter::types::parse_filter_timestamp(pair->second);
      }
      if (!from || !to) return fmt::format("the value must be two timestamps in {}", kTimestampForms);
      if (*from > *to) return std::string("the first timestamp must not be later than the second");
      return std::nullopt;
    }
    case FieldKind::NotEvaluable:
      break;
  }
  return std::nullopt;
}

}  // namespace

const FieldValuesFile& field_values_file() {
  static const FieldValuesFile kValues = parse_field_values();
  return kValues;
}

std::optional<std::string> Walk::group(const QueryRuleGroup& group, std::size_t level) {
  if (level > kMaxGroupDepth)
    return fmt::format("A saved filter nests at most {} groups deep", kMaxGroupDepth);
  if (auto refused = claim(group.id)) return refused;
  for (const auto& member : group.rules) {
    if (const auto* nested = std::get_if<QueryRuleGroup>(&member.value)) {
      if (auto refused = this->group(*nested, level + 1)) return refused;
      continue;
    }
    const auto& rule = std::get<QueryRule>(member.value);
    if (auto refused = claim(rule.id)) return refused;
    if (auto refused = validate_rule(rule)) return refused;
  }
  return std::nullopt;
}

std::optional<std::string> Walk::claim(std::string_view id) {
  if (base::trim_white_space(id).empty())
    return std::string("Every condition and group needs a non-empty id");
  if (ids.contains(id))
    return fmt::format("The id '{}' is used twice: every condition and group needs its own", id);
  ids.emplace(id);
  if (ids.size() > kMaxIds)
    return fmt::format("A saved filter holds at most {} conditions and groups", kMaxIds);
  return std::nullopt;
}

std::optional<std::string> validate_rule(const QueryRule& rule) {
  const FieldKind kind = kind_of(rule.field);
  const std::string field = field_name(rule.field);
  if (kind == FieldKind::NotEvaluable)
    return fmt::format(
        "Condition '{}': the request list cannot evaluate '{}', so a saved filter using it would match "
        "nothing "
        "there. Pass it as the filter of corvane_requests_list instead",
        rule.id, field);
  const auto operators = operators_of(kind);
  if (std::find(operators.begin(), operators.end(), rule.operator_name) == operators.end())
    return fmt::format("Condition '{}': '{}' does not take '{}' in the request list. Use one of: {}", rule.id,
                       field, rule.operator_name, fmt::join(operators, ", "));
  auto problem = size_problem(rule.value);
  if (!problem) problem = shape_problem(rule, kind);
  if (!problem) return std::nullopt;
  return fmt::format("Condition '{}' ({} {}): {}", rule.id, field, rule.operator_name, *problem);
}

}  // namespace corvane::mcp::tools::saved_filters::request_list
