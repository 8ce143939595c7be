#pragma once
// What each of the five rule kinds is called wherever the system names it: the kind, the active
// workspace's rule file, the label file messages use, the event that carries the kind's active
// list, the word a not-found message starts with and the tool's name in the switch log. Every layer
// that handles rules reads these instead of writing the five kinds out again.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/literal.h"
#include "models/rule_common.h"

namespace corvane::models {

struct MapLocalRule;
struct BreakpointRule;
struct BlockRule;
struct ThrottleRule;
struct ScriptRule;

// One kind's names: the kind, the rule file, the label, the change event, the not-found word, the switch
// log's label, and the single-rule tools' answer when no rule of the kind has the id ("{}" is the id).
template <RuleKind Kind, base::Literal File, base::Literal Label, base::Literal Event, base::Literal NotFound,
          base::Literal ToolLabel, base::Literal ToolNotFound>
struct RuleKindNames {
  static constexpr RuleKind kKind = Kind;
  static constexpr std::string_view kFile = File.view();
  static constexpr std::string_view kLabel = Label.view();
  static constexpr std::string_view kEvent = Event.view();
  static constexpr std::string_view kNotFound = NotFound.view();
  static constexpr std::string_view kToolLabel = ToolLabel.view();
  static constexpr std::string_view kToolNotFound = ToolNotFound.view();
};

template <class Rule>
struct RuleKindTraits;

template <>
struct RuleKindTraits<MapLocalRule>
    : RuleKindNames<RuleKind::MapLocal, "map_local_rules.json", "map-local rules", "tools:map-local-updated",
                    "Map Local rule", "Map Local", "Map Local rule not found: {}"> {};
template <>
struct RuleKindTraits<BreakpointRule>
    : RuleKindNames<RuleKind::Breakpoints, "breakpoints.json", "breakpoints", "tools:breakpoints-updated",
                    "Breakpoint rule", "Breakpoints", "Breakpoint rule with id '{}' not found"> {};
template <>
struct RuleKindTraits<BlockRule>
    : RuleKindNames<RuleKind::BlockList, "block_rules.json", "block rules", "tools:block-rules-updated",
                    "Block rule", "Block List", "Block rule with id '{}' not found"> {};
template <>
struct RuleKindTraits<ThrottleRule>
    : RuleKindNames<RuleKind::NetworkConditioning, "throttle_rules.json", "throttle rules",
                    "tools:throttle-rules-updated", "Throttle rule", "Network Conditioning",
                    "Throttle rule with id '{}' not found"> {};
template <>
struct RuleKindTraits<ScriptRule>
    : RuleKindNames<RuleKind::Scripting, "script_rules.json", "script rules", "tools:script-rules-updated",
                    "Script rule", "Scripting", "Script rule with id '{}' not found"> {};

// Expands X(record) once per kind, in RuleKind order: the explicit instantiations of the operations
// every kind shares.
#define CORVANE_FOR_EACH_RULE_RECORD(X) \
  X(::corvane::models::MapLocalRule)    \
  X(::corvane::models::BreakpointRule)  \
  X(::corvane::models::BlockRule) X(::corvane::models::ThrottleRule) X(::corvane::models::ScriptRule)

template <class Rule>
inline constexpr RuleKind kind_of = RuleKindTraits<Rule>::kKind;

inline constexpr std::size_t kRuleKindCount = 5;
// The five kinds in RuleKind order.
inline constexpr std::array<RuleKind, kRuleKindCount> kRuleKinds = {
    RuleKind::MapLocal, RuleKind::Breakpoints, RuleKind::BlockList, RuleKind::NetworkConditioning,
    RuleKind::Scripting};

// What reference, bundle and scenario messages call a kind: "Map Local", "Breakpoint", "Block List",
// "Network Conditioning", "Scripting".
constexpr std::string_view kind_label(RuleKind kind) {
  switch (kind) {
    case RuleKind::MapLocal:
      return "Map Local";
    case RuleKind::Breakpoints:
      return "Breakpoint";
    case RuleKind::BlockList:
      return "Block List";
    case RuleKind::NetworkConditioning:
      return "Network Conditioning";
    case RuleKind::Scripting:
      break;
  }
  return "Scripting";
}

// Calls fn(std::type_identity<Rule>{}) for each kind's record, in RuleKind order.
template <class Fn>
void for_each_rule_kind(Fn&& fn) {
  fn(std::type_identity<MapLocalRule>{});
  fn(std::type_identity<BreakpointRule>{});
  fn(std::type_identity<BlockRule>{});
  fn(std::type_identity<ThrottleRule>{});
  fn(std::type_identity<ScriptRule>{});
}

// The same, stopping at the first kind for which fn answers false; false when it stopped.
template <class Fn>
bool for_each_rule_kind_while(Fn&& fn) {
  return fn(std::type_identity<MapLocalRule>{}) && fn(std::type_identity<BreakpointRule>{}) &&
         fn(std::type_identity<BlockRule>{}) && fn(std::type_identity<ThrottleRule>{}) &&
         fn(std::type_identity<ScriptRule>{});
}

// The rules of every kind in a record answering list<Rule>().
template <class Record>
std::size_t rule_total(const Record& record) {
  std::size_t total = 0;
  for_each_rule_kind(
      [&]<class Rule>(std::type_identity<Rule>) { total += record.template get<Rule>().size(); });
  return total;
}

// Calls fn(std::type_identity<Rule>{}) with the record of `kind`.
template <class Fn>
decltype(auto) visit_rule_kind(RuleKind kind, Fn&& fn) {
  switch (kind) {
    case RuleKind::MapLocal:
      return fn(std::type_identity<MapLocalRule>{});
    case RuleKind::Breakpoints:
      return fn(std::type_identity<BreakpointRule>{});
    case RuleKind::BlockList:
      return fn(std::type_identity<BlockRule>{});
    case RuleKind::NetworkConditioning:
      return fn(std::type_identity<ThrottleRule>{});
    case RuleKind::Scripting:
      break;
  }
  return fn(std::type_identity<ScriptRule>{});
}

}  // namespace corvane::models
