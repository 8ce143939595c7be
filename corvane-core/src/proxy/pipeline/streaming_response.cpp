// An origin's answer streamed to the client with a bounded copy kept, recorded at its end.

#include "proxy/pipeline/streaming_response.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <variant>

#include "base/limits.h"
#include "base/log_span.h"
#include "base/prefault.h"
#include "base/run_blocking.h"
#include "base/send_budget.h"
#include "base/spawn.h"
#include "http/answers.h"
#include "http/header_utils.h"
#include "models/exchange.h"
#include "proxy/pipeline/log.h"
#include "proxy/pipeline/publish.h"
#include "proxy/pipeline/request_body_tee.h"
#include "proxy/pipeline/timing.h"
#include "proxy/server/machinery.h"
#include "proxy/server/tasks.h"
#include "state/app_state.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::pipeline {

namespace asio = boost::asio;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct EndOfBody {};
using StreamItem = std::variant<BodyFrame, TransportError, EndOfBody>;
using FrameChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, StreamItem)>;
using RoomChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The answer's bytes held for the client: queued, and the frame the client's writer has in hand
// (it asks for the next one once that one is written). They count against the process's send
// budget; the capture task reads the origin again only while the client has room for more, and
// `room` wakes it when the client took some.
struct ReadAhead {
  explicit ReadAhead(const asio::any_io_executor& strand) : room(strand, 1) {}
  base::SendHold hold;
  RoomChannel room;
  // Frames in the queue, not yet taken by the client's side. The task reads the origin again only
  // while the queue has a free place, so it waits for a client that stopped reading here, for
  // `room`, and never inside a send to a full queue, where nothing else could reach it.
  std::atomic<std::size_t> queued{0};
};

// The client's side of the queue. Dropping it closes the queue, which fails the capture task's
// next send: that is how the task learns the client went away.
class QueuedBody final : public BodyStream {
 public:
  QueuedBody(std::shared_ptr<FrameChannel> channel, std::shared_ptr<ReadAhead> ahead,
             asio::any_io_executor task_strand, std::optional<std::uint64_t> size)
      : channel_(std::move(channel)),
        ahead_(std::move(ahead)),
        task_strand_(std::move(task_strand)),
        remaining_(size) {}
  ~QueuedBody() override {
    // The frame in hand goes back to the send budget here, but the capture task is woken only by
    // the job below, on its own strand. This may run inside the teardown of a loop that drops its
    // work (a stop that ran out of time): a wake-up from here would complete the task's wait in
    // the middle of that teardown, on an operation the teardown may already have freed.
    if (in_hand_ != 0) ahead_->hold.release(std::exchange(in_hand_, 0));
    // Cancel fails a send that waits for room (close alone leaves it waiting), close fails every
    // later one. Both run on the capture task's strand, so no send can start between the two: one
    // that did would wait for ever. The room channel likewise ends a wait for the client's room.
    asio::post(task_strand_, [channel = std::move(channel_), ahead = std::move(ahead_)] {
      channel->cancel();
      channel->close();
      ahead->room.cancel();
      ahead->room.close();
    });
  }

  asio::awaitable<BodyResult> next_frame() override {
    if (done_) co_return std::optional<BodyFrame>();
    // Asked for the next frame, the writer is done with the one before.
    release_in_hand();
    // A frame already queued is taken at once: waiting for it would cost a turn of the loop.
    boost::system::error_code ec;
    StreamItem item;
    bool taken = channel_->try_receive([&](const boost::system::error_code& e, StreamItem got) {
      ec = e;
      item = std::move(got);
    });
    if (!taken) std::tie(ec, item) = co_await channel_->async_receive(kNoThrow);
    if (ec) {
      done_ = true;
      co_return std::unexpected(TransportError{TransportError::Kind::Closed, {}, {}});
    }
    ahead_->queued.fetch_sub(1, std::memory_order_relaxed);
    if (std::holds_alternative<EndOfBody>(item)) {
      done_ = true;
      co_return std::optional<BodyFrame>();
    }
    if (auto* error = std::get_if<TransportError>(&item)) {
      done_ = true;
      co_return std::unexpected(std::move(*error));
    }
    auto& frame = std::get<BodyFrame>(item);
    if (frame.is_data()) {
      in_hand_ = frame.data().size();
      if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, in_hand_);
    }
    co_return std::optional<BodyFrame>(std::move(frame));
  }
  bool is_end_stream() const override { return done_; }
  std::optional<std::uint64_t> exact_size() const override { return remaining_; }

 private:
  void release_in_hand() {
    if (in_hand_ == 0) return;
    ahead_->hold.release(std::exchange(in_hand_, 0));
    // One wake-up is enough: the task looks at the room again when it runs.
    ahead_->room.try_send(boost::system::error_code{});
  }

  std::shared_ptr<FrameChannel> channel_;
  std::shared_ptr<ReadAhead> ahead_;
  std::uint64_t in_hand_ = 0;
  asio::any_io_executor task_strand_;
  bool done_ = false;
  std::optional<std::uint64_t> remaining_;
};

