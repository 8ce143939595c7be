#pragma once
// What each of the five rule kinds is called wherever the system names it, and what sets it apart
// where rules of every kind are handled alike: one descriptor per kind. Every layer that handles rules
// reads these instead of writing the five kinds out again.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/literal.h"
#include "models/rule_common.h"

namespace corvane::models {

struct MapLocalRule;
struct BreakpointRule;
struct BlockRule;
struct ThrottleRule;
struct ScriptRule;

struct MapLocalRuleFields;
struct BreakpointRuleFields;
struct BlockRuleFields;
struct ThrottleRuleFields;
struct ScriptRuleFields;

// What every kind's descriptor shares unless it says otherwise: the descriptions of the single-rule
// tools' error and success fields, and the hooks as most kinds answer them.
struct RuleKindDefaults {
  static constexpr std::string_view kAddErrorDoc = "Error message if the operation failed.";
  static constexpr std::string_view kUpdateErrorDoc = "Error message if the operation failed.";
  static constexpr std::string_view kRemoveSuccessDoc = "Whether the operation was successful (always true).";
  static constexpr bool kCompiled = true;
  static constexpr bool kManagedPayload = false;
  static constexpr bool kBoundedDelays = false;
  static constexpr bool kAddAnswersNewId = false;
  static constexpr bool kUpdateNamesVanished = false;
  static constexpr bool kListsTunnelGap = false;
  static constexpr bool kLoadReportsRefusal = true;
};

// One kind's descriptor, a specialization per record with these members:
//   kKind          the kind
//   kFile          the active workspace's rule file
//   kLabel         what file messages call its rules ("map-local rules")
//   kEvent         the event that carries the kind's active list
//   kRecordLabel   the word its tool records' descriptions use ("Output from adding a <label> rule.");
//                  with " rule" it starts a not-found message (kNotFoundOf)
//   kListingLabel  what reference, bundle, scenario and listing-filter texts call it (kind_label)
//   kToolLabel     the tool's name in the switch log
//   kToolNotFound  the single-rule tools' answer when no rule of the kind has the id ("{}" is the id)
//   kRecordStem, kRecordStems  the tool records' names ("Add<Stem>Output", "List<Stems>Input")
//   kAddErrorDoc, kUpdateErrorDoc, kRemoveSuccessDoc  those fields' descriptions (RuleKindDefaults)
//   Fields         the authored fields of its add and update inputs
// and the hooks through which the shared rule code asks what sets a kind apart (RuleKindDefaults
// gives the answer most kinds give):
//   kCompiled          the engine compiles its rules into matchers (map local's live in their manager)
//   kManagedPayload    a rule may own a payload file in the workspace's managed folder
//   kBoundedDelays     its delays are checked against the conditioning limit before it is stored
//   kAddAnswersNewId   a failed single-rule add still answers the id it drew, and is logged
//   kUpdateNamesVanished  a failed single-rule update is logged, and one whose rule went away
//                      meanwhile says so rather than answering the found flag
//   kListsTunnelGap    its full listing says when a rule cannot stop the host it names
//   kLoadReportsRefusal  a stored rule the engine refuses is reported when the workspace loads
template <class Rule>
struct RuleKindTraits;

template <>
struct RuleKindTraits<MapLocalRule> : RuleKindDefaults {
  static constexpr RuleKind kKind = RuleKind::MapLocal;
  static constexpr std::string_view kFile = "map_local_rules.json";
  static constexpr std::string_view kLabel = "map-local rules";
  static constexpr std::string_view kEvent = "tools:map-local-updated";
  static constexpr base::Literal kRecordLabel{"Map Local"};
  static constexpr base::Literal kListingLabel{"Map Local"};
  static constexpr std::string_view kToolLabel = "Map Local";
  static constexpr std::string_view kToolNotFound = "Map Local rule not found: {}";
  static constexpr base::Literal kRecordStem{"MapLocalRule"};
  static constexpr base::Literal kRecordStems{"MapLocalRules"};
  static constexpr std::string_view kAddErrorDoc = "Why the rule was rejected, when `success` is false.";
  static constexpr std::string_view kUpdateErrorDoc = "Why the update was rejected, when `success` is false.";
  static constexpr std::string_view kRemoveSuccessDoc = "Whether the operation was successful.";
  using Fields = MapLocalRuleFields;
  static constexpr bool kCompiled = false;
  static constexpr bool kManagedPayload = true;
  static constexpr bool kAddAnswersNewId = true;
  static constexpr bool kUpdateNamesVanished = true;
  static constexpr bool kLoadReportsRefusal = false;
};

template <>
struct RuleKindTraits<BreakpointRule> : RuleKindDefaults {
  static constexpr RuleKind kKind = RuleKind::Breakpoints;
  static constexpr std::string_view kFile = "breakpoints.json";
  static constexpr std::string_view kLabel = "breakpoints";
  static constexpr std::string_view kEvent = "tools:breakpoints-updated";
  static constexpr base::Literal kRecordLabel{"Breakpoint"};
  static constexpr base::Literal kListingLabel{"Breakpoint"};
  static constexpr std::string_view kToolLabel = "Breakpoints";
  static constexpr std::string_view kToolNotFound = "Breakpoint rule with id '{}' not found";
  static constexpr base::Literal kRecordStem{"Breakpoint"};
  static constexpr base::Literal kRecordStems{"Breakpoints"};
  using Fields = BreakpointRuleFields;
};

template <>
struct RuleKindTraits<BlockRule> : RuleKindDefaults {
  static constexpr RuleKind kKind = RuleKind::BlockList;
  static constexpr std::string_view kFile = "block_rules.json";
  static constexpr std::string_view kLabel = "block rules";
  static constexpr std::string_view kEvent = "tools:block-rules-updated";
  static constexpr base::Literal kRecordLabel{"Block"};
  static constexpr base::Literal kListingLabel{"Block List"};
  static constexpr std::string_view kToolLabel = "Block List";
  static constexpr std::string_view kToolNotFound = "Block rule with id '{}' not found";
  static constexpr base::Literal kRecordStem{"BlockRule"};
  static constexpr base::Literal kRecordStems{"BlockRules"};
  using Fields = BlockRuleFields;
  static constexpr bool kListsTunnelGap = true;
};

template <>
struct RuleKindTraits<ThrottleRule> : RuleKindDefaults {
  static constexpr RuleKind kKind = RuleKind::NetworkConditioning;
  static constexpr std::string_view kFile = "throttle_rules.json";
  static constexpr std::string_view kLabel = "throttle rules";
  static constexpr std::string_view kEvent = "tools:throttle-rules-updated";
  static constexpr base::Literal kRecordLabel{"Throttle"};
  static constexpr base::Literal kListingLabel{"Network Conditioning"};
  static constexpr std::string_view kToolLabel = "Network Conditioning";
  static constexpr std::string_view kToolNotFound = "Throttle rule with id '{}' not found";
  static constexpr base::Literal kRecordStem{"ThrottleRule"};
  static constexpr base::Literal kRecordStems{"ThrottleRules"};
  static constexpr std::string_view kAddErrorDoc =
      "Error message if validation failed (invalid glob or delay too large).";
  static constexpr std::string_view kUpdateErrorDoc =
      "Error message if the rule was not found or validation failed.";
  static constexpr std::string_view kRemoveSuccessDoc = "Whether the rule was found and removed.";
  using Fields = ThrottleRuleFields;
  static constexpr bool kBoundedDelays = true;
};

template <>
struct RuleKindTraits<ScriptRule> : RuleKindDefaults {
  static constexpr RuleKind kKind = RuleKind::Scripting;
  static constexpr std::string_view kFile = "script_rules.json";
  static constexpr std::string_view kLabel = "script rules";
  static constexpr std::string_view kEvent = "tools:script-rules-updated";
  static constexpr base::Literal kRecordLabel{"Script"};
  static constexpr base::Literal kListingLabel{"Scripting"};
  static constexpr std::string_view kToolLabel = "Scripting";
  static constexpr std::string_view kToolNotFound = "Script rule with id '{}' not found";
  static constexpr base::Literal kRecordStem{"ScriptRule"};
  static constexpr base::Literal kRecordStems{"ScriptRules"};
  static constexpr std::string_view kAddErrorDoc =
      "Error message if validation failed (invalid glob or Rhai source).";
  static constexpr std::string_view kUpdateErrorDoc =
      "Error message if the rule was not found or validation failed.";
  static constexpr std::string_view kRemoveSuccessDoc = "Whether the rule was found and removed.";
  using Fields = ScriptRuleFields;
};

// The start of a kind's not-found message: "Map Local rule", "Breakpoint rule", "Block rule", ...
template <class Rule>
inline constexpr std::string_view kNotFoundOf = base::joined<RuleKindTraits<Rule>::kRecordLabel, " rule">;

// Expands X(record) once per kind, in RuleKind order: the explicit instantiations of the operations
// every kind shares.
#define CORVANE_FOR_EACH_RULE_RECORD(X) \
  X(::corvane::models::MapLocalRule)    \
  X(::corvane::models::BreakpointRule)  \
  X(::corvane::models::BlockRule) X(::corvane::models::ThrottleRule) X(::corvane::models::ScriptRule)

template <class Rule>
inline constexpr RuleKind kind_of = RuleKindTraits<Rule>::kKind;

// One rule record of any kind; the alternatives are in RuleKind order.
using AnyRule = std::variant<MapLocalRule, BreakpointRule, BlockRule, ThrottleRule, ScriptRule>;

inline constexpr std::size_t kRuleKindCount = 5;
// The five kinds in RuleKind order.
inline constexpr std::array<RuleKind, kRuleKindCount> kRuleKinds = {
    RuleKind::MapLocal, RuleKind::Breakpoints, RuleKind::BlockList, RuleKind::NetworkConditioning,
    RuleKind::Scripting};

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
constexpr decltype(auto) visit_rule_kind(RuleKind kind, Fn&& fn) {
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

// What reference, bundle and scenario messages call a kind: "Map Local", "Breakpoint", "Block List",
// "Network Conditioning", "Scripting".
constexpr std::string_view kind_label(RuleKind kind) {
  return visit_rule_kind(
      kind, []<class Rule>(std::type_identity<Rule>) { return RuleKindTraits<Rule>::kListingLabel.view(); });
}

}  // namespace corvane::models
