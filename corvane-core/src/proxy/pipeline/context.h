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
#include "models/rule_common.h"
#include "state/scenarios/scenario_attribution.h"

namespace corvane::rules {
class RuleEngine;
struct ThrottleDelays;
}  // namespace corvane::rules
namespace corvane::state {
class AppState;
class Events;
class PassthroughControl;
class TrafficStore;
}  // namespace corvane::state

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

  const base::Clock& clock() const override;
  const std::shared_ptr<rules::RuleEngine>& rule_engine() const override;
  bool map_local_enabled() const override;
  bool block_list_enabled() const override;
  bool scripting_enabled() const override;
  bool has_matching_request_breakpoint(std::string_view url, std::string_view method) const override;
  bool has_matching_response_breakpoint(std::string_view url, std::string_view method) const override;
  bool has_matching_request_script(std::string_view url, std::string_view method) const override;
  bool has_matching_map_local(std::string_view url, std::string_view method) const override;
  std::optional<rules::ThrottleDelays> get_throttle_delays(std::string_view url,
                                                           std::string_view method) const override;
  state::PassthroughControl& passthrough() const override;

  std::optional<std::string> should_break(std::string_view url, std::string_view method,
                                          models::BreakpointPhase phase) const override;
  void track_request_breakpoint_rule(std::string_view request_id, std::string_view rule_id) override;
  void clear_request_breakpoint_rule(std::string_view request_id) override;
  std::optional<std::string> get_tracked_response_breakpoint_rule(std::string_view request_id) const override;
  boost::asio::awaitable<std::optional<models::BreakpointAction>> wait_for_breakpoint(
      std::string rule_id, std::string request_id, std::string method, std::string url,
      models::HeaderList headers, std::optional<models::Bytes> body, std::optional<uint16_t> status,
      models::BreakpointPhase phase) override;

  state::ScenarioAttribution active_scenario_attribution() const override;
  state::ScenarioAttribution request_scenario_attribution(std::string_view request_id) const override;

  state::TrafficStore& traffic() const override;
  state::Events& events() const override;
  std::string next_request_id() override;
  uint64_t network_generation() const override;
  void emit_request(const models::HttpRequest& request) override;
  void emit_request_with_tools(const models::HttpRequest& request,
                               std::vector<models::ToolName> request_tools,
                               std::vector<models::ToolName> response_tools) override;
  void emit_request_record(const models::HttpRequest& request, std::vector<models::ToolName> request_tools,
                           std::vector<models::ToolName> response_tools, bool failure) override;
  void emit_response(models::HttpResponse response) override;
  void emit_response_with_answering_rule(models::HttpResponse response, models::AnsweringRule rule) override;
  void emit_response_with_metadata(models::HttpResponse response, std::optional<uint64_t> body_size,
                                   std::optional<state::ScenarioAttribution> attribution) override;
  void set_remote_address(std::string_view id, std::string address) override;
  void merge_timing(std::string_view id, const models::TimingInfo& timing) override;
  void set_http_version(std::string_view id, std::string version) override;
  void mark_request_answered_by_origin(std::string_view id) override;
  void add_request_tools(std::string_view id, const std::vector<models::ToolName>& request_tools,
                         const std::vector<models::ToolName>& response_tools) override;
  void update_request_body_streamed(std::string_view id, models::Bytes body) override;

 private:
  state::AppState* state_;
};

}  // namespace corvane::proxy::pipeline
