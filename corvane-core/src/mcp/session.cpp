// One MCP session per admitted connection, and the accept task that admits them.

#include "mcp/session.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>
#include <map>
#include <variant>

#include "base/allocator.h"
#include "base/blocking_pool.h"
#include "base/exception_text.h"
#include "base/log_throttle.h"
#include "base/log_url.h"
#include "mcp/frame_limit.h"
#include "mcp/identity.h"
#include "mcp/protocol.h"

namespace corvane::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string ToolHost::server_info_result(std::string_view protocol_version) const {
  return identity::server_info_json(protocol_version);
}

namespace {

template <class T>
void raise_to(std::atomic<T>& peak, T value) {
  T seen = peak.load(std::memory_order_relaxed);
  while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

SessionLoad SessionGauges::load() const {
  return {sessions_.load(std::memory_order_acquire), calls_.load(std::memory_order_acquire),
          unsent_bytes_.load(std::memory_order_acquire), peak_session_calls_.load(std::memory_order_acquire),
          peak_session_unsent_bytes_.load(std::memory_order_acquire)};
}

// Unsigned wrap-around makes a negative delta a subtraction.
void SessionGauges::add_sessions(int64_t delta) {
  sessions_.fetch_add(static_cast<std::size_t>(delta), std::memory_order_acq_rel);
}

void SessionGauges::add_calls(int64_t delta, std::size_t session_now) {
  calls_.fetch_add(static_cast<std::size_t>(delta), std::memory_order_acq_rel);
  raise_to(peak_session_calls_, session_now);
}

void SessionGauges::add_unsent_bytes(int64_t delta, uint64_t session_now) {
  unsent_bytes_.fetch_add(static_cast<uint64_t>(delta), std::memory_order_acq_rel);
  raise_to(peak_session_unsent_bytes_, session_now);
}

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// One read message with what the session needs of its params already read, so that a line whose
// params do not fit its method counts as unreadable, as any other malformed line does.
struct Incoming {
  Message message;
  std::optional<ClientInfo> client;   // initialize
  std::optional<CallParams> call;     // tools/call
  std::optional<std::string> cancel;  // notifications/cancelled: the id it names
};

std::expected<void, std::string> read_params(Incoming& in) {
  const Message& m = in.message;
  if (m.kind == Message::Kind::Request && m.method == "initialize") {
    auto client = read_initialize_params(m.params);
    if (!client) return std::unexpected(client.error());
    in.client = std::move(*client);
  } else if (m.kind == Message::Kind::Request && m.method == "tools/call") {
    auto call = read_call_params(m.params);
    if (!call) return std::unexpected(call.error());
    in.call = std::move(*call);
  } else if (m.kind == Message::Kind::Notification && m.method == "notifications/cancelled") {
    auto id = read_cancelled_request_id(m.params);
    if (!id) return std::unexpected(id.error());
    in.cancel = std::move(*id);
  }
  return {};
}

// The allocator keeps what a session freed (its answers, its read buffer) for the threads that
// allocated it; a session's end hands those pages back to the system. Ends in a burst share one
// turn on the blocking pool.
void give_back_freed_memory() {
  static std::atomic<bool> scheduled{false};
  if (scheduled.exchange(true, std::memory_order_acq_rel)) return;
  base::blocking_pool().post([] {
    scheduled.store(false, std::memory_order_release);
    base::release_free_memory();
  });
}

class Session : public std::enable_shared_from_this<Session> {
  using Clock = std::chrono::steady_clock;

 public:
  Session(LocalStream stream, std::shared_ptr<const SessionServices> services, asio::any_io_executor executor)
      : stream_(std::move(stream)),
        services_(std::move(services)),
        limits_(services_->limits),
        gauges_(*services_->gauges),
        executor_(std::move(executor)),
        frame_(limits_.frame_bytes),
        room_(executor_, Clock::time_point::max()),
        closing_(executor_, Clock::time_point::max()),
        held_expiry_(executor_, Clock::time_point::max()) {
    gauges_.add_sessions(1);
    if (services_->tools) {
      auto made = services_->tools();
      if (made)
        tools_ = std::move(*made);
      else
        unserved_ = std::move(made.error());
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    add_unsent(-static_cast<int64_t>(unsent_));
    gauges_.add_sessions(-1);
    give_back_freed_memory();
  }

  // The opening exchange; the error is the failure's display text.
  asio::awaitable<std::expected<void, std::string>> initialize() {
    auto first = co_await next_message();
    if (!first) co_return std::unexpected("connection closed: initialized request");
    if (first->message.kind != Message::Kind::Request || first->message.method != "initialize")
      co_return std::unexpected("expect initialized request, but received: " +
                                describe_message(first->message));
    auto info = std::make_shared<SessionInfo>();
    info->client = std::move(*first->client);
    info->protocol_version = choose_protocol_version(info->client.protocol_version);
    session_ = info;
    const std::string answer = server_info(info->protocol_version);
    if (auto sent = co_await write_now(result_line(first->message.id, answer)); !sent)
      co_return std::unexpected("Send message error " + sent.error() + ", when sending initialize response");

    auto second = co_await next_message();
    if (!second) co_return std::unexpected("connection closed: initialize notification");
    if (second->message.kind != Message::Kind::Notification ||
        second->message.method != "notifications/initialized")
      co_return std::unexpected("expect initialized notification, but received: " +
                                describe_message(second->message));
    // No longer one that a newcomer may close, from before the client is announced.
    serving_ = true;
    uninitialized_.reset();
    initialized();
    co_return std::expected<void, std::string>{};
  }

  // Keeps the session on the list of those a newcomer may close until it has initialized.
  void hold_until_initialized(std::unique_ptr<proxy::TunnelActivity> mark) {
    uninitialized_ = std::move(mark);
  }

  // Why the session's tools could not be built; such a session is closed unserved.
  const std::optional<std::string>& unserved() const { return unserved_; }

  // Whether the initialize request has arrived.
  bool asked_to_initialize() const { return session_ != nullptr; }

  // Closes the session unless it has completed its initialization meanwhile. One chosen just
  // before it completed stays, and the count passes the limit by one until a session ends.
  void close_uninitialized() {
    if (!serving_) close();
  }

  // Serves until the input ends, the answers can no longer be written, or the client has left
  // them unread past the limits.
  asio::awaitable<void> serve() {
    for (;;) {
      // Reading goes on while calls run at the cap, so a ping or a cancellation is served at
      // once; only calls beyond the cap wait, and past a bounded number of them the session
      // reads no further until one has started.
      if (!co_await wait_for_room(held_.size() >= limits_.max_held_calls)) co_return;
      auto in = co_await next_message();
      if (!in) co_return;
      Message& m = in->message;
      if (m.kind == Message::Kind::Response) continue;  // the server sends no requests to answer
      if (m.kind == Message::Kind::Notification) {
        if (m.method == "notifications/initialized") initialized();
        if (in->cancel) {
          if (auto it = in_flight_.find(*in->cancel); it != in_flight_.end()) give_back(*it->second);
          // A call cancelled before it started never runs, and as for any cancelled call no
          // answer is sent.
          std::erase_if(held_, [&](const HeldCall& held) { return held.id == *in->cancel; });
        }
        continue;
      }
      if (m.method == "tools/call") {
        if (calls_ < limits_.max_call_count) {
          start_call(std::move(m.id), std::move(*in->call));
        } else {
          held_.push_back(HeldCall{std::move(m.id), std::move(*in->call), Clock::now()});
          expire_held_calls();
        }
        continue;
      }
      enqueue(answer_line(m));
    }
  }

  std::string server_info(std::string_view protocol_version) const {
    return tools_ ? tools_->server_info_result(protocol_version)
                  : identity::server_info_json(protocol_version);
  }

  // The answer to a request the session serves itself; not a coroutine, see call_answer().
  std::string answer_line(const Message& m) const {
    // A repeated initialize changes nothing and always names our own revision.
    if (m.method == "initialize") return result_line(m.id, server_info(kProtocolVersion));
    if (m.method == "tools/list")
      return result_line(m.id,
                         tools_ ? tools_->list_tools_result(ListToolsContext{*session_}) : R"({"tools":[]})");
    auto answer = answer_basic_request(m.method);
    return answer ? result_line(m.id, *answer) : error_line(m.id, answer.error());
  }

  // Ends the session: calls in flight see their cancellation and are cancelled at their next
  // suspension, and every answer not yet written is dropped.
  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, slot] : in_flight_) slot->cancellation.request();
    closing_.cancel();
    room_.cancel();
    held_expiry_.cancel();
    held_.clear();
    drop_queue();
    boost::system::error_code ignored;
    stream_.shutdown(LocalStream::shutdown_both, ignored);
    stream_.close(ignored);
  }

