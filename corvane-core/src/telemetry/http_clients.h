#pragma once
// The clients behind the feature-flag service and the crash-report tracker: JSON over libcurl, the
// blocking part on the blocking pool or a sender thread. Both stay unused unless the build names a
// service, so an ordinary build sends nothing.

#include <chrono>
#include <memory>
#include <string>

#include "base/limits.h"
#include "telemetry/error_tracking.h"
#include "telemetry/feature_flags.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::telemetry {

// Flags and payloads for one distinct id from "{endpoint}/flags": the request
// {"api_key", "distinct_id"}, the answer {"flags": {name: bool|string}, "payloads": {name: json}}.
// Creation asks the service once, so a service that does not answer in time leaves flags off.
// `pool` null: the process's blocking pool.
feature_flags::FeatureFlagClientFactory http_feature_flag_client_factory(base::BlockingPool* pool = nullptr);

struct CrashReportSendLimits {
  std::size_t queue_events = base::kTelemetryLimits.crash_report_queue_events;
  std::uint64_t event_bytes = base::kTelemetryLimits.crash_report_event_bytes;
  std::uint32_t events_per_minute = base::kTelemetryLimits.crash_report_events_per_minute;
  std::chrono::milliseconds request_timeout{base::kTelemetryLimits.crash_report_request_timeout_ms};
};

// Events as JSON to "{scheme}://{host}[:{port}]/{path}api/{project}/events" with the DSN's key in
// "X-Corvane-Report-Key"; capture only queues, a sender thread posts.
error_tracking::CrashReportClientFactory http_crash_report_client_factory(CrashReportSendLimits limits = {});

// The JSON of one event, as the sender posts it.
nlohmann::json crash_report_json(const error_tracking::ReportEvent& event, const std::string& event_id,
                                 const error_tracking::CrashReportClientOptions& options);

}  // namespace corvane::telemetry