// The capture's copy of the answer: in memory while the store's body budget has room for it, in
// the spool once it has not, so a client that reads slowly never holds a body's worth of memory
// beyond the budget. Without a store (a bare capture) the copy stays in memory.
class CaptureCopy {
  static constexpr std::size_t kWholeReserveBytes = 1 << 20;
  // Pieces bound for the spool gather into blocks of this size, each one hand-off to the blocking
  // pool and one write, where each frame (a few KiB) would cost both. The block is held outside the
  // body budget, as the read-ahead is. Its pieces are the frames themselves, held beside the
  // client's copy of them rather than copied, and a block goes out once it has this many. What the
  // block holds counts in the answer's send hold (a frame the client still has in hand counts
  // twice, erring on the side of less read-ahead), so a block waiting for its turn on the blocking
  // pool keeps the origin from being read further while the send budget is spent.
  static constexpr std::size_t kSpoolBlockBytes = 256 * 1024;
  static constexpr std::size_t kSpoolBlockPieces = 64;

 public:
  CaptureCopy(std::shared_ptr<state::AppState> state, state::BodyReservation reservation,
              std::optional<std::uint64_t> size, base::SendHold& hold)
      : state_(std::move(state)), reservation_(std::move(reservation)), size_(size), hold_(hold) {
    // A known length that will be kept gets its one allocation at once, so the copy never moves:
    // a chain of growing ones would leave each smaller one freed behind it, memory the allocator
    // gives back only a while later. Only the pages written are memory, so the budget counts the
    // room admitted as the copy fills, kWholeReserveBytes at first: a body whose client stopped
    // reading holds no more than the bytes that came, and the pages backed ahead of them.
    if (size && *size > 0 && *size <= base::kBodyLimits.capture_bytes) {
      const std::size_t first = std::min<std::uint64_t>(*size, kWholeReserveBytes);
      if (admit(first)) {
        memory_->reserve(*size);
        admitted_ = first;
        release_past_admitted();
        back_pages_for(0);
      }
    }
  }

  ~CaptureCopy() { hold_.release(pending_bytes_); }
  CaptureCopy(const CaptureCopy&) = delete;
  CaptureCopy& operator=(const CaptureCopy&) = delete;

  std::uint64_t size() const { return place_ ? written_ + pending_bytes_ : memory_ ? memory_->size() : 0; }
  bool kept() const { return memory_.has_value() || place_.has_value(); }
  // In memory, counted against the store's budget, and free to move to the spool.
  bool holds_budgeted_memory() const { return state_ && memory_ && !place_ && !cut_; }

  // While the budget is overrun, the copy moves to the spool: exchanges that began after it took
  // the room it was admitted to (their own state counts against the budget too), and one whose
  // client stopped reading would otherwise keep that room for as long as it stalls.
  asio::awaitable<void> leave_memory_if_overrun(const std::string& request_id, const base::LogSpan& span) {
    if (!holds_budgeted_memory() || !state_->traffic().body_budget_overrun()) co_return;
    co_await move_to_spool(request_id, span);
    co_await flush();
  }

