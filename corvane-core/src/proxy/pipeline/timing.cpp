// The recorders of an exchange's per-phase timing.

#include "proxy/pipeline/timing.h"

#include "models/exchange.h"

namespace corvane::proxy::pipeline {
namespace {

double elapsed_ms(const ExchangeContext& context, base::MonoTime start) {
  return duration_ms(context.clock().monotonic_now() - start);
}

void merge(ExchangeContext& context, std::string_view request_id,
           std::optional<double> models::TimingInfo::*field, double ms) {
  models::TimingInfo timing;
  timing.*field = ms;
  context.capture().merge_timing(request_id, timing);
}

}  // namespace

double duration_ms(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0.0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = duration - seconds;
  return static_cast<double>(seconds.count()) * 1000.0 + static_cast<double>(nanos.count()) / 1'000'000.0;
}

void record_pool_wait_ms(ExchangeContext& context, std::string_view request_id, base::MonoTime start) {
  merge(context, request_id, &models::TimingInfo::pool_wait_ms, elapsed_ms(context, start));
}

void record_request_upload_ms(ExchangeContext& context, std::string_view request_id,
                              std::chrono::nanoseconds duration) {
  merge(context, request_id, &models::TimingInfo::request_upload_ms, duration_ms(duration));
}

void record_response_download_ms(ExchangeContext& context, std::string_view request_id,
                                 base::MonoTime start) {
  merge(context, request_id, &models::TimingInfo::response_download_ms, elapsed_ms(context, start));
}

void record_decompress_ms(ExchangeContext& context, std::string_view request_id, double ms) {
  merge(context, request_id, &models::TimingInfo::decompress_ms, ms);
}

void record_breakpoint_ms(ExchangeContext& context, std::string_view request_id, base::MonoTime start) {
  const double ms = elapsed_ms(context, start);
  if (ms < kMinBreakpointMs) return;
  merge(context, request_id, &models::TimingInfo::breakpoint_ms, ms);
}

void record_script_ms(ExchangeContext& context, std::string_view request_id, base::MonoTime start) {
  const double ms = elapsed_ms(context, start);
  if (ms < kMinScriptMs) return;
  merge(context, request_id, &models::TimingInfo::script_ms, ms);
}

}  // namespace corvane::proxy::pipeline