 private:
  // One running call: its cancellation, and whether its place among the max_call_count was given
  // back before its task ended.
  struct CallSlot {
    CallCancellation cancellation;
    bool given_back = false;
  };

  void start_call(std::string id, CallParams params) {
    auto slot = std::make_shared<CallSlot>();
    add_calls(1);
    asio::co_spawn(executor_, call(std::move(id), std::move(params), slot),
                   [self = shared_from_this(), slot](const std::exception_ptr& error) {
                     if (slot->given_back)
                       --self->abandoned_;
                     else
                       self->add_calls(-1);
                     self->start_held_calls();
                     self->room_.cancel();
                     if (error) spdlog::error("MCP tool call task failed: {}", base::exception_text(error));
                   });
  }

  // The client cancelled a running call: the call may look at its cancellation, runs on to its end
  // unobserved (a tool stopped half-way could leave a change half made) and is not answered, and its
  // place goes at once to the next call waiting. Up to max_call_count such calls may still be
  // running; past them a cancelled call keeps its place until it ends, so a client that cancels
  // every call it makes cannot pile up work without bound.
  void give_back(CallSlot& slot) {
    slot.cancellation.request();
    if (slot.given_back || abandoned_ >= limits_.max_call_count) return;
    slot.given_back = true;
    ++abandoned_;
    add_calls(-1);
    start_held_calls();
    room_.cancel();
  }

