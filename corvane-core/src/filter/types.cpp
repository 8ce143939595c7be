#include "filter/types.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvane::filter::types {

namespace jf = models::json_form;

namespace {

constexpr std::string_view kNoChild = "data did not match any variant of untagged enum QueryRuleOrGroup";
constexpr std::string_view kNoValue = "data did not match any variant of untagged enum FilterValue";

template <class Pair>
void write_pair(models::JsonWriter& w, const Pair& pair) {
  jf::write_value(w, std::vector{pair.first, pair.second});
}

// The alternatives a JSON value fits, in order; ranges are never read (a two-item list is a list).
std::optional<FilterValue> value_from_tree(const nlohmann::json& j) {
  if (j.is_string()) return FilterValue{j.get<std::string>()};
  if (j.is_number()) return FilterValue{j.get<double>()};
  if (j.is_boolean()) return FilterValue{j.get<bool>()};
  if (!j.is_array()) return std::nullopt;
  bool all_strings = true;
  bool all_numbers = true;
  for (const auto& e : j) {
    all_strings = all_strings && e.is_string();
    all_numbers = all_numbers && e.is_number();
  }
  if (all_strings) return FilterValue{j.get<std::vector<std::string>>()};
  if (all_numbers) return FilterValue{j.get<std::vector<double>>()};
  return std::nullopt;
}

}  // namespace

bool operator==(const QueryRuleGroup& a, const QueryRuleGroup& b) {
  return a.id == b.id && a.combinator == b.combinator && a.rules == b.rules && a.negated == b.negated &&
         a.muted == b.muted;
}

bool holds_any_rule(const QueryRuleGroup& group) {
  for (const auto& child : group.rules) {
    if (std::holds_alternative<QueryRule>(child.value)) return true;
    if (holds_any_rule(std::get<QueryRuleGroup>(child.value))) return true;
  }
  return false;
}

void append_filter_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, as d.ddde±XX.
  char buffer[40];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (digits == "0") {
    out += "0.0";
    return;
  }
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
      return;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
}

void write_value(models::JsonWriter& w, const FilterValue& v) {
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, double>) {
          append_filter_number(w.buffer(), held);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          w.begin_array();
          bool first = true;
          for (double n : held) {
            w.element(first);
            append_filter_number(w.buffer(), n);
          }
          w.end_array(first);
        } else if constexpr (std::is_same_v<T, FilterValue::NumberRange>) {
          write_value(w, FilterValue{std::vector{held.first, held.second}});
        } else if constexpr (std::is_same_v<T, FilterValue::StringRange>) {
          write_pair(w, held);
        } else {
          jf::write_value(w, held);
        }
      },
      v.value);
}

void write_value(models::JsonWriter& w, const QueryRuleOrGroup& v) {
  std::visit([&](const auto& held) { jf::write_value(w, held); }, v.value);
}

nlohmann::json to_value_tree(const FilterValue& v) {
  return std::visit(
      [](const auto& held) -> nlohmann::json {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, FilterValue::NumberRange>) {
          return nlohmann::json::array({held.first, held.second});
        } else if constexpr (std::is_same_v<T, FilterValue::StringRange>) {
          return nlohmann::json::array({held.first, held.second});
        } else {
          return jf::to_value_tree(held);
        }
      },
      v.value);
}

nlohmann::json to_value_tree(const QueryRuleOrGroup& v) {
  return std::visit([](const auto& held) { return jf::to_value_tree(held); }, v.value);
}

jf::ReadResult read_value(const nlohmann::json& j, FilterValue& out) {
  auto value = value_from_tree(j);
  if (!value) return std::unexpected(std::string(kNoValue));
  out = std::move(*value);
  return {};
}

jf::ReadResult read_value(const nlohmann::json& j, QueryRuleOrGroup& out) {
  if (QueryRule rule; jf::read_value(j, rule)) {
    out.value = std::move(rule);
    return {};
  }
  if (QueryRuleGroup group; jf::read_value(j, group)) {
    out.value = std::move(group);
    return {};
  }
  return std::unexpected(std::string(kNoChild));
}

jf::TextResult read_text(base::JsonReader& r, FilterValue& out) {
  auto tree = jf::read_text_any(r);
  if (!tree) return std::unexpected(tree.error());
  auto value = value_from_tree(*tree);
  if (!value) return std::unexpected(r.error_here(std::string(kNoValue)));
  out = std::move(*value);
  return {};
}

jf::TextResult read_text(base::JsonReader& r, QueryRuleOrGroup& out) {
  // The child is read over twice, from its own text, so that a key repeated inside it is still
  // refused (a value tree would keep one of the two).
  if (auto kind = r.peek(); !kind) return std::unexpected(kind.error());
  const std::size_t start = r.offset();
  if (auto skipped = r.skip_value(); !skipped) return skipped;
  const std::string_view text = r.source().substr(start, r.offset() - start);
  {
    base::JsonReader attempt(text);
    QueryRule rule;
    if (jf::read_text(attempt, rule)) {
      out.value = std::move(rule);
      return {};
    }
  }
  base::JsonReader attempt(text);
  QueryRuleGroup group;
  if (jf::read_text(attempt, group)) {
    out.value = std::move(group);
    return {};
  }
  return std::unexpected(r.error_here(std::string(kNoChild)));
}

std::expected<QueryRuleGroup, std::string> read_query_text(std::string_view text) {
  return jf::from_json_text<QueryRuleGroup>(text);
}

std::expected<QueryRuleGroup, std::string> read_query_value(const nlohmann::json& value) {
  return jf::from_value_tree<QueryRuleGroup>(value);
}

}  // namespace corvane::filter::types
