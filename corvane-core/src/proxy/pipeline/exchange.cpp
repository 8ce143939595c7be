// The pipeline's record of an exchange in flight.

#include "proxy/pipeline/exchange.h"

namespace corvane::proxy::pipeline {

std::string_view end_text(ExchangeEnd end) {
  switch (end) {
    case ExchangeEnd::InFlight:
      return "in flight";
    case ExchangeEnd::Refused:
      return "refused";
    case ExchangeEnd::Local:
      return "answered locally";
    case ExchangeEnd::Failed:
      return "failed";
    case ExchangeEnd::Answered:
      return "answered";
    case ExchangeEnd::Upgraded:
      return "upgraded";
    case ExchangeEnd::Closed:
      return "closed";
  }
  return "in flight";
}

void Exchange::build_record(const ExchangeContext& context) {
  auto [scenario_id, scenario_name] = context.active_scenario_attribution();
  record.id = id;
  record.method = method;
  record.url = full_url;
  record.headers = recorded_header_pairs(header_pairs);
  if (body) record.body = models::to_bytes(body->view());
  record.timestamp = context.now();
  record.client = app_name;
  record.simulator = simulator;
  record.scenario_id = std::move(scenario_id);
  record.scenario_name = std::move(scenario_name);
}

}  // namespace corvane::proxy::pipeline
