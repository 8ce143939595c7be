// The running engine's exchange context: each call goes to the state.

#include "proxy/pipeline/context.h"

#include "rules/engine.h"
#include "state/app_state.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::pipeline {

const base::Clock& AppStateContext::clock() const {
  return state_->clock();
}

const std::shared_ptr<rules::RuleEngine>& AppStateContext::rule_engine() const {
  return state_->rule_engine();
}

bool AppStateContext::map_local_enabled() const {
  return state_->map_local_enabled();
}

bool AppStateContext::block_list_enabled() const {
  return state_->block_list_enabled();
}

bool AppStateContext::scripting_enabled() const {
  return state_->scripting_enabled();
}

bool AppStateContext::has_matching_request_breakpoint(std::string_view url, std::string_view method) const {
  return state_->has_matching_request_breakpoint(url, method);
}

bool AppStateContext::has_matching_response_breakpoint(std::string_view url, std::string_view method) const {
  return state_->has_matching_response_breakpoint(url, method);
}

bool AppStateContext::has_matching_request_script(std::string_view url, std::string_view method) const {
  return state_->has_matching_request_script(url, method);
}

bool AppStateContext::has_matching_map_local(std::string_view url, std::string_view method) const {
  return state_->has_matching_map_local(url, method);
}

std::optional<rules::ThrottleDelays> AppStateContext::get_throttle_delays(std::string_view url,
                                                                          std::string_view method) const {
  return state_->get_throttle_delays(url, method);
}

state::PassthroughControl& AppStateContext::passthrough() const {
  return state_->passthrough();
}

std::optional<std::string> AppStateContext::should_break(std::string_view url, std::string_view method,
                                                         models::BreakpointPhase phase) const {
  return state_->should_break(url, method, phase);
}

void AppStateContext::track_request_breakpoint_rule(std::string_view request_id, std::string_view rule_id) {
  state_->track_request_breakpoint_rule(request_id, rule_id);
}

void AppStateContext::clear_request_breakpoint_rule(std::string_view request_id) {
  state_->clear_request_breakpoint_rule(request_id);
}

std::optional<std::string> AppStateContext::get_tracked_response_breakpoint_rule(
    std::string_view request_id) const {
  return state_->get_tracked_response_breakpoint_rule(request_id);
}

boost::asio::awaitable<std::optional<models::BreakpointAction>> AppStateContext::wait_for_breakpoint(
    std::string rule_id, std::string request_id, std::string method, std::string url,
    models::HeaderList headers, std::optional<models::Bytes> body, std::optional<uint16_t> status,
    models::BreakpointPhase phase) {
  return state_->wait_for_breakpoint(std::move(rule_id), std::move(request_id), std::move(method),
                                     std::move(url), std::move(headers), std::move(body), status, phase);
}

state::ScenarioAttribution AppStateContext::active_scenario_attribution() const {
  return state_->active_scenario_attribution();
}

state::ScenarioAttribution AppStateContext::request_scenario_attribution(std::string_view request_id) const {
  return state_->request_scenario_attribution(request_id);
}

models::CaptureSink& AppStateContext::capture() const {
  return state_->traffic();
}

state::TrafficStore& AppStateContext::traffic() const {
  return state_->traffic();
}

state::Events& AppStateContext::events() const {
  return state_->events();
}

uint64_t AppStateContext::network_generation() const {
  return state_->network_generation();
}

}  // namespace corvane::proxy::pipeline