  // Answers every waiting call that has waited call_slot_wait for a place with the error that says
  // the cap, oldest first, until none waits; one such task per session at a time.
  void expire_held_calls() {
    if (expiring_held_ || closed_) return;
    expiring_held_ = true;
    asio::co_spawn(executor_, expire_held(), [self = shared_from_this()](const std::exception_ptr& error) {
      if (error) spdlog::error("MCP stdio session task failed: {}", base::exception_text(error));
    });
  }

  asio::awaitable<void> expire_held() {
    while (!closed_ && !held_.empty()) {
      held_expiry_.expires_at(held_.front().since + limits_.call_slot_wait);
      boost::system::error_code ec;
      co_await held_expiry_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      const auto now = Clock::now();
      while (!closed_ && !held_.empty() && now >= held_.front().since + limits_.call_slot_wait) {
        HeldCall expired = std::move(held_.front());
        held_.pop_front();
        enqueue(error_line(expired.id, slots_taken_error()));
      }
    }
    // Cleared before the task ends, on the session's strand, so a call held from now on starts
    // another.
    expiring_held_ = false;
  }

  RpcError slots_taken_error() const {
    const std::chrono::duration<double> waited = limits_.call_slot_wait;
    return RpcError{kInternalError,
                    fmt::format("Server busy: this session runs at most {} tool calls at once, and none of "
                                "them ended within {:g} s. Send the call again once one has ended, or "
                                "cancel one with notifications/cancelled",
                                limits_.max_call_count, waited.count())};
  }

  // Starts the calls that waited for a slot, in the order they came, while the client takes its
  // answers: a session past its unsent bound starts none, as it reads none.
  void start_held_calls() {
    while (!closed_ && !write_failure_ && calls_ < limits_.max_call_count &&
           unsent_ <= limits_.max_unsent_bytes && !held_.empty()) {
      HeldCall next = std::move(held_.front());
      held_.pop_front();
      start_call(std::move(next.id), std::move(next.params));
    }
  }

  asio::awaitable<void> call(std::string id, CallParams params, std::shared_ptr<CallSlot> slot) {
    if (closed_) co_return;
    // A repeated id in flight keeps the first entry; its cancellation still reaches the first call.
    const bool tracked = in_flight_.emplace(id, slot).second;
    struct Untrack {
      Session& session;
      const std::string& id;
      bool tracked;
      ~Untrack() {
        if (tracked) session.in_flight_.erase(id);
      }
    } untrack{*this, id, tracked};
    // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice. The
    // race cancels the call when the session closes, and waits for it to end.
    auto answering = call_answer(id, std::move(params), slot->cancellation);
    auto closing = until_closed();
    auto raced = co_await (std::move(answering) || std::move(closing));
    if (raced.index() != 0 || closed_ || slot->cancellation.requested()) co_return;
    enqueue(std::move(std::get<0>(raced)));
  }

