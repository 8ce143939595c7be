#pragma once
// The pass-through mode tools: read and set what the proxy does with traffic no rule answers. The
// policy is the engine's (one swapped snapshot in AppState, memory only); these tools add the records
// an agent sees and the mode parser. A refused set is an answer with success false, never an error.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_form.h"

namespace corvane::state {
class AppState;
struct PassthroughPolicy;
}  // namespace corvane::state

namespace corvane::mcp::tools::passthrough {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

struct SetPassthroughModeInput {
  std::string mode;  // parsed by the tool, so an unknown mode is a failed result
  std::vector<std::string> allow_hosts;

  static constexpr std::string_view kName = "SetPassthroughModeInput";
  static constexpr std::string_view kDoc[] = {"Input for setting the pass-through mode."};
  static constexpr std::string_view kModeDoc[] = {"`allow`, `denyUnmatched`, or `denyAll`."};
  static constexpr std::string_view kAllowHostsDoc[] = {
      "Hosts that stay reachable in the deny modes, such as `localhost` or `*.internal.test`.",
      "Replaces the previous list; an omitted or empty list clears it. Ports are not part of", "an entry."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"mode", Write::Always, Read::Required, kModeDoc}, self.mode);
    visit(Field{"allowHosts", Write::Always, Read::Default, kAllowHostsDoc}, self.allow_hosts);
  }
  friend bool operator==(const SetPassthroughModeInput&, const SetPassthroughModeInput&) = default;
};

struct GetPassthroughModeInput {
  static constexpr std::string_view kName = "GetPassthroughModeInput";
  static constexpr std::string_view kDoc[] = {"Empty input for reading the pass-through mode."};
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  friend bool operator==(const GetPassthroughModeInput&, const GetPassthroughModeInput&) = default;
};

struct PassthroughModeOutput {
  bool success = true;
  std::string mode;
  std::string source;
  std::vector<std::string> allow_hosts;
  bool containment_active = false;
  bool map_local_enabled = false;
  std::optional<std::string> error;

  // The policy in force, answered as a success; mapLocalEnabled is the engine's switch now.
  static PassthroughModeOutput from_policy(const state::PassthroughPolicy& policy, bool map_local_enabled);
  // The same fields, with success false and the reason.
  static PassthroughModeOutput failure(const state::PassthroughPolicy& policy, bool map_local_enabled,
                                       std::string error);

  static constexpr std::string_view kName = "PassthroughModeOutput";
  static constexpr std::string_view kDoc[] = {"The pass-through policy currently in force."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the call succeeded. Reads always succeed."};
  static constexpr std::string_view kModeDoc[] = {"The active mode: `allow`, `denyUnmatched`, or `denyAll`."};
  static constexpr std::string_view kSourceDoc[] = {
      "Who put the current policy in force: `default`, `manual`, or `scenario`."};
  static constexpr std::string_view kAllowHostsDoc[] = {"Normalized hosts exempt from containment."};
  static constexpr std::string_view kContainmentDoc[] = {
      "Whether the mode can deny requests. False means traffic flows upstream normally."};
  static constexpr std::string_view kMapLocalDoc[] = {
      "Whether Map Local is enabled. In `denyUnmatched` a disabled Map Local denies every",
      "request, because nothing can match."};
  static constexpr std::string_view kErrorDoc[] = {"Error message when the mode or allow-list was rejected."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"mode", Write::Always, Read::Required, kModeDoc}, self.mode);
    visit(Field{"source", Write::Always, Read::Required, kSourceDoc}, self.source);
    visit(Field{"allowHosts", Write::Always, Read::Required, kAllowHostsDoc}, self.allow_hosts);
    visit(Field{"containmentActive", Write::Always, Read::Required, kContainmentDoc},
          self.containment_active);
    visit(Field{"mapLocalEnabled", Write::Always, Read::Required, kMapLocalDoc}, self.map_local_enabled);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const PassthroughModeOutput&, const PassthroughModeOutput&) = default;
};

// "Invalid mode '{mode}'. Use 'allow', 'denyUnmatched', or 'denyAll'." for anything but the three
// names after trimming (the message quotes the mode as given); then the engine's normalisation of
// allowHosts, whose first failure is the answer's error with the policy left as it was.
PassthroughModeOutput set_mode(const state::AppState& state, const SetPassthroughModeInput& input);
PassthroughModeOutput get_mode(const state::AppState& state);

}  // namespace corvane::mcp::tools::passthrough
