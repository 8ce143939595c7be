#pragma once
// What the exchange steps may ask of the engine: the rule snapshots and tool switches, the paused
// breakpoints, the traffic store and events, and the one clock every stamp comes from. The steps
// see only this; the running proxy gives them AppStateContext, step tests may give a fake.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/timestamp.h"
#include "models/exchange.h"
#include "rules/engine.h"
#include "state/app_state.h"

namespace corvane::rules {
class RuleEngine;
}

namespace corvane::proxy::pipeline {

class ExchangeContext {
 public:
  virtual ~ExchangeContext() = default;

  // Time: the wall clock of the records and the monotonic one of the measured stages.
  virtual const base::Clock& clock() const = 0;
  base::Timestamp now() const { return base::Timestamp::now(clock()); }

  // Rules and the tool switches.
  virtual const std::shared_ptr<rules::RuleEngine>& rule_engine() const = 0;
  virtual bool map_local_enabled() const = 0;
  virtual bool block_list_enabled() const = 0;
  virtual bool scripting_enabled() const = 0;
  virtual bool has_matching_request_breakpoint(std::string_view url, std::string_view method) const = 0;
  virtual bool has_matching_response_breakpoint(std::string_view url, std::string_view method) const = 0;
  virtual bool has_matching_request_script(std::string_view url, std::string_view method) const = 0;
  virtual bool has_matching_map_local(std::string_view url, std::string_view method) const = 0;
  virtual std::optional<rules::ThrottleDelays> get_throttle_delays(std::string_view url,
                                                                   std::string_view method) const = 0;
  virtual state::PassthroughControl& passthrough() const = 0;

  // Breakpoints.
  virtual std::optional<std::string> should_break(std::string_view url, std::string_view method,
                                                  models::BreakpointPhase phase) const = 0;
  virtual void track_request_breakpoint_rule(std::string_view request_id, std::string_view rule_id) = 0;
  virtual void clear_request_breakpoint_rule(std::string_view request_id) = 0;
  virtual std::optional<std::string> get_tracked_response_breakpoint_rule(
      std::string_view request_id) const = 0;
  virtual boost::asio::awaitable<std::optional<models::BreakpointAction>> wait_for_breakpoint(
      std::string rule_id, std::string request_id, std::string method, std::string url,
      models::HeaderList headers, std::optional<models::Bytes> body, std::optional<uint16_t> status,
      models::BreakpointPhase phase) = 0;

  // Scenarios.
  virtual state::ScenarioAttribution active_scenario_attribution() const = 0;
  virtual state::ScenarioAttribution request_scenario_attribution(std::string_view request_id) const = 0;

  // The traffic store and its events.
  virtual state::TrafficStore& traffic() const = 0;
  virtual state::Events& events() const = 0;
  virtual std::string next_request_id() = 0;
  virtual uint64_t network_generation() const = 0;
  virtual void emit_request(const models::HttpRequest& request) = 0;
  virtual void emit_request_with_tools(const models::HttpRequest& request,
                                       std::vector<models::ToolName> request_tools,
                                       std::vector<models::ToolName> response_tools) = 0;
  virtual void emit_request_record(const models::HttpRequest& request,
                                   std::vector<models::ToolName> request_tools,
                                   std::vector<models::ToolName> response_tools, bool failure) = 0;
  virtual void emit_response(models::HttpResponse response) = 0;
  virtual void emit_response_with_answering_rule(models::HttpResponse response,
                                                 models::AnsweringRule rule) = 0;
  virtual void emit_response_with_metadata(
      models::HttpResponse response, std::optional<uint64_t> body_size,
      std::optional<state::ScenarioAttribution> attribution = std::nullopt) = 0;
  virtual void set_remote_address(std::string_view id, std::string address) = 0;
  virtual void merge_timing(std::string_view id, const models::TimingInfo& timing) = 0;
  virtual void set_http_version(std::string_view id, std::string version) = 0;
  virtual void mark_request_answered_by_origin(std::string_view id) = 0;
  virtual void add_request_tools(std::string_view id, const std::vector<models::ToolName>& request_tools,
                                 const std::vector<models::ToolName>& response_tools) = 0;
  virtual void update_request_body_streamed(std::string_view id, models::Bytes body) = 0;
};

// The running engine's context: every call goes to the state, which must outlive it.
class AppStateContext final : public ExchangeContext {
 public:
  explicit AppStateContext(state::AppState& state) : state_(&state) {}

