#pragma once
// Rule parts that MCP tools take flattened into their arguments object: the authored fields of a new
// block rule and the caller-owned annotations of any new rule. Read from the parsed arguments (or from an
// already-buffered batch entry) with json_form::from_value_tree; keys that belong to other parts of the
// same object are skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "models/block_rule.h"
#include "models/json_form.h"
#include "models/rule_common.h"

namespace corvane::models {

// Taken from whatever the new rule's own fields leave over.
struct McpRuleAnnotationInput {
  std::optional<std::string> external_key;
  std::map<std::string, std::string> tags;

  static constexpr std::string_view kName = "McpRuleAnnotationInput";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(rule_fields::kExternalKey, self.external_key);
    visit(rule_fields::kTags, self.tags);
  }
  friend bool operator==(const McpRuleAnnotationInput&, const McpRuleAnnotationInput&) = default;
};

// A block rule as an agent authors it: no id or timestamps, and enabled unless it says otherwise.
struct NewBlockRuleInput {
  std::string name;
  std::string url_pattern;
  bool enabled = true;
  std::optional<std::string> method;
  BlockAction action;
  std::optional<BlockClientTarget> client;
  std::optional<int32_t> priority;
  McpRuleAnnotationInput annotations;

  static constexpr std::string_view kName = "NewBlockRuleInput";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"name"}, self.name);
    visit(Field{"urlPattern"}, self.url_pattern);
    visit(Field{"enabled", Write::Always, Read::Default}, self.enabled);
    visit(Field{"method", Write::WhenPresent, Read::Default}, self.method);
    visit(Field{"action", Write::Always, Read::Default}, self.action);
    visit(Field{"client", Write::WhenPresent, Read::Default}, self.client);
    visit(rule_fields::kPriority, self.priority);
    // Read after the rule's own fields are settled, so a missing name is reported before a bad tag.
    McpRuleAnnotationInput::json_fields(self.annotations, json_form::deferred(visit));
  }
  friend bool operator==(const NewBlockRuleInput&, const NewBlockRuleInput&) = default;
};

}  // namespace corvane::models
