#pragma once
// The body of the IPC command "repeat_request": one replay, answered with a RepeatResponse
// whatever happened; only an argument that does not read as a RepeatRequest is the dispatcher's
// error, before anything runs.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/exchange.h"
#include "models/json_form.h"
#include "models/repeat_request.h"
#include "proxy/tunnels/repeat.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::repeat {

struct RepeatResponse {
  bool success = false;
  std::string request_id;  // empty when the URL was refused before an id was drawn
  std::optional<std::string> error;
  std::uint16_t status = 0;
  std::string status_text;
  models::HeaderList headers;
  std::optional<models::Bytes> body;
  std::uint64_t duration_ms = 0;

  static constexpr std::string_view kName = "RepeatResponse";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"success"}, self.success);
    visit(Field{"requestId"}, self.request_id);
    visit(Field{"error", Write::WhenPresent}, self.error);
    visit(Field{"status"}, self.status);
    visit(Field{"statusText"}, self.status_text);
    visit(Field{"headers"}, self.headers);
    visit(Field{"body", Write::WhenPresent}, self.body);
    visit(Field{"durationMs"}, self.duration_ms);
  }
  friend bool operator==(const RepeatResponse&, const RepeatResponse&) = default;
};

// The answer for a replay's result. The engine's namespace in full: where commands/proxy.h is
// included too, `proxy::` alone names the proxy commands.
RepeatResponse to_response(
    std::expected<corvane::proxy::repeat::RepeatOutcome, corvane::proxy::repeat::RepeatFailure> result);

// Logs "Repeating request: {method} {url}", replays through the proxy's upstream layer of `state`
// and answers; a failure is logged as "Failed to repeat request: {message}".
boost::asio::awaitable<RepeatResponse> repeat_request(std::shared_ptr<state::AppState> state,
                                                      models::RepeatRequest request,
                                                      corvane::proxy::repeat::RepeatLimits limits = {});

}  // namespace corvane::commands::repeat
