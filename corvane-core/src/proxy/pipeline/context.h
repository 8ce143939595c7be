#pragma once
// What the exchange steps may ask of the engine: the rule snapshots and tool switches, the paused
// breakpoints, the capture sink, the traffic store and events, and the one clock every stamp comes
// from. The steps see only this; the running proxy gives them AppStateContext, step tests may give
// a fake.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/timestamp.h"
#include "models/capture_sink.h"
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

  // Where the records go, the traffic store behind them and its events.
  virtual models::CaptureSink& capture() const = 0;
  virtual state::TrafficStore& traffic() const = 0;
  virtual state::Events& events() const = 0;
  virtual uint64_t network_generation() const = 0;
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

  models::CaptureSink& capture() const override;
  state::TrafficStore& traffic() const override;
  state::Events& events() const override;
  uint64_t network_generation() const override;

 private:
  state::AppState* state_;
};

}  // namespace corvane::proxy::pipeline
