// Privacy redaction.

#include "mcp/tools/traffic/privacy.h"

#include <limits>
#include <variant>
#include <vector>

#include "filter/types.h"

namespace corvane::mcp::tools::traffic::privacy {
namespace {

// Calls `f` on each text a comparison value holds: the text, each text of a list, both range ends.
template <class Value, class F>
void visit_texts(Value& value, F&& f) {
  // `v` is const when the value is, so the same helper serves the rewriting and the read-only
  // walk; alternatives without text match no branch.
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          f(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          for (auto& s : v) f(s);
        } else if constexpr (std::is_same_v<T, filter::types::FilterValue::StringRange>) {
          f(v.first);
          f(v.second);
        }
      },
      value.value);
}

}  // namespace

std::string RedactedTexts::url(std::string_view url) const {
  // The flag is a constant true in these overrides because the object is only handed out when
  // privacy is on.
  return maybe_redact_url(url, true);
}

std::string RedactedTexts::header_value(std::string_view name, std::string_view value) const {
  return redact_header_value(name, value, true);
}

std::optional<std::string> RedactedTexts::body(std::string_view body,
                                               std::optional<std::string_view> content_type) const {
  // No size limit here, so a filter tests the whole body and not just the part a tool would
  // return.
  auto shown = captured_body(body, content_type, std::numeric_limits<std::size_t>::max(), true);
  if (!shown) return std::nullopt;
  return std::move(shown->data);
}

const filter::evaluator::ShownTexts* filter_texts(bool hide_sensitive) {
  // One stateless instance shared by all callers; the pointer stays valid until the program ends
  // and must not be deleted.
  static const RedactedTexts redacted;
  return hide_sensitive ? &redacted : nullptr;
}

// Depth-first walk that descends one call per nesting level and never looks at whether a rule is
// muted.
void for_each_text(filter::types::QueryRuleGroup& query) {
  for (filter::types::QueryRuleOrGroup& child : query.rules) {
    if (auto* group = std::get_if<filter::types::QueryRuleGroup>(&child.value)) {
      for_each_text(*group);
    } else {
      // Only the comparison value is rewritten; the rest of the rule is left as it is.
      visit_texts(std::get<filter::types::QueryRule>(child.value).value,
                  [](std::string& text) { text = redact_text(text).text; });
    }
  }
}

bool query_carries_redaction(const filter::types::QueryRuleGroup& query) {
  for (const filter::types::QueryRuleOrGroup& child : query.rules) {
    if (const auto* group = std::get_if<filter::types::QueryRuleGroup>(&child.value)) {
      if (query_carries_redaction(*group)) return true;
    } else {
      // visit_texts cannot stop early, so the result is gathered here; once set, the short circuit
      // skips further searches within this rule.
      bool hit = false;
      visit_texts(std::get<filter::types::QueryRule>(child.value).value,
                  [&](const std::string& text) { hit = hit || text.find(kRedacted) != std::string::npos; });
      // The first match ends the whole walk, through every enclosing level.
      if (hit) return true;
    }
  }
  return false;
}

}  // namespace corvane::mcp::tools::traffic::privacy
