#pragma once
// One value per rule kind: five named members (the names records and their readers use), reached by
// the kind's record type, by the kind, or all five in RuleKind order. Records that hold something per
// kind (rule lists, id lists, counts, switches) are built on it instead of spelling the five out.

#include <type_traits>

#include "models/json_form.h"
#include "models/rule_common.h"
#include "models/rule_kind.h"

namespace corvane::models {

template <template <class> class Slot>
struct PerRuleKind {
  Slot<MapLocalRule> map_local{};
  Slot<BreakpointRule> breakpoints{};
  Slot<BlockRule> block_list{};
  Slot<ThrottleRule> network_conditioning{};
  Slot<ScriptRule> scripting{};

  // Whether all five members share one type, so that a kind known only at run time reaches one.
  static constexpr bool kUniform = std::is_same_v<Slot<MapLocalRule>, Slot<BreakpointRule>> &&
                                   std::is_same_v<Slot<MapLocalRule>, Slot<BlockRule>> &&
                                   std::is_same_v<Slot<MapLocalRule>, Slot<ThrottleRule>> &&
                                   std::is_same_v<Slot<MapLocalRule>, Slot<ScriptRule>>;

  template <class Rule>
  Slot<Rule>& get() {
    return member<Rule>(*this);
  }
  template <class Rule>
  const Slot<Rule>& get() const {
    return member<Rule>(*this);
  }

  auto& at(RuleKind kind) requires kUniform { return at_of(*this, kind); }
  const auto& at(RuleKind kind) const requires kUniform { return at_of(*this, kind); }

  // fn(kind, member) for each kind, in RuleKind order.
  template <class Fn>
  void for_each(Fn&& fn) {
    each(*this, fn);
  }
  template <class Fn>
  void for_each(Fn&& fn) const {
    each(*this, fn);
  }

  // The five members keyed by their kinds' spellings ("mapLocal", "breakpoints", ...), in kind order.
  template <class Self, class V>
  static void kind_fields(Self& self, V& visit, json_form::Write write, json_form::Read read) {
    rule_fields::per_tool(visit, write, read, self.map_local, self.breakpoints, self.block_list,
                          self.network_conditioning, self.scripting);
  }

  friend bool operator==(const PerRuleKind&, const PerRuleKind&) = default;

 private:
  template <class Rule, class Self>
  static auto& member(Self& self) {
    if constexpr (std::is_same_v<Rule, MapLocalRule>)
      return self.map_local;
    else if constexpr (std::is_same_v<Rule, BreakpointRule>)
      return self.breakpoints;
    else if constexpr (std::is_same_v<Rule, BlockRule>)
      return self.block_list;
    else if constexpr (std::is_same_v<Rule, ThrottleRule>)
      return self.network_conditioning;
    else {
      static_assert(std::is_same_v<Rule, ScriptRule>, "not a rule record");
      return self.scripting;
    }
  }
  template <class Self>
  static auto& at_of(Self& self, RuleKind kind) {
    switch (kind) {
      case RuleKind::MapLocal:
        return self.map_local;
      case RuleKind::Breakpoints:
        return self.breakpoints;
      case RuleKind::BlockList:
        return self.block_list;
      case RuleKind::NetworkConditioning:
        return self.network_conditioning;
      case RuleKind::Scripting:
        break;
    }
    return self.scripting;
  }
  template <class Self, class Fn>
  static void each(Self& self, Fn& fn) {
    fn(RuleKind::MapLocal, self.map_local);
    fn(RuleKind::Breakpoints, self.breakpoints);
    fn(RuleKind::BlockList, self.block_list);
    fn(RuleKind::NetworkConditioning, self.network_conditioning);
    fn(RuleKind::Scripting, self.scripting);
  }
};

// The same value type for every kind.
template <class T>
struct SameForEveryKind {
  template <class>
  using Slot = T;
};
template <class T>
using PerKind = PerRuleKind<SameForEveryKind<T>::template Slot>;

// A list of each kind's rule records.
template <class Rule>
using RuleVector = std::vector<Rule>;
using RuleLists = PerRuleKind<RuleVector>;

}  // namespace corvane::models
