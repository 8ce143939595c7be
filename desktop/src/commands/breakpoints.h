#pragma once
// The bodies of the commands that act on an exchange a breakpoint holds paused.

#include <expected>
#include <memory>
#include <string>

#include "models/rule_common.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::breakpoints {

using State = std::shared_ptr<state::AppState>;

// Whether the paused exchange received the action; false for a hit no longer pending.
bool continue_breakpoint(const State& state, models::BreakpointAction action);
// Aborts the paused exchange when it is still pending; whether it was is not reported.
void cancel_breakpoint(const State& state, const std::string& hit_id);
// The automation hook, refused in this program.
std::expected<void, std::string> e2e_expire_breakpoint();

}  // namespace corvane::commands::breakpoints
