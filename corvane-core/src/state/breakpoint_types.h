#pragma once
// The records a breakpoint pause shows and receives: the paused message and the action that
// releases it. Bodies are bytes, as the event and the IPC argument carry them.

#include "models/events.h"
#include "models/rule_common.h"
#include "http/headers.h"

namespace corvane::state {

using models::BreakpointAction;
using models::BreakpointHit;
using models::BreakpointPhase;

}  // namespace corvane::state
