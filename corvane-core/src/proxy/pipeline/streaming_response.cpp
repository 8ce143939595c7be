#include "proxy/pipeline/streaming_response.h"

// g++ 12 pairs the inlined coroutine-frame delete of Asio's awaitables with the wrong allocator
// and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <variant>

#include "base/limits.h"
#include "base/prefault.h"
#include "base/spawn.h"
#include "http/answers.h"
#include "http/header_utils.h"
#include "proxy/machinery.h"
#include "proxy/pipeline/publish.h"
#include "proxy/pipeline/request_body_tee.h"
#include "proxy/pipeline/timing.h"
#include "proxy/tasks.h"
#include "state/app_state.h"
#include "state/traffic_store.h"

namespace corvane::proxy::pipeline {

namespace asio = boost::asio;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct EndOfBody {};
using StreamItem = std::variant<BodyFrame, TransportError, EndOfBody>;
using FrameChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, StreamItem)>;

// The client's side of the queue. Dropping it closes the queue, which fails the capture task's
// next send: that is how the task learns the client went away.
class QueuedBody final : public BodyStream {
 public:
  QueuedBody(std::shared_ptr<FrameChannel> channel, asio::any_io_executor task_strand,
             std::optional<std::uint64_t> size)
      : channel_(std::move(channel)), task_strand_(std::move(task_strand)), remaining_(size) {}
  ~QueuedBody() override {
    // Cancel fails a send that waits for room (close alone leaves it waiting), close fails every
    // later one. Both run on the capture task's strand, so no send can start between the two: one
    // that did would wait for ever.
    asio::post(task_strand_, [channel = std::move(channel_)] {
      channel->cancel();
      channel->close();
    });
  }

  asio::awaitable<BodyResult> next_frame() override {
    if (done_) co_return std::optional<BodyFrame>();
    auto [ec, item] = co_await channel_->async_receive(kNoThrow);
    if (ec) {
      done_ = true;
      co_return std::unexpected(TransportError{TransportError::Kind::Closed, {}, {}});
    }
    if (std::holds_alternative<EndOfBody>(item)) {
      done_ = true;
      co_return std::optional<BodyFrame>();
    }
    if (auto* error = std::get_if<TransportError>(&item)) {
      done_ = true;
      co_return std::unexpected(std::move(*error));
    }
    auto& frame = std::get<BodyFrame>(item);
    if (remaining_ && frame.is_data())
      *remaining_ -= std::min<std::uint64_t>(*remaining_, frame.data().size());
    co_return std::optional<BodyFrame>(std::move(frame));
  }
  bool is_end_stream() const override { return done_; }
  std::optional<std::uint64_t> exact_size() const override { return remaining_; }

 private:
  std::shared_ptr<FrameChannel> channel_;
  asio::any_io_executor task_strand_;
  bool done_ = false;
  std::optional<std::uint64_t> remaining_;
};

asio::awaitable<void> capture(std::shared_ptr<FrameChannel> channel, ProxyBody upstream,
                              std::string request_id, StreamEndSink on_end, const base::Clock& clock,
                              state::BodyReservation reservation) {
  StreamedBodyEnd end;
  end.start = clock.monotonic_now();
  std::optional<models::Bytes> copy(std::in_place);
  // A known length that will be kept gets one allocation instead of a chain of growing ones.
  if (const auto size = upstream->exact_size(); size && *size <= base::kBodyLimits.capture_bytes) {
    copy->reserve(*size);
    base::prefault_for_write(copy->data(), copy->capacity());
  }
  reservation.set(copy->capacity());
  while (true) {
    BodyResult next;
    try {
      next = co_await upstream->next_frame();
    } catch (const std::exception& e) {
      // A body that throws ends like one that failed: the client's copy is cut, the store told.
      spdlog::error("Upstream response stream threw for request {}: {}", request_id, e.what());
      next = std::unexpected(TransportError::of(TransportError::Kind::Incomplete, e.what()));
    }
    if (!next) {
      spdlog::debug("Upstream response stream failed for request {}: {}", request_id, next.error().text());
      StreamItem item(std::move(next.error()));
      co_await channel->async_send(boost::system::error_code{}, std::move(item), kNoThrow);
      end.clean_end = false;
      break;
    }
    if (!*next) {
      StreamItem item(EndOfBody{});
      // A client gone after every frame was queued still makes a clean end.
      co_await channel->async_send(boost::system::error_code{}, std::move(item), kNoThrow);
      break;
    }
    BodyFrame& frame = **next;
    if (frame.is_data()) {
      const auto n = frame.data().size();
      end.total = n > std::numeric_limits<std::uint64_t>::max() - end.total
                      ? std::numeric_limits<std::uint64_t>::max()
                      : end.total + n;
      if (copy) {
        if (n <= base::kBodyLimits.capture_bytes - copy->size()) {
          models::append_bytes(*copy, frame.data());
          reservation.set(copy->capacity());
        } else {
          spdlog::debug("Stopping retained response body capture for request {} after {} bytes", request_id,
                        base::kBodyLimits.capture_bytes);
          copy.reset();
          reservation.set(0);
        }
      }
    }
    StreamItem item(std::move(frame));
    auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(item), kNoThrow);
    if (ec) {
      spdlog::debug("Client closed streamed response early for request {}", request_id);
      end.clean_end = false;
      break;
    }
  }
  upstream.reset();
  if (copy && !copy->empty()) end.body = std::move(*copy);
  // The store counts the body from here on, in memory or in the spool.
  reservation.set(0);
  if (on_end) on_end(std::move(end));
}

}  // namespace

