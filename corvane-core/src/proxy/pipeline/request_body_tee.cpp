// A request body streamed to the origin with a bounded copy kept.

#include "proxy/pipeline/request_body_tee.h"

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>

#include "base/limits.h"
#include "http/answers.h"
#include "proxy/pipeline/log.h"
#include "proxy/pipeline/timing.h"
#include "proxy/server/machinery.h"
#include "proxy/server/tasks.h"
#include "state/app_state.h"

namespace corvane::proxy::pipeline {

namespace {
constexpr std::uint64_t kReserveCap = 65'536;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
}  // namespace

TeeBody::TeeBody(ProxyBody inner, TeeOutcomeSink sink, const base::Clock& clock)
    : inner_body_(inner ? std::move(inner) : empty_body()),
      outcome_tx_(std::move(sink)),
      clock_(clock),
      started_at_(clock.monotonic_now()),
      capture_buf_(std::in_place) {
  const auto declared = inner_body_->exact_size().value_or(0);
  capture_buf_->reserve(static_cast<std::size_t>(std::min(declared, kReserveCap)));
}

TeeBody::~TeeBody() {
  try {
    signal_done();
  } catch (const std::exception& e) {
    logger()->error("Failed to record a streamed request body: {}", e.what());
  }
}

boost::asio::awaitable<BodyResult> TeeBody::next_frame() {
  auto result = co_await inner_body_->next_frame();
  if (!result || !*result) {
    signal_done();
    co_return result;
  }
  const BodyFrame& frame = **result;
  if (frame.is_data()) {
    auto data = frame.data();
    bytes_seen_ = saturating_add(bytes_seen_, data.size());
    if (capture_buf_) {
      if (data.size() <= base::kBodyLimits.capture_bytes - capture_buf_->size()) {
        capture_buf_->append(data);
      } else {
        logger()->debug("request body capture cap of {} bytes hit; dropping preview",
                        base::kBodyLimits.capture_bytes);
        capture_buf_.reset();
      }
    }
  }
  co_return result;
}

bool TeeBody::is_end_stream() const {
  return inner_body_->is_end_stream();
}

std::optional<std::uint64_t> TeeBody::exact_size() const {
  return inner_body_->exact_size();
}

void TeeBody::signal_done() {
  if (!outcome_tx_) return;
  auto sink = std::exchange(outcome_tx_, nullptr);
  TeeOutcome outcome;
  if (capture_buf_ && !capture_buf_->empty()) outcome.captured_body = SharedBytes(std::move(*capture_buf_));
  capture_buf_.reset();
  outcome.bytes_seen = bytes_seen_;
  outcome.elapsed = clock_.monotonic_now() - started_at_;
  sink(std::move(outcome));
}

void record_tee_outcome(state::AppState& state, const std::string& request_id, const TeeOutcome& outcome) {
  AppStateContext context(state);
  if (outcome.bytes_seen != 0) record_request_upload_ms(context, request_id, outcome.elapsed);
  if (outcome.captured_body) {
    context.capture().update_request_body_streamed(request_id,
                                                   models::to_bytes(outcome.captured_body->view()));
  } else {
    logger()->debug("request {} streamed {} bytes (preview dropped)", request_id, outcome.bytes_seen);
  }
}

namespace {

// One tee's way to the store; whoever holds it last without an outcome delivered says so.
class OutcomeChannel {
 public:
  OutcomeChannel(std::shared_ptr<state::AppState> state, std::string request_id)
      : state_(std::move(state)), request_id_(std::move(request_id)) {}
  ~OutcomeChannel() {
    if (!delivered_)
      logger()->debug("TeeBody outcome channel closed without notification for request {}", request_id_);
  }
  OutcomeChannel(const OutcomeChannel&) = delete;
  OutcomeChannel& operator=(const OutcomeChannel&) = delete;

  state::AppState& state() const { return *state_; }
  void deliver(const TeeOutcome& outcome) {
    delivered_ = true;
    record_tee_outcome(*state_, request_id_, outcome);
  }

 private:
  std::shared_ptr<state::AppState> state_;
  std::string request_id_;
  bool delivered_ = false;
};

}  // namespace

TeeOutcomeSink tee_outcome_sink(std::shared_ptr<state::AppState> state, std::string request_id) {
  auto channel = std::make_shared<OutcomeChannel>(std::move(state), std::move(request_id));
  // The store work runs as its own short task, off whichever task forwards the body.
  return [channel = std::move(channel)](TeeOutcome outcome) mutable {
    auto executor = proxy::task_registry(channel->state()).executor();
    boost::asio::post(executor, [channel = std::move(channel), outcome = std::move(outcome)] {
      channel->deliver(outcome);
    });
  };
}

ProxyBody spawn_request_body_tee(std::shared_ptr<state::AppState> state, std::string request_id,
                                 ProxyBody body) {
  const base::Clock& clock = state->clock();
  auto sink = tee_outcome_sink(std::move(state), std::move(request_id));
  return std::make_unique<TeeBody>(std::move(body), std::move(sink), clock);
}

}  // namespace corvane::proxy::pipeline