  asio::awaitable<void> until_closed() {
    boost::system::error_code ec;
    co_await closing_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Kept free of temporaries in conditional expressions and braced arguments to coroutines, which
  // g++ 12 destroys twice inside a coroutine.
  asio::awaitable<std::string> call_answer(const std::string& id, CallParams params,
                                           CallCancellation cancellation) {
    if (params.task) {
      // No tool runs as a task.
      if (tools_ && tools_->has_tool(params.request.name))
        co_return error_line(id, RpcError{kInvalidParams, "Tool does not support task-based invocation"});
      co_return error_line(id, RpcError{kInternalError, "Task processing not implemented"});
    }
    if (!tools_) co_return error_line(id, RpcError{kInvalidParams, "tool not found"});
    CallContext context{session_, id, std::move(cancellation)};
    const auto answer = co_await tools_->call_tool(std::move(params.request), std::move(context));
    if (!answer) co_return error_line(id, answer.error());
    co_return result_line(id, *answer);
  }

  void initialized() {
    if (services_->on_initialized && session_) services_->on_initialized(session_->client);
  }

  // Waits until the session may read another request: no more unsent bytes than the bound and,
  // when `need_call_slot`, fewer calls running than the cap. False when the session must end
  // instead: it was closed or cancelled, its answers can no longer be written, or its client took
  // no byte of them for the stall limit.
  asio::awaitable<bool> wait_for_room(bool need_call_slot) {
    for (;;) {
      if (closed_ || write_failure_) co_return false;
      const bool over = unsent_ > limits_.max_unsent_bytes;
      if (!over && (!need_call_slot || calls_ < limits_.max_call_count)) co_return true;
      auto until = Clock::time_point::max();
      if (over) {
        until = last_progress_ + limits_.unsent_stall_timeout;
        if (Clock::now() >= until) {
          spdlog::warn("Closed an MCP stdio session whose client took none of its {} unsent bytes for {} ms",
                       unsent_, limits_.unsent_stall_timeout.count());
          co_return false;
        }
      }
      // Woken early by a call's end or by the writer; the time limit is looked at again then.
      room_.expires_at(until);
      boost::system::error_code ec;
      co_await room_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

  // Queues one line for the writer, which puts lines out whole and in order; dropped once the
  // session is closed or a write has failed.
  void enqueue(std::string line) {
    if (closed_ || write_failure_) return;
    line += '\n';
    add_unsent(static_cast<int64_t>(line.size()));
    queue_.push_back(std::move(line));
    if (writing_) return;
    writing_ = true;
    last_progress_ = Clock::now();
    asio::co_spawn(executor_, write_queue(), [self = shared_from_this()](const std::exception_ptr& error) {
      if (error) spdlog::error("MCP stdio session writer failed: {}", base::exception_text(error));
    });
  }

  asio::awaitable<void> write_queue() {
    while (!queue_.empty() && !closed_ && !write_failure_) {
      std::string next = std::move(queue_.front());
      queue_.pop_front();
      std::size_t written = 0;
      // In pieces, so that a client reading slowly but steadily is seen to make progress.
      while (written < next.size()) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await stream_.async_write_some(asio::buffer(next.data() + written, next.size() - written),
                                              asio::redirect_error(asio::use_awaitable, ec));
        written += n;
        add_unsent(-static_cast<int64_t>(n));
        if (n > 0) last_progress_ = Clock::now();
        if (ec) {
          if (!write_failure_) write_failure_ = ec.message();
          break;
        }
      }
      add_unsent(-static_cast<int64_t>(next.size() - written));
      if (unsent_ <= limits_.max_unsent_bytes) {
        start_held_calls();
        room_.cancel();
      }
    }
    drop_queue();
    writing_ = false;
    room_.cancel();
  }

  void drop_queue() {
    for (const auto& line : queue_) add_unsent(-static_cast<int64_t>(line.size()));
    queue_.clear();
  }

  // The initialize answer, written before anything else can be queued; the error is the failure's
  // text.
  asio::awaitable<std::expected<void, std::string>> write_now(std::string line) {
    line += '\n';
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  void add_calls(int64_t delta) {
    calls_ = static_cast<std::size_t>(static_cast<int64_t>(calls_) + delta);
    gauges_.add_calls(delta, calls_);
  }
  void add_unsent(int64_t delta) {
    unsent_ = static_cast<uint64_t>(static_cast<int64_t>(unsent_) + delta);
    gauges_.add_unsent_bytes(delta, unsent_);
  }

  // The next line without its line feed and a carriage return before it; nothing at the end of the
  // input, after a failed read (the frame limit included), or once the session is closed.
  asio::awaitable<std::optional<std::string>> next_line() {
    for (;;) {
      if (const auto lf = buffer_.find('\n', scanned_); lf != std::string::npos) {
        std::size_t end = lf;
        if (end > start_ && buffer_[end - 1] == '\r') --end;
        std::string line = buffer_.substr(start_, end - start_);
        start_ = scanned_ = lf + 1;
        co_return line;
      }
      // Lines taken are dropped only before the next read, not one by one.
      buffer_.erase(0, start_);
      start_ = 0;
      scanned_ = buffer_.size();
      if (closed_) co_return std::nullopt;
      const std::size_t before = buffer_.size();
      buffer_.resize(before + kReadChunkBytes);
      boost::system::error_code ec;
      const std::size_t n =
          co_await stream_.async_read_some(asio::buffer(buffer_.data() + before, kReadChunkBytes),
                                           asio::redirect_error(asio::use_awaitable, ec));
      buffer_.resize(before + n);
      if (ec == asio::error::eof) co_return std::nullopt;
      if (ec) {
        if (ec != asio::error::operation_aborted)
          spdlog::error("Error reading from stream: {}", ec.message());
        co_return std::nullopt;
      }
      if (auto within = frame_.after_read(std::string_view(buffer_).substr(before)); !within) {
        spdlog::error("Error reading from stream: {}", within.error());
        co_return std::nullopt;
      }
    }
  }

  // The next message of the protocol; unknown notifications are skipped, and an unreadable line
  // ends the input.
  asio::awaitable<std::optional<Incoming>> next_message() {
    for (;;) {
      auto line = co_await next_line();
      if (!line) co_return std::nullopt;
      auto outcome = read_message(*line);
      if (!outcome) {
        spdlog::error("Error reading from stream: {}", outcome.error());
        co_return std::nullopt;
      }
      if (auto* skipped = std::get_if<SkippedNotification>(&*outcome)) {
        spdlog::debug("Ignored an MCP notification of unknown method {}", base::LogText{skipped->method});
        continue;
      }
      Incoming in{std::move(std::get<Message>(*outcome)), {}, {}, {}};
      if (auto params = read_params(in); !params) {
        spdlog::error("Error reading from stream: {}", params.error());
        co_return std::nullopt;
      }
      co_return in;
    }
  }

  LocalStream stream_;
  std::shared_ptr<const SessionServices> services_;
  const McpLimits limits_;
  SessionGauges& gauges_;           // kept alive by services_
  asio::any_io_executor executor_;  // the session's strand: every task of the session runs there
  FrameLimited frame_;
  std::shared_ptr<ToolHost> tools_;
  std::optional<std::string> unserved_;
  std::shared_ptr<const SessionInfo> session_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for a line feed
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool serving_ = false;  // the opening exchange is done
  std::unique_ptr<proxy::TunnelActivity> uninitialized_;
  std::optional<std::string> write_failure_;
  std::map<std::string, std::shared_ptr<CallSlot>> in_flight_;
  struct HeldCall {
    std::string id;
    CallParams params;
    Clock::time_point since;  // when it was read
  };
  std::deque<HeldCall> held_;   // calls that came while max_call_count ran, in their order
  bool expiring_held_ = false;  // expire_held() runs
  // Tool calls holding a place, counted from their start to their task's end or their cancellation.
  std::size_t calls_ = 0;
  std::size_t abandoned_ = 0;          // cancelled calls that gave back their place and still run
  uint64_t unsent_ = 0;                // bytes of queue_ and of the line being written
  Clock::time_point last_progress_{};  // when the writer last put out a byte, or started
  // Where the reader waits for room; cancelled by whatever may have made some.
  asio::steady_timer room_;
  // Never expires: cancelled when the session closes, which ends every call's race.
  asio::steady_timer closing_;
  // When the call that has waited longest for a place has waited call_slot_wait.
  asio::steady_timer held_expiry_;
};

// Ends when the initialization is overdue: the initialize request has not arrived in time, or
// the whole exchange has not been done in time. Cancelled (the loser of the race) it just ends.
asio::awaitable<void> initialization_deadline(const Session& session, const McpLimits& limits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  timer.expires_at(start + std::min(limits.initialize_request_timeout, limits.initialization_timeout));
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !session.asked_to_initialize()) co_return;
  timer.expires_at(start + limits.initialization_timeout);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> serve_session(LocalStream stream, std::shared_ptr<const SessionServices> services,
                                    StopReceiver stop, std::shared_ptr<proxy::TunnelBudget> permits,
                                    [[maybe_unused]] proxy::TunnelSlot permit) {
  // The permit is held by this frame, so it goes back when the session ends, however it ends.
  const auto limits = services->limits;
  const auto executor = co_await asio::this_coro::executor;
  // Until it has initialized, a newcomer that finds every permit taken may close it (from the
  // accept task, so the close is posted to the session's strand). Tracked from before the session
  // counts in the gauges, so that sessions seen there are closed oldest first.
  auto uninitialized = permits->track();
  auto session = std::make_shared<Session>(std::move(stream), std::move(services), executor);
  // A session without its tools would look to the agent like a server that has none: it is closed
  // before a byte is written, so the client sees the server fail.
  if (const auto& reason = session->unserved()) {
    spdlog::error("MCP stdio session task failed: {}", *reason);
    session->close();
    co_return;
  }
  uninitialized->closable_by([executor, weak = std::weak_ptr(session)] {
    asio::post(executor, [weak] {
      if (auto held = weak.lock()) held->close_uninitialized();
    });
  });
  session->hold_until_initialized(std::move(uninitialized));
  auto raced = co_await (session->initialize() || initialization_deadline(*session, limits));
  if (raced.index() == 1) {
    spdlog::warn("Dropped an MCP stdio connection that never completed initialization");
    session->close();
    co_return;
  }
  if (auto& done = std::get<0>(raced); !done) {
    spdlog::debug("MCP stdio session ended during initialization: {}", done.error());
    session->close();
    co_return;
  }
  // An initialization that completed after the stop is cancelled at once.
  auto ended = co_await (session->serve() || stop.wait_changed());
  if (ended.index() == 0)
    spdlog::debug("MCP stdio client disconnected");
  else
    spdlog::debug("MCP stdio session ended: Cancelled");
  session->close();
}

asio::awaitable<void> accept_sessions(BoundSocket socket, std::shared_ptr<const SessionServices> services,
                                      StopReceiver stop) {
  const auto executor = co_await asio::this_coro::executor;
  // The session semaphore; at its count it admits a newcomer by closing the session tracked
  // longest, and only uninitialized sessions are tracked.
  auto permits = proxy::TunnelBudget::with_capacity(services->limits.max_sessions);
  // A client that connects in a loop would otherwise write a line per connection.
  base::LogThrottle evictions(std::chrono::seconds(10));
  for (;;) {
    // The stop is looked at first, so a stop already there wins over a waiting connection.
    auto next = co_await (stop.wait_changed() || socket.accept());
    if (next.index() == 0) break;
    auto& accepted = std::get<1>(next);
    if (!accepted) {
      spdlog::warn("MCP stdio transport could not accept a connection: {}", accepted.error().message());
      asio::steady_timer pause(executor, services->limits.accept_pause);
      boost::system::error_code pause_ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, pause_ec));
      continue;
    }
    const std::uint64_t evicted = permits->evictions();
    auto permit = permits->try_acquire(true);
    if (!permit) {
      spdlog::warn("Refused an MCP stdio session: {} are already open", services->limits.max_sessions);
      boost::system::error_code ignored;
      accepted->close(ignored);
      continue;
    }
    if (permits->evictions() != evicted)
      if (const auto suppressed = evictions.allow())
        spdlog::warn("Closed the MCP stdio connection that waited longest to initialize: {} are open{}",
                     services->limits.max_sessions, base::suppressed_note(*suppressed));
    asio::co_spawn(asio::make_strand(executor),
                   serve_session(std::move(*accepted), services, stop, permits, std::move(*permit)),
                   [](const std::exception_ptr& error) {
                     if (error)
                       spdlog::error("MCP stdio session task failed: {}", base::exception_text(error));
                   });
  }
  spdlog::info("MCP stdio transport stopped accepting connections");
  socket.close();
}

}  // namespace corvane::mcp
