#pragma once
// The ten fields every rule record carries, and the small records through which the rest of the system
// names a rule kind or refers to a rule.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/timestamp.h"
#include "models/json_form.h"

namespace corvane::models {

// The rule records embed this and list its fields where their key order puts them: "id", "name" and
// "urlPattern" first, "priority" to "updatedAt" last, "enabled" and "method" wherever the record's layout
// places them.
struct RuleCommon {
  std::string id{};
  std::string name{};
  std::string url_pattern{};
  bool enabled = true;
  std::optional<std::string> method{};
  std::optional<int32_t> priority{};  // absent ranks as 0; higher wins
  std::optional<std::string> external_key{};
  std::map<std::string, std::string> tags{};  // ordered by the names' UTF-8 bytes
  base::Timestamp created_at{};
  base::Timestamp updated_at{};

  friend bool operator==(const RuleCommon&, const RuleCommon&) = default;
};

namespace rule_fields {
using json_form::Field;
using json_form::Read;
using json_form::Write;

inline constexpr Field kId{"id"};
inline constexpr Field kName{"name"};
inline constexpr Field kUrlPattern{"urlPattern"};
inline constexpr Field kEnabled{"enabled"};
// Optional, not defaulted: a positional array must reach it (null allowed), an object may leave it out.
inline constexpr Field kMethod{"method", Write::WhenPresent, Read::Optional};
inline constexpr Field kPriority{"priority", Write::WhenPresent, Read::Default};
inline constexpr Field kExternalKey{"externalKey", Write::WhenPresent, Read::Default};
inline constexpr Field kTags{"tags", Write::WhenNotEmpty, Read::Default};
inline constexpr Field kCreatedAt{"createdAt", Write::Always, Read::Default};
inline constexpr Field kUpdatedAt{"updatedAt", Write::Always, Read::Default};

// "id", "name", "urlPattern".
template <class C, class V>
void head(C& common, V& visit) {
  visit(kId, common.id);
  visit(kName, common.name);
  visit(kUrlPattern, common.url_pattern);
}
template <class C, class V>
void enabled(C& common, V& visit) {
  visit(kEnabled, common.enabled);
}
template <class C, class V>
void method(C& common, V& visit) {
  visit(kMethod, common.method);
}
// "priority", "externalKey", "tags", "createdAt", "updatedAt".
template <class C, class V>
void tail(C& common, V& visit) {
  visit(kPriority, common.priority);
  visit(kExternalKey, common.external_key);
  visit(kTags, common.tags);
  visit(kCreatedAt, common.created_at);
  visit(kUpdatedAt, common.updated_at);
}
}  // namespace rule_fields

// Which of the five tools a rule belongs to.
enum class RuleKind : uint8_t { MapLocal, Breakpoints, BlockList, NetworkConditioning, Scripting };

// What a scenario import does with the shared rules a bundle carries.
enum class SharedRuleDisposition : uint8_t { Merge, Omit };

}  // namespace corvane::models

template <>
struct corvane::models::json_form::EnumForm<corvane::models::RuleKind> {
  static constexpr std::string_view kName = "RuleKind";
  static constexpr std::array<std::string_view, 5> kSpellings = {"mapLocal", "breakpoints", "blockList",
                                                                 "networkConditioning", "scripting"};
};

template <>
struct corvane::models::json_form::EnumForm<corvane::models::SharedRuleDisposition> {
  static constexpr std::string_view kName = "SharedRuleDisposition";
  static constexpr std::array<std::string_view, 2> kSpellings = {"merge", "omit"};
};