  const base::Clock& clock() const override { return state_->clock(); }
  const std::shared_ptr<rules::RuleEngine>& rule_engine() const override { return state_->rule_engine(); }
  bool map_local_enabled() const override { return state_->map_local_enabled(); }
  bool block_list_enabled() const override { return state_->block_list_enabled(); }
  bool scripting_enabled() const override { return state_->scripting_enabled(); }
  bool has_matching_request_breakpoint(std::string_view url, std::string_view method) const override {
    return state_->has_matching_request_breakpoint(url, method);
  }
  bool has_matching_response_breakpoint(std::string_view url, std::string_view method) const override {
    return state_->has_matching_response_breakpoint(url, method);
  }
  bool has_matching_request_script(std::string_view url, std::string_view method) const override {
    return state_->has_matching_request_script(url, method);
  }
  bool has_matching_map_local(std::string_view url, std::string_view method) const override {
    return state_->has_matching_map_local(url, method);
  }
  std::optional<rules::ThrottleDelays> get_throttle_delays(std::string_view url,
                                                           std::string_view method) const override {
    return state_->get_throttle_delays(url, method);
  }
  state::PassthroughControl& passthrough() const override { return state_->passthrough(); }

  std::optional<std::string> should_break(std::string_view url, std::string_view method,
                                          models::BreakpointPhase phase) const override {
    return state_->should_break(url, method, phase);
  }
  void track_request_breakpoint_rule(std::string_view request_id, std::string_view rule_id) override {
    state_->track_request_breakpoint_rule(request_id, rule_id);
  }
  void clear_request_breakpoint_rule(std::string_view request_id) override {
    state_->clear_request_breakpoint_rule(request_id);
  }
  std::optional<std::string> get_tracked_response_breakpoint_rule(
      std::string_view request_id) const override {
    return state_->get_tracked_response_breakpoint_rule(request_id);
  }
  boost::asio::awaitable<std::optional<models::BreakpointAction>> wait_for_breakpoint(
      std::string rule_id, std::string request_id, std::string method, std::string url,
      models::HeaderList headers, std::optional<models::Bytes> body, std::optional<uint16_t> status,
      models::BreakpointPhase phase) override {
    return state_->wait_for_breakpoint(std::move(rule_id), std::move(request_id), std::move(method),
                                       std::move(url), std::move(headers), std::move(body), status, phase);
  }

  state::ScenarioAttribution active_scenario_attribution() const override {
    return state_->active_scenario_attribution();
  }
  state::ScenarioAttribution request_scenario_attribution(std::string_view request_id) const override {
    return state_->request_scenario_attribution(request_id);
  }

  state::TrafficStore& traffic() const override { return state_->traffic(); }
  state::Events& events() const override { return state_->events(); }
  std::string next_request_id() override { return state_->next_request_id(); }
  uint64_t network_generation() const override { return state_->network_generation(); }
  void emit_request(const models::HttpRequest& request) override { state_->emit_request(request); }
  void emit_request_with_tools(const models::HttpRequest& request,
                               std::vector<models::ToolName> request_tools,
                               std::vector<models::ToolName> response_tools) override {
    state_->emit_request_with_tools(request, std::move(request_tools), std::move(response_tools));
  }
  void emit_request_record(const models::HttpRequest& request, std::vector<models::ToolName> request_tools,
                           std::vector<models::ToolName> response_tools, bool failure) override {
    state_->emit_request_record(request, std::move(request_tools), std::move(response_tools), failure);
  }
  void emit_response(models::HttpResponse response) override { state_->emit_response(std::move(response)); }
  void emit_response_with_answering_rule(models::HttpResponse response, models::AnsweringRule rule) override {
    state_->emit_response_with_answering_rule(std::move(response), std::move(rule));
  }
  void emit_response_with_metadata(models::HttpResponse response, std::optional<uint64_t> body_size,
                                   std::optional<state::ScenarioAttribution> attribution) override {
    state_->emit_response_with_metadata(std::move(response), body_size, std::move(attribution));
  }
  void set_remote_address(std::string_view id, std::string address) override {
    state_->set_remote_address(id, std::move(address));
  }
  void merge_timing(std::string_view id, const models::TimingInfo& timing) override {
    state_->merge_timing(id, timing);
  }
  void set_http_version(std::string_view id, std::string version) override {
    state_->set_http_version(id, std::move(version));
  }
  void mark_request_answered_by_origin(std::string_view id) override {
    state_->mark_request_answered_by_origin(id);
  }
  void add_request_tools(std::string_view id, const std::vector<models::ToolName>& request_tools,
                         const std::vector<models::ToolName>& response_tools) override {
    state_->add_request_tools(id, request_tools, response_tools);
  }
  void update_request_body_streamed(std::string_view id, models::Bytes body) override {
    state_->update_request_body_streamed(id, std::move(body));
  }

 private:
  state::AppState* state_;
};

}  // namespace corvane::proxy::pipeline
