#pragma once
// A request body streamed to the origin while a bounded copy is kept for the traffic store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "http/body.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

struct TeeOutcome {
  std::optional<SharedBytes> captured_body;  // none when nothing was copied or the copy passed the limit
  std::uint64_t bytes_seen = 0;              // every data byte that passed, saturating
  std::chrono::nanoseconds elapsed{};        // from the tee's creation to the outcome
};

using TeeOutcomeSink = std::function<void(TeeOutcome)>;

// Passes every frame of the inner body through unchanged while copying the data; at the end of the
// body, on its error, or when destroyed half-way, hands the outcome to its sink exactly once. End
// of stream and size hint are the inner body's.
class TeeBody final : public BodyStream {
 public:
  TeeBody(ProxyBody inner, TeeOutcomeSink sink, const base::Clock& clock = base::real_clock());
  ~TeeBody() override;
  TeeBody(const TeeBody&) = delete;
  TeeBody& operator=(const TeeBody&) = delete;

  boost::asio::awaitable<BodyResult> next_frame() override;
  bool is_end_stream() const override;
  std::optional<std::uint64_t> exact_size() const override;

  // Makes and hands over the outcome; only the first call has an effect.
  void signal_done();

 private:
  ProxyBody inner_body_;
  TeeOutcomeSink outcome_tx_;  // empty once the outcome was handed over
  const base::Clock& clock_;
  base::MonoTime started_at_;
  std::optional<std::string> capture_buf_;
  std::uint64_t bytes_seen_ = 0;
};

// Stores a tee's outcome on the captured request: the upload time when any byte passed, and the
// copy when one was kept.
void record_tee_outcome(state::AppState& state, const std::string& request_id, const TeeOutcome& outcome);

// The way a tee's outcome goes to the store of request `request_id`, as a task of its own. When it
// closes without an outcome (the sink dropped uncalled, or the task dropped unrun as the runtime
// stops), that is logged at debug.
TeeOutcomeSink tee_outcome_sink(std::shared_ptr<state::AppState> state, std::string request_id);

// The body to forward upstream in place of `body`; its outcome is stored on request `request_id`.
ProxyBody spawn_request_body_tee(std::shared_ptr<state::AppState> state, std::string request_id,
                                 ProxyBody body);

}  // namespace corvane::proxy::pipeline