namespace {

ProxyBody start_capture(const asio::any_io_executor& strand, std::string request_id, ProxyBody upstream,
                        StreamEndSink on_end, const base::Clock& clock,
                        state::BodyReservation reservation = {}) {
  if (!upstream) upstream = empty_body();
  auto channel = std::make_shared<FrameChannel>(strand, base::kBodyLimits.max_read_ahead_frame_count);
  auto size = upstream->exact_size();
  // What escapes the task (the end sink throwing) is logged, and an error is queued behind what
  // the client still has to read: a body that already ended ignores it, one cut short ends with it
  // instead of waiting for a frame that cannot come.
  asio::co_spawn(strand,
                 capture(channel, std::move(upstream), std::move(request_id), std::move(on_end), clock,
                         std::move(reservation)),
                 [channel](const std::exception_ptr& error) {
                   if (!error) return;
                   base::log_task_failure("streamed response capture", error);
                   channel->async_send(boost::system::error_code{},
                                       StreamItem(TransportError::of(TransportError::Kind::Incomplete)),
                                       [channel](boost::system::error_code) {});
                 });
  return std::make_unique<QueuedBody>(std::move(channel), strand, size);
}

}  // namespace

ProxyBody spawn_capture_stream(const asio::any_io_executor& executor, std::string request_id,
                               ProxyBody upstream, StreamEndSink on_end, const base::Clock& clock) {
  return start_capture(asio::make_strand(executor), std::move(request_id), std::move(upstream),
                       std::move(on_end), clock);
}

Response build_streaming_client_response(std::shared_ptr<state::AppState> state, std::string request_id,
                                         std::uint16_t status, HeaderList headers, ProxyBody upstream_body,
                                         std::optional<PooledConnectionReturn> pooled,
                                         std::vector<models::ToolName> response_tools,
                                         std::optional<asio::any_io_executor> executor) {
  HeaderList client_headers = client_response_headers(headers);
  // The sink must be copyable; the sender is not.
  auto pooled_box = std::make_shared<std::optional<PooledConnectionReturn>>(std::move(pooled));
  auto on_end = [state, request_id, status, headers = std::move(headers), pooled_box,
                 response_tools = std::move(response_tools)](StreamedBodyEnd end) mutable {
    state->clear_request_breakpoint_rule(request_id);
    if (end.clean_end && *pooled_box) {
      auto& p = **pooled_box;
      proxy::connection_pool(*state)->checkin(std::move(p.key), std::move(p.sender), p.peer_addr);
    }
    pooled_box->reset();
    AppStateContext context(*state);
    record_response_download_ms(context, request_id, end.start);
    emit_streamed_response(context, request_id, status, headers, std::move(end.body), end.total,
                           std::move(response_tools));
  };
  const base::Clock& clock = state->clock();
  // The copy in the making counts against the store's body budget.
  auto reservation = state->traffic().reserve_body_memory();
  auto client_body =
      start_capture(executor ? *executor : asio::make_strand(proxy::task_registry(*state).executor()),
                    request_id, std::move(upstream_body), std::move(on_end), clock, std::move(reservation));
  return build_response_with_headers(status, std::move(client_headers), std::move(client_body));
}

}  // namespace corvane::proxy::pipeline
