#pragma once
// An origin's answer streamed to the client while a bounded copy is kept, and recorded once the
// body is over.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/body.h"
#include "http/response.h"
#include "models/exchange.h"
#include "proxy/upstream/pool.h"
#include "state/traffic/body_reservation.h"
#include "state/traffic/body_spool.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

// The upstream connection an answer came on, to go back to the pool when the answer ended cleanly.
struct PooledConnectionReturn {
  pool::PoolKey key;
  pool::UpstreamSender sender;
  pool::PeerAddr peer_addr;
};

struct StreamedBodyEnd {
  // The copy, in the form the traffic store keeps, so the store takes it without another copy;
  // none when nothing was copied or it passed the limit.
  std::optional<models::Bytes> body;
  // Or the copy in the spool, where it went once the store's body budget had no room for it.
  std::optional<state::SpooledBody> spooled_body;
  std::uint64_t total = 0;  // every data byte read from the origin, saturating
  // The origin's body ended and every frame was queued for the client.
  bool clean_end = true;
  // The copy stops short of the body: the budget had no room left and no spool took the rest.
  bool cut_short = false;
  base::MonoTime start;  // when the capture task first ran
};

using StreamEndSink = std::function<void(StreamedBodyEnd)>;

// Starts the capture task on `executor` and returns the client's body, fed through a queue of
// BodyLimits::max_read_ahead_frame_count frames holding at most BodyLimits::read_ahead_bytes for the
// client (one frame while the process's send budget is spent). An origin error ends the client body with that
// error; dropping the client body stops the task at its next frame. `on_end` runs once, after the
// client body was told its end.
ProxyBody spawn_capture_stream(const boost::asio::any_io_executor& executor, std::string request_id,
                               ProxyBody upstream, StreamEndSink on_end,
                               const base::Clock& clock = base::real_clock());

// The answer for the client: the status, the headers without the hop-by-hop ones and the streamed
// body. When the body is over, the connection goes back to the pool (clean end only), the download
// time is recorded and the response is published with the copy and the full byte count. The capture
// runs on `executor` when one is given (the exchange's own strand, so the client's writer and the
// capture never hop threads), else on a strand of the task registry's runtime. `exchange_charge`,
// the exchange's own charge on the body budget, is held until the body ends.
Response build_streaming_client_response(std::shared_ptr<state::AppState> state, std::string request_id,
                                         std::uint16_t status, HeaderList headers, ProxyBody upstream_body,
                                         std::optional<PooledConnectionReturn> pooled,
                                         std::vector<models::ToolName> response_tools,
                                         std::optional<boost::asio::any_io_executor> executor = std::nullopt,
                                         state::BodyReservation exchange_charge = {});

// A map-local answer whose body is read from a file as the client takes it: the copy for the record
// is kept and bounded as an origin's is, and when the body is over the answer is recorded with the
// rule's status (`status` is what the client gets), tagged "map-local" with its answering rule,
// the full byte count as its size. The capture runs on `executor`.
Response build_streaming_local_response(std::shared_ptr<state::AppState> state, std::string request_id,
                                        std::uint16_t recorded_status, std::uint16_t status,
                                        HeaderList headers, ProxyBody body,
                                        models::AnsweringRule answering_rule,
                                        boost::asio::any_io_executor executor);

}  // namespace corvane::proxy::pipeline