  // The copy of a data frame of the answer; one bound for the spool may turn the frame into a
  // shared one, which the client then sends.
  asio::awaitable<void> append(http::BodyFrame& frame, const std::string& request_id,
                               const base::LogSpan& span) {
    const std::string_view data = frame.data();
    if (!kept() || data.empty()) co_return;
    if (cut_) {
      keep_what_fits(data);
      co_return;
    }
    if (data.size() > base::kBodyLimits.capture_bytes - size()) {
      base::LogSpan::debug(&span, *logger(),
                           "Stopping retained response body capture for request {} after {} bytes",
                           request_id, base::kBodyLimits.capture_bytes);
      drop();
      co_return;
    }
    if (!place_) {
      const std::size_t needed = memory_->size() + data.size();
      if (needed <= admitted_) {
        back_pages_for(needed);
        models::append_bytes(*memory_, data);
        co_return;
      }
      const std::uint64_t most =
          size_ && *size_ <= base::kBodyLimits.capture_bytes ? *size_ : base::kBodyLimits.capture_bytes;
      const std::size_t grown = std::max<std::size_t>(
          needed, std::min<std::uint64_t>(std::max<std::size_t>(needed, 2 * admitted_), most));
      if (admit(grown)) {
        // Within a known length's allocation nothing moves; past it (or without one) it grows.
        const bool allocated = grown > memory_->capacity();
        if (allocated) {
          const bool whole = memory_->capacity() == 0 && size_ && grown <= *size_ &&
                             *size_ <= base::kBodyLimits.capture_bytes;
          memory_->reserve(whole ? *size_ : grown);
          grown_past_size_ = !whole;
          // A new allocation: what the copy moved into it is backed, the rest is not yet.
          backed_ = memory_->size();
        }
        admitted_ = grown_past_size_ ? memory_->capacity() : grown;
        reservation_.set(admitted_);
        if (allocated) release_past_admitted();
        back_pages_for(needed);
        models::append_bytes(*memory_, data);
        co_return;
      }
      co_await move_to_spool(request_id, span);
      if (cut_) keep_what_fits(data);
      if (!place_) co_return;
    }
    co_await write(data, &frame);
  }

  // Writes what is gathered for the spool; before finish.
  asio::awaitable<void> flush() {
    if (pending_.empty()) co_return;
    std::vector<std::span<const std::uint8_t>> pieces;
    pieces.reserve(pending_.size());
    for (const auto& piece : pending_) pieces.push_back(models::as_bytes(piece.view()));
    co_await write_out(std::move(pieces), pending_bytes_);
    pending_.clear();
    hold_.release(std::exchange(pending_bytes_, 0));
  }

  // The copy for the record, once the body is over and flushed; the reservation ends with it, as
  // the store counts the body from here on.
  void finish(StreamedBodyEnd& end) {
    if (memory_ && (!memory_->empty() || cut_)) end.body = std::move(*memory_);
    end.cut_short = cut_;
    if (place_ && written_ > 0) {
      place_->length = written_;
      end.spooled_body = std::move(*place_);
    }
    memory_.reset();
    place_.reset();
    admitted_ = 0;
    reservation_.set(0);
  }

 private:
  bool admit(std::uint64_t bytes) {
    if (!state_) return true;
    return state_->traffic().admit_body_memory(reservation_, bytes);
  }

  // Backs the copy's next pages in one system call before they are written, one step
  // (kPrefaultMinBytes) ahead of `needed` and within the room admitted: a copy that fills fast
  // takes a call per step rather than a fault per page, and one whose client stopped reading holds
  // at most a step more than the bytes that came, not the room the budget admitted ahead of them.
  void back_pages_for(std::size_t needed) {
    if (needed < backed_) return;
    const std::size_t room = std::min(admitted_, memory_->capacity());
    const std::size_t end = std::min(room, std::max(needed, backed_ + base::kPrefaultMinBytes));
    if (end <= backed_) return;
    base::prefault_for_write(memory_->data() + backed_, end - backed_);
    // A refused hint is not asked again: the pages fault in as they are written.
    backed_ = end;
  }

  // A known length's allocation past the room admitted holds nothing yet, and the budget does not
  // count it; pages there that the allocator handed out still backed from earlier use go back to
  // the system, so the copy of an answer whose client stopped reading is only what it admitted.
  void release_past_admitted() {
    if (memory_->capacity() > admitted_)
      base::release_unwritten(memory_->data() + admitted_, memory_->capacity() - admitted_);
  }

  void drop() {
    memory_.reset();
    place_.reset();
    pending_ = {};
    hold_.release(std::exchange(pending_bytes_, 0));
    admitted_ = 0;
    reservation_.set(0);
  }

  // Cut short in memory: what the admitted room still holds, and nothing after it.
  void keep_what_fits(std::string_view data) {
    if (!memory_) return;
    const std::size_t room = admitted_ - memory_->size();
    if (room > 0) models::append_bytes(*memory_, data.substr(0, std::min(room, data.size())));
  }

