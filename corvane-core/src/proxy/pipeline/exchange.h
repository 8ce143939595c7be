#pragma once
// The pipeline's one record of an exchange in flight: the request as it arrived, the copy the rules
// may edit on its way out, the stored record under construction and how the exchange ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/headers.h"
#include "models/exchange.h"
#include "proxy/pipeline/context.h"
#include "proxy/tunnels/upgrade.h"
#include "rules/client_target.h"
#include "state/traffic/body_reservation.h"

namespace corvane::proxy::pipeline {

enum class ExchangeEnd : std::uint8_t {
  InFlight,
  Refused,   // the request was malformed or not for us: answered before anything was recorded
  Local,     // answered by a rule or by containment, never sent on
  Failed,    // recorded as failed, with the proxy's own error answer
  Answered,  // the origin's answer is on its way to the client
  Upgraded,  // both sides went on in an upgrade tunnel
  Closed,    // the client connection closes without an answer
};

std::string_view end_text(ExchangeEnd end);

struct Exchange {
  // Who asked.
  rules::ClientContext client;
  std::optional<std::string> app_name;
  std::optional<models::SimulatorDevice> simulator;

  // The request as it arrived.
  std::string id;
  std::string method;
  std::string target;
  std::string target_path;  // the origin-form path and query of the target, empty when absent
  HeaderList header_pairs;
  // How the client spelled the header names (HTTP/1.1 clients whose server records it), for an
  // HTTP/1.1 origin; `header_pairs` and the record keep the grouped lower-case names.
  HeaderCaseMap header_case;
  std::optional<PendingUpgrade> upgrade;
  std::string host;
  std::uint16_t port = 80;
  std::string full_url;
  bool buffered = false;            // a rule may need the body whole
  std::optional<SharedBytes> body;  // the collected bytes
  ProxyBody body_stream;            // the unread body, when not buffered

  // What goes out, as the rules left it.
  std::string out_url;
  HeaderList out_headers;
  std::optional<SharedBytes> out_body;
  std::string out_method;

  // Network conditioning.
  std::uint64_t request_delay_ms = 0;
  std::uint64_t response_delay_ms = 0;
  bool throttled = false;

  models::HttpRequest record;
  ExchangeEnd end = ExchangeEnd::InFlight;
  // The exchange's own state counted against the store's body budget, from its start until it
  // ends or until its streamed answer's body does.
  state::BodyReservation charge;

  // Builds the stored record of the request as it arrived, stamped on the context's clock.
  void build_record(const ExchangeContext& context);
};

}  // namespace corvane::proxy::pipeline
