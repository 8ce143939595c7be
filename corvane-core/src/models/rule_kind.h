#pragma once
// What each of the five rule kinds is called wherever the system names it: the kind, the active
// workspace's rule file, the label file messages use, the event that carries the kind's active
// list, the word a not-found message starts with and the tool's name in the switch log. Every layer
// that handles rules reads these instead of writing the five kinds out again.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "models/rule_common.h"

namespace corvane::models {

struct MapLocalRule;
struct BreakpointRule;
struct BlockRule;
struct ThrottleRule;
struct ScriptRule;

template <class Rule>
struct RuleKindTraits;

template <>
struct RuleKindTraits<MapLocalRule> {
  static constexpr RuleKind kKind = RuleKind::MapLocal;
  static constexpr std::string_view kFile = "map_local_rules.json";
  static constexpr std::string_view kLabel = "map-local rules";
  static constexpr std::string_view kEvent = "tools:map-local-updated";
  static constexpr std::string_view kNotFound = "Map Local rule";
  static constexpr std::string_view kToolLabel = "Map Local";
  // The single-rule tools' answer when no rule of this kind has the id; "{}" is the id.
  static constexpr std::string_view kToolNotFound = "Map Local rule not found: {}";
};
template <>
struct RuleKindTraits<BreakpointRule> {
  static constexpr RuleKind kKind = RuleKind::Breakpoints;
  static constexpr std::string_view kFile = "breakpoints.json";
  static constexpr std::string_view kLabel = "breakpoints";
  static constexpr std::string_view kEvent = "tools:breakpoints-updated";
  static constexpr std::string_view kNotFound = "Breakpoint rule";
  static constexpr std::string_view kToolLabel = "Breakpoints";
  static constexpr std::string_view kToolNotFound = "Breakpoint rule with id '{}' not found";
};
template <>
struct RuleKindTraits<BlockRule> {
  static constexpr RuleKind kKind = RuleKind::BlockList;
  static constexpr std::string_view kFile = "block_rules.json";
  static constexpr std::string_view kLabel = "block rules";
  static constexpr std::string_view kEvent = "tools:block-rules-updated";
  static constexpr std::string_view kNotFound = "Block rule";
  static constexpr std::string_view kToolLabel = "Block List";
  static constexpr std::string_view kToolNotFound = "Block rule with id '{}' not found";
};
template <>
struct RuleKindTraits<ThrottleRule> {
  static constexpr RuleKind kKind = RuleKind::NetworkConditioning;
  static constexpr std::string_view kFile = "throttle_rules.json";
  static constexpr std::string_view kLabel = "throttle rules";
  static constexpr std::string_view kEvent = "tools:throttle-rules-updated";
  static constexpr std::string_view kNotFound = "Throttle rule";
  static constexpr std::string_view kToolLabel = "Network Conditioning";
  static constexpr std::string_view kToolNotFound = "Throttle rule with id '{}' not found";
};
template <>
struct RuleKindTraits<ScriptRule> {
  static constexpr RuleKind kKind = RuleKind::Scripting;
  static constexpr std::string_view kFile = "script_rules.json";
  static constexpr std::string_view kLabel = "script rules";
  static constexpr std::string_view kEvent = "tools:script-rules-updated";
  static constexpr std::string_view kNotFound = "Script rule";
  static constexpr std::string_view kToolLabel = "Scripting";
  static constexpr std::string_view kToolNotFound = "Script rule with id '{}' not found";
};

// Expands X(record) once per kind, in RuleKind order: the explicit instantiations of the operations
// every kind shares.
#define CORVANE_FOR_EACH_RULE_RECORD(X) \
  X(::corvane::models::MapLocalRule)    \
  X(::corvane::models::BreakpointRule)  \
  X(::corvane::models::BlockRule) X(::corvane::models::ThrottleRule) X(::corvane::models::ScriptRule)

template <class Rule>
inline constexpr RuleKind kind_of = RuleKindTraits<Rule>::kKind;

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

// The list of `Rule` among a record's one list per kind: records that hold the five lists answer
// list<Rule>() through this.
template <class Rule, class... Lists>
auto& list_among(Lists&... lists) {
  constexpr std::size_t index = [] {
    std::size_t at = 0;
    (void)((std::is_same_v<std::remove_const_t<Lists>, std::vector<Rule>> ? false : (++at, true)) && ...);
    return at;
  }();
  static_assert(index < sizeof...(Lists), "no list of that kind");
  return std::get<index>(std::tie(lists...));
}

// The rules of every kind in a record answering list<Rule>().
template <class Record>
std::size_t rule_total(const Record& record) {
  std::size_t total = 0;
  for_each_rule_kind(
      [&]<class Rule>(std::type_identity<Rule>) { total += record.template list<Rule>().size(); });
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