  // The copy so far goes to a place in the spool as long as the whole body may be, and the rest
  // follows it there; with no spool to be had, the budget still holds: the copy keeps what it has
  // and is marked cut short.
  asio::awaitable<void> move_to_spool(const std::string& request_id, const base::LogSpan& span) {
    const std::uint64_t length =
        size_ && *size_ <= base::kBodyLimits.capture_bytes ? *size_ : base::kBodyLimits.capture_bytes;
    auto reserve = [store = state_, length] { return store->traffic().reserve_spooled_capture(length); };
    std::optional<state::SpooledBody> place =
        co_await base::run_blocking(state_->blocking_pool(), std::move(reserve));
    if (!place) {
      base::LogSpan::debug(
          &span, *logger(),
          "Response body copy for request {} cut short at {} bytes: the body budget is spent "
          "and no spool takes it",
          request_id, memory_ ? memory_->size() : 0);
      cut_ = true;
      co_return;
    }
    place_ = std::move(*place);
    written_ = 0;
    models::Bytes held = std::move(*memory_);
    memory_.reset();
    co_await write(models::as_text(held));
    // The block may hold a copy of the start; nothing of `held` itself.
    held = {};
    admitted_ = 0;
    reservation_.set(0);
  }

  // `frame`: the frame `data` is, when it is one, kept for the block as it is.
  asio::awaitable<void> write(std::string_view data, http::BodyFrame* frame = nullptr) {
    if (!place_ || data.empty()) co_return;
    if (pending_.empty() && data.size() >= kSpoolBlockBytes) {
      co_await write_out(std::vector<std::span<const std::uint8_t>>(1, models::as_bytes(data)), data.size());
      co_return;
    }
    pending_bytes_ += data.size();
    hold_.add(data.size());
    pending_.push_back(frame ? frame->share() : http::SharedBytes(std::string(data)));
    if (pending_bytes_ >= kSpoolBlockBytes || pending_.size() >= kSpoolBlockPieces) co_await flush();
  }

  // The pieces stay alive, unchanged, until this returns.
  asio::awaitable<void> write_out(std::vector<std::span<const std::uint8_t>> pieces, std::uint64_t size) {
    if (!place_ || size == 0 || cut_) co_return;
    // Everything by value: the job runs on another thread while this frame waits.
    auto job = [store = state_, place = *place_, at = written_, pieces = std::move(pieces)] {
      return store->traffic().write_spooled_capture(place, at, state::BodySpool::Pieces(pieces));
    };
    const bool ok = co_await base::run_blocking(state_->blocking_pool(), std::move(job));
    if (!ok) {
      // What reached the spool stays, cut short there.
      cut_ = true;
      co_return;
    }
    written_ += size;
  }

  std::shared_ptr<state::AppState> state_;
  state::BodyReservation reservation_;
  std::optional<std::uint64_t> size_;
  std::optional<models::Bytes> memory_{std::in_place};
  // The part of the copy's room counted against the budget: the whole allocation once the copy
  // grew past a known length or had none, else the part admitted so far.
  std::size_t admitted_ = 0;
  // The copy's allocation is backed by memory up to here (bytes from its start).
  std::size_t backed_ = 0;
  bool grown_past_size_ = false;
  std::optional<state::SpooledBody> place_;
  std::uint64_t written_ = 0;
  std::vector<http::SharedBytes> pending_;  // gathered for the spool, after the written_ bytes
  std::uint64_t pending_bytes_ = 0;
  base::SendHold& hold_;
  bool cut_ = false;
};

// Hands `item` to the client's side; false when that side is gone. With room in the queue (or the
// client's writer waiting) it goes at once, without the turn of the loop a completed send costs.
asio::awaitable<bool> queue(FrameChannel& channel, ReadAhead& ahead, StreamItem item) {
  // Counted before it goes: the client's side may take it at once.
  ahead.queued.fetch_add(1, std::memory_order_relaxed);
  if (channel.try_send(boost::system::error_code{}, std::move(item))) co_return true;
  bool sent = false;
  if (channel.is_open()) {
    auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(item), kNoThrow);
    sent = !ec;
  }
  if (!sent) ahead.queued.fetch_sub(1, std::memory_order_relaxed);
  co_return sent;
}

