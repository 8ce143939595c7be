/*
 * Describes the JSON objects sent as events: a plain struct holds the values, and its json_fields
 * hands them to a visitor in the order the keys are written. Where a payload wraps a record from
 * exchange.h, it passes the same visitor on to that record, so both sets of keys share one object
 * and must not clash. Optional members use Write::WhenPresent, so an absent one has no key rather
 * than a null. The structs own their values and share no state.
 */
#pragma once
// Payloads of the engine's events to the front end. Only written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/exchange.h"

namespace corvane::models {

// "proxy:response": the response just stored, then the exchange's metadata.
struct ResponseEvent {
  HttpResponse response;  // the event is sent with no body
  // Gives the size apart from the body; a size of 0 is still written, as only an absent value
  // drops the key.
  std::optional<uint64_t> body_size;
  std::optional<std::string> remote_address;
  std::optional<std::string> http_version;
  std::optional<AnsweringRule> answering_rule;

  static constexpr std::string_view kName = "ResponseEvent";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Write;
    // Calls the record directly, because visiting it as a field would nest it under a key of its
    // own. Running first puts the response's keys ahead of the metadata.
    HttpResponse::json_fields(self.response, visit);
    visit(Field{"bodySize", Write::WhenPresent}, self.body_size);
    visit(Field{"remoteAddress", Write::WhenPresent}, self.remote_address);
    visit(Field{"httpVersion", Write::WhenPresent}, self.http_version);
    visit(Field{"answeringRule", Write::WhenPresent}, self.answering_rule);
  }
  friend bool operator==(const ResponseEvent&, const ResponseEvent&) = default;
};

// "breakpoint:hit": an exchange paused at a breakpoint.
struct BreakpointHit {
  std::string id;  // of this pause
  std::string request_id;
  std::string rule_id;
  BreakpointPhase phase = BreakpointPhase::Request;
  std::string method;
  std::string url;
  HeaderList headers;  // of the paused message
  // Written as numbers, so the text hi becomes [104,105]. An empty body gives [], while an absent
  // one leaves the key out.
  std::optional<Bytes> body;
  // The writer looks at whether this is set, not at phase, so the code that fills the record has
  // to keep the two in step.
  std::optional<uint16_t> status_code;  // at the response phase
  base::Timestamp timestamp;

  static constexpr std::string_view kName = "BreakpointHit";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"requestId"}, self.request_id);
    visit(Field{"ruleId"}, self.rule_id);
    visit(Field{"phase"}, self.phase);
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"headers"}, self.headers);
    visit(Field{"body", Write::WhenPresent}, self.body);
    visit(Field{"statusCode", Write::WhenPresent}, self.status_code);
    visit(Field{"timestamp"}, self.timestamp);
  }
  friend bool operator==(const BreakpointHit&, const BreakpointHit&) = default;
};

// The values index kSpellings below, so both orders must match: Warn is 2 and gives kSpellings[2],
// "warn".
enum class ScriptLogLevel : uint8_t { Print, Debug, Warn, Error };

}  // namespace corvane::models

// Has to come before the enum's first use in a JSON form: EnumForm has no general definition, and
// without this one write_value would stop at its static_assert.
template <>
struct corvane::models::json_form::EnumForm<corvane::models::ScriptLogLevel> {
  static constexpr std::string_view kName = "ScriptLogLevel";
  static constexpr std::array<std::string_view, 4> kSpellings = {"print", "debug", "warn", "error"};
};

namespace corvane::models {

struct ScriptLogEntry {
  ScriptLogLevel level = ScriptLogLevel::Print;
  std::string message;
  std::optional<uint64_t> line;  // the script line that wrote it

  static constexpr std::string_view kName = "ScriptLogEntry";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"level"}, self.level);
    visit(json_form::Field{"message"}, self.message);
    visit(json_form::Field{"line", json_form::Write::WhenPresent}, self.line);
  }
  // The defaulted comparison of ScriptLogBatch relies on this one to compare its entries.
  friend bool operator==(const ScriptLogEntry&, const ScriptLogEntry&) = default;
};

// "scripting:log": the lines one script run wrote, in order.
struct ScriptLogBatch {
  std::string id;
  std::string rule_id;
  std::string rule_name;
  std::optional<std::string> request_id;
  ScriptPhase phase = ScriptPhase::Request;
  std::string url;
  base::Timestamp timestamp;
  std::vector<ScriptLogEntry> entries;

  static constexpr std::string_view kName = "ScriptLogBatch";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    visit(Field{"id"}, self.id);
    visit(Field{"ruleId"}, self.rule_id);
    visit(Field{"ruleName"}, self.rule_name);
    visit(Field{"requestId", json_form::Write::WhenPresent}, self.request_id);
    visit(Field{"phase"}, self.phase);
    visit(Field{"url"}, self.url);
    visit(Field{"timestamp"}, self.timestamp);
    // An empty list is still written, as [], because the field keeps the default Write::Always.
    visit(Field{"entries"}, self.entries);
  }
  friend bool operator==(const ScriptLogBatch&, const ScriptLogBatch&) = default;
};

// "proxy:tunnel-closed".
struct TunnelClosedPayload {
  std::string request_id;
  TunnelStats stats;

  static constexpr std::string_view kName = "TunnelClosedPayload";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"requestId"}, self.request_id);
    // Puts the byte counts and closing time beside requestId, with no nested "stats" object.
    TunnelStats::json_fields(self.stats, visit);
  }
  friend bool operator==(const TunnelClosedPayload&, const TunnelClosedPayload&) = default;
};

// "proxy:websocket-frame".
struct WebSocketFrameEvent {
  std::string request_id;
  WebSocketFrame frame;

  static constexpr std::string_view kName = "WebSocketFrameEvent";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"requestId"}, self.request_id);
    // The frame's own omission rules still apply here: payload is left out when absent, and
    // compressed when false.
    WebSocketFrame::json_fields(self.frame, visit);
  }
  friend bool operator==(const WebSocketFrameEvent&, const WebSocketFrameEvent&) = default;
};

// "proxy:status", and the result of the start and stop commands.
struct ProxyStatus {
  bool is_running = false;
  uint16_t port = 0;
  bool allow_lan = false;  // accepts connections from other machines

  static constexpr std::string_view kName = "ProxyStatus";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"isRunning"}, self.is_running);
    // Written even when it is 0, so the key is there whether or not the proxy runs.
    visit(json_form::Field{"port"}, self.port);
    visit(json_form::Field{"allowLan"}, self.allow_lan);
  }
  friend bool operator==(const ProxyStatus&, const ProxyStatus&) = default;
};

}  // namespace corvane::models