namespace corvane::models {

namespace rule_fields {
// Records with one member per tool list them in RuleKind order, keyed by the kind's spelling.
template <class V, class... M>
void per_tool(V& visit, json_form::Write write, json_form::Read read, M&... members) {
  static_assert(sizeof...(M) == 5, "one member per rule kind");
  uint8_t kind = 0;
  (visit(json_form::Field{json_form::spelling(static_cast<RuleKind>(kind++)), write, read}, members), ...);
}
}  // namespace rule_fields

// Where a newly added rule is placed within its workspace. Only read (an IPC argument).
struct RuleAssignmentTarget {
  struct Scenario {
    static constexpr std::string_view kTag = "scenario";
    static constexpr std::string_view kVariantName = "Scenario";
    std::string scenario_id;
    template <class Self, class V>
    static void json_fields(Self& self, V&& visit) {
      visit(json_form::Field{"scenarioId"}, self.scenario_id);
    }
    friend bool operator==(const Scenario&, const Scenario&) = default;
  };
  // A shared rule of the workspace, applied on top of every scenario.
  struct Shared {
    static constexpr std::string_view kTag = "shared";
    static constexpr std::string_view kVariantName = "Shared";
    template <class Self, class V>
    static void json_fields(Self&, V&&) {}
    friend bool operator==(const Shared&, const Shared&) = default;
  };
  // Stored in the rule library and referenced by nothing, so it matches no traffic until assigned.
  struct RuleLibrary {
    static constexpr std::string_view kTag = "ruleLibrary";
    static constexpr std::string_view kVariantName = "RuleLibrary";
    template <class Self, class V>
    static void json_fields(Self&, V&&) {}
    friend bool operator==(const RuleLibrary&, const RuleLibrary&) = default;
  };

  static constexpr std::string_view kName = "RuleAssignmentTarget";
  std::variant<Scenario, Shared, RuleLibrary> value;
  friend bool operator==(const RuleAssignmentTarget&, const RuleAssignmentTarget&) = default;
};

// One shared rule that a scenario import left out. Only written.
struct OmittedSharedRule {
  RuleKind tool = RuleKind::MapLocal;
  std::string rule_id;
  std::string rule_name;

  static constexpr std::string_view kName = "OmittedSharedRule";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"tool"}, self.tool);
    visit(json_form::Field{"ruleId"}, self.rule_id);
    visit(json_form::Field{"ruleName"}, self.rule_name);
  }
  friend bool operator==(const OmittedSharedRule&, const OmittedSharedRule&) = default;
};

// The rule that made up a response instead of forwarding the request to the origin.
struct AnsweringRule {
  std::string id;                           // the exact stored rule
  std::optional<std::string> external_key;  // the rule's external key when it answered

  static constexpr std::string_view kName = "AnsweringRule";
  static constexpr std::string_view kDoc[] = {
      "The concrete rule that produced a synthetic response.",
      "",
      "Today only Map Local answers requests, but keeping the attribution generic",
      "avoids coupling captured-traffic records to one tool. `external_key` is the",
      "caller-owned stable identity; `id` always identifies the exact stored rule.",
  };
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"id"}, self.id);
    visit(json_form::Field{"externalKey", json_form::Write::WhenPresent, json_form::Read::Default},
          self.external_key);
  }
  friend bool operator==(const AnsweringRule&, const AnsweringRule&) = default;
};

// The decision for one exchange a breakpoint holds paused. Only read (the "action" argument). An absent
// replacement leaves that part of the message as it is.
struct BreakpointAction {
  std::string hit_id;
  bool continue_request = false;  // false aborts the paused message
  std::optional<std::string> url;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;  // in order, duplicates kept
  std::optional<std::vector<uint8_t>> body;
  std::optional<uint16_t> status_code;

  static constexpr std::string_view kName = "BreakpointAction";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"hitId"}, self.hit_id);
    visit(Field{"continueRequest"}, self.continue_request);
    visit(Field{"url", Write::WhenPresent, Read::Optional}, self.url);
    visit(Field{"headers", Write::WhenPresent, Read::Optional}, self.headers);
    visit(Field{"body", Write::WhenPresent, Read::Optional}, self.body);
    visit(Field{"statusCode", Write::WhenPresent, Read::Optional}, self.status_code);
  }
  friend bool operator==(const BreakpointAction&, const BreakpointAction&) = default;
};

// Readers from a JSON value (IPC arguments). Each returns the whole value or the error message alone.
std::expected<RuleKind, std::string> read_rule_kind(const nlohmann::json& value);
std::expected<SharedRuleDisposition, std::string> read_shared_rule_disposition(const nlohmann::json& value);
std::expected<RuleAssignmentTarget, std::string> read_rule_assignment_target(const nlohmann::json& value);
// A missing or null argument means that no target was given.
std::expected<std::optional<RuleAssignmentTarget>, std::string> read_optional_assignment_target(
    const nlohmann::json* value);
std::expected<BreakpointAction, std::string> read_breakpoint_action(const nlohmann::json& value);

}  // namespace corvane::models