bool has_room(const ReadAhead& ahead) {
  return ahead.hold.may_take_more(base::kBodyLimits.read_ahead_bytes) &&
         ahead.queued.load(std::memory_order_relaxed) < base::kBodyLimits.max_read_ahead_frame_count;
}

// How often a copy held in memory while its client takes nothing looks at the budget again.
constexpr auto kBudgetRecheck = std::chrono::milliseconds(250);

// False when the client went away while the task waited. A copy in memory meanwhile looks at the
// budget again now and then, and leaves memory once it is overrun.
asio::awaitable<bool> wait_for_room(const std::shared_ptr<ReadAhead>& ahead, CaptureCopy& copy,
                                    const std::string& request_id, const base::LogSpan& span) {
  std::optional<asio::steady_timer> recheck;
  while (!has_room(*ahead)) {
    co_await copy.leave_memory_if_overrun(request_id, span);
    if (copy.holds_budgeted_memory()) {
      if (!recheck) recheck.emplace(co_await asio::this_coro::executor);
      recheck->expires_after(kBudgetRecheck);
      // A wake-up like the client's: the loop looks again and waits again if nothing changed.
      recheck->async_wait([weak = std::weak_ptr<ReadAhead>(ahead)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto held = weak.lock()) held->room.try_send(boost::system::error_code{});
      });
    }
    auto [ec] = co_await ahead->room.async_receive(kNoThrow);
    if (recheck) recheck->cancel();
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> capture(std::shared_ptr<FrameChannel> channel, std::shared_ptr<ReadAhead> ahead,
                              ProxyBody upstream, std::string request_id, StreamEndSink on_end,
                              const base::Clock& clock, std::shared_ptr<state::AppState> state,
                              state::BodyReservation reservation, base::LogSpan span,
                              state::BodyReservation exchange_charge) {
  // The exchange's own state stays counted against the body budget until its answer's body ends.
  const state::BodyReservation charge = std::move(exchange_charge);
  spdlog::logger& log = *logger();
  StreamedBodyEnd end;
  end.start = clock.monotonic_now();
  CaptureCopy copy(std::move(state), std::move(reservation), upstream->exact_size(), ahead->hold);
  while (true) {
    // The origin is read again only while the client has room for more: one that stops reading
    // holds the origin back instead of the proxy holding the answer for it.
    if (!upstream->is_end_stream()) {
      // Pieces gathered for the spool are written out before a wait for the client: held through
      // it, they would be memory that no budget counts, for as long as the client stalls.
      if (!has_room(*ahead)) co_await copy.flush();
      const bool room = co_await wait_for_room(ahead, copy, request_id, span);
      if (!room) {
        base::LogSpan::debug(&span, log, "Client closed streamed response early for request {}", request_id);
        end.clean_end = false;
        break;
      }
    }
    BodyResult next;
    try {
      next = co_await upstream->next_frame();
    } catch (const std::exception& e) {
      // A body that throws ends like one that failed: the client's copy is cut, the store told.
      logger()->error("Upstream response stream threw for request {}: {}", request_id, e.what());
      next = std::unexpected(TransportError::of(TransportError::Kind::Incomplete, e.what()));
    }
    if (!next) {
      base::LogSpan::debug(&span, log, "Upstream response stream failed for request {}: {}", request_id,
                           next.error().text());
      co_await queue(*channel, *ahead, StreamItem(std::move(next.error())));
      end.clean_end = false;
      break;
    }
    if (!*next) {
      // A client gone after every frame was queued still makes a clean end.
      co_await queue(*channel, *ahead, StreamItem(EndOfBody{}));
      break;
    }
    BodyFrame& frame = **next;
    if (frame.is_data()) {
      const auto n = frame.data().size();
      ahead->hold.add(n);
      end.total = n > std::numeric_limits<std::uint64_t>::max() - end.total
                      ? std::numeric_limits<std::uint64_t>::max()
                      : end.total + n;
      co_await copy.append(frame, request_id, span);
    }
    if (!co_await queue(*channel, *ahead, StreamItem(std::move(frame)))) {
      base::LogSpan::debug(&span, log, "Client closed streamed response early for request {}", request_id);
      end.clean_end = false;
      break;
    }
  }
  upstream.reset();
  co_await copy.flush();
  copy.finish(end);
  if (on_end) on_end(std::move(end));
}

}  // namespace

