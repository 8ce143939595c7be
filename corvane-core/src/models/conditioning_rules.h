#pragma once
// The three rule records without nested parts: network-conditioning (throttle), breakpoint and script.

#include <cstdint>
#include <string>

#include "models/canonical_rule.h"
#include "models/rule_common.h"

namespace corvane::models {

// Delays a matching request before it is forwarded and its response before it is passed back.
struct ThrottleRule {
  RuleCommon common;
  uint64_t request_delay_ms = 0;  // 0 means no delay on that side
  uint64_t response_delay_ms = 0;

  static constexpr std::string_view kName = "ThrottleRule";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    rule_fields::head(self.common, visit);
    rule_fields::enabled(self.common, visit);
    rule_fields::method(self.common, visit);
    visit(json_form::exact_width(
              json_form::Field{"requestDelayMs", json_form::Write::Always, json_form::Read::Default}),
          self.request_delay_ms);
    visit(json_form::exact_width(
              json_form::Field{"responseDelayMs", json_form::Write::Always, json_form::Read::Default}),
          self.response_delay_ms);
    rule_fields::tail(self.common, visit);
  }
  friend bool operator==(const ThrottleRule&, const ThrottleRule&) = default;
};

// Pauses a matching request, its response, or both, for the user to decide.
struct BreakpointRule {
  RuleCommon common;
  bool break_request = false;
  bool break_response = false;

  static constexpr std::string_view kName = "BreakpointRule";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    rule_fields::head(self.common, visit);
    visit(json_form::Field{"breakRequest"}, self.break_request);
    visit(json_form::Field{"breakResponse"}, self.break_response);
    rule_fields::enabled(self.common, visit);
    rule_fields::method(self.common, visit);
    rule_fields::tail(self.common, visit);
  }
  friend bool operator==(const BreakpointRule&, const BreakpointRule&) = default;
};

// Runs a Rhai script on a matching request, its response, or both. The text is kept as written; the
// rule library refuses one that does not compile.
struct ScriptRule {
  RuleCommon common;
  std::string script;
  bool run_on_request = false;
  bool run_on_response = false;

  static constexpr std::string_view kName = "ScriptRule";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    rule_fields::head(self.common, visit);
    visit(json_form::Field{"script"}, self.script);
    rule_fields::enabled(self.common, visit);
    visit(json_form::Field{"runOnRequest", json_form::Write::Always, json_form::Read::Default},
          self.run_on_request);
    visit(json_form::Field{"runOnResponse", json_form::Write::Always, json_form::Read::Default},
          self.run_on_response);
    rule_fields::method(self.common, visit);
    rule_fields::tail(self.common, visit);
  }
  friend bool operator==(const ScriptRule&, const ScriptRule&) = default;
};

}  // namespace corvane::models
