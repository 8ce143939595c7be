#pragma once
// Per-phase timing of an exchange. Each recorder adds exactly one phase to the stored TimingInfo
// through the state's timing merge: the first value of a phase stays, except breakpoint and script
// time, which add up over the exchange.

#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "proxy/pipeline/context.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

// Pauses and script runs too short to matter leave no trace.
inline constexpr double kMinBreakpointMs = 1.0;
inline constexpr double kMinScriptMs = 0.1;

// Milliseconds with fractions: whole seconds times 1000 plus nanoseconds divided by 1,000,000.
// A negative duration counts as zero.
double duration_ms(std::chrono::nanoseconds duration);

// Start instants are monotonic readings of the state's clock; the time elapsed until the call is
// what gets recorded.
void record_pool_wait_ms(ExchangeContext& context, std::string_view request_id, base::MonoTime start);
void record_request_upload_ms(ExchangeContext& context, std::string_view request_id,
                              std::chrono::nanoseconds duration);
void record_response_download_ms(ExchangeContext& context, std::string_view request_id, base::MonoTime start);
void record_decompress_ms(ExchangeContext& context, std::string_view request_id, double ms);
// Adds nothing under 1 ms.
void record_breakpoint_ms(ExchangeContext& context, std::string_view request_id, base::MonoTime start);
// Adds nothing under 0.1 ms.
void record_script_ms(ExchangeContext& context, std::string_view request_id, base::MonoTime start);

}  // namespace corvane::proxy::pipeline