namespace {

ProxyBody start_capture(const asio::any_io_executor& strand, std::string request_id, ProxyBody upstream,
                        StreamEndSink on_end, const base::Clock& clock,
                        std::shared_ptr<state::AppState> state = nullptr,
                        state::BodyReservation reservation = {}, base::LogSpan span = {},
                        state::BodyReservation exchange_charge = {}) {
  if (!upstream) upstream = empty_body();
  auto channel = std::make_shared<FrameChannel>(strand, base::kBodyLimits.max_read_ahead_frame_count);
  auto ahead = std::make_shared<ReadAhead>(strand);
  auto size = upstream->exact_size();
  // What escapes the task (the end sink throwing) is logged, and an error is queued behind what
  // the client still has to read: a body that already ended ignores it, one cut short ends with it
  // instead of waiting for a frame that cannot come.
  asio::co_spawn(
      strand,
      capture(channel, ahead, std::move(upstream), std::move(request_id), std::move(on_end), clock,
              std::move(state), std::move(reservation), std::move(span), std::move(exchange_charge)),
      [channel](const std::exception_ptr& error) {
        if (!error) return;
        base::log_task_failure("streamed response capture", error);
        channel->async_send(boost::system::error_code{},
                            StreamItem(TransportError::of(TransportError::Kind::Incomplete)),
                            [channel](boost::system::error_code) {});
      });
  return std::make_unique<QueuedBody>(std::move(channel), std::move(ahead), strand, size);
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
                                         std::optional<asio::any_io_executor> executor,
                                         state::BodyReservation exchange_charge) {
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
    if (end.spooled_body)
      emit_spooled_streamed_response(context, request_id, status, headers, std::move(*end.spooled_body),
                                     end.total, std::move(response_tools));
    else
      emit_streamed_response(context, request_id, status, headers, std::move(end.body), end.total,
                             std::move(response_tools));
    if (end.cut_short) state->traffic().mark_response_body_cut(request_id);
  };
  const base::Clock& clock = state->clock();
  // The copy in the making counts against the store's body budget.
  auto reservation = state->traffic().reserve_body_memory();
  // The capture task's debug lines carry the request and the status it streams.
  base::LogSpan span(*logger(), nullptr, "proxy.response.stream", base::LogField{"request_id", request_id},
                     base::LogField{"status", status});
  auto client_body =
      start_capture(executor ? *executor : asio::make_strand(proxy::task_registry(*state).executor()),
                    request_id, std::move(upstream_body), std::move(on_end), clock, state,
                    std::move(reservation), std::move(span), std::move(exchange_charge));
  return build_response_with_headers(status, std::move(client_headers), std::move(client_body));
}

Response build_streaming_local_response(std::shared_ptr<state::AppState> state, std::string request_id,
                                        std::uint16_t recorded_status, std::uint16_t status,
                                        HeaderList headers, ProxyBody body,
                                        models::AnsweringRule answering_rule,
                                        asio::any_io_executor executor) {
  auto on_end = [state, request_id, recorded_status, headers, answering_rule](StreamedBodyEnd end) mutable {
    models::HttpResponse record;
    record.request_id = request_id;
    record.status = recorded_status;
    record.headers = std::move(headers);
    record.timestamp = base::Timestamp::now(state->clock());
    record.response_tools = {models::ToolName::MapLocal};
    auto& traffic = state->traffic();
    if (end.spooled_body) {
      traffic.emit_spooled_response(std::move(record), std::move(*end.spooled_body), end.total,
                                    std::move(answering_rule));
    } else {
      record.body = std::move(end.body);
      traffic.emit_response_with_metadata(std::move(record), end.total, std::move(answering_rule));
    }
    if (end.cut_short) traffic.mark_response_body_cut(request_id);
  };
  const base::Clock& clock = state->clock();
  auto reservation = state->traffic().reserve_body_memory();
  base::LogSpan span(*logger(), nullptr, "proxy.response.stream", base::LogField{"request_id", request_id},
                     base::LogField{"status", status});
  auto client_body = start_capture(asio::make_strand(executor), request_id, std::move(body),
                                   std::move(on_end), clock, state, std::move(reservation), std::move(span));
  return build_response_with_headers(status, std::move(headers), std::move(client_body));
}

}  // namespace corvane::proxy::pipeline
