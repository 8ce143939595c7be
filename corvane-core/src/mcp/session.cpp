#include "mcp/session.h"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

#include "mcp/frame_limit.h"
#include "mcp/identity.h"
#include "mcp/protocol.h"

namespace corvane::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::optional<SessionPermits::Permit> SessionPermits::try_take() {
  std::size_t now = available_.load(std::memory_order_acquire);
  while (now > 0)
    if (available_.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel))
      return Permit(shared_from_this());
  return std::nullopt;
}

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(LocalStream stream, std::shared_ptr<const SessionServices> services)
      : stream_(std::move(stream)),
        services_(std::move(services)),
        frame_(services_->limits.frame_bytes),
        tools_(services_->tools ? services_->tools() : nullptr) {}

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
    if (auto sent =
            co_await send(result_line(first->message.id, identity::server_info_json(info->protocol_version)));
        !sent)
      co_return std::unexpected("Send message error " + sent.error() + ", when sending initialize response");

    auto second = co_await next_message();
    if (!second) co_return std::unexpected("connection closed: initialize notification");
    if (second->message.kind != Message::Kind::Notification ||
        second->message.method != "notifications/initialized")
      co_return std::unexpected("expect initialized notification, but received: " +
                                describe_message(second->message));
    initialized();
    co_return std::expected<void, std::string>{};
  }

  // Serves until the input ends.
  asio::awaitable<void> serve() {
    for (;;) {
      auto in = co_await next_message();
      if (!in) co_return;
      Message& m = in->message;
      if (m.kind == Message::Kind::Response) continue;  // the server sends no requests to answer
      if (m.kind == Message::Kind::Notification) {
        if (m.method == "notifications/initialized") initialized();
        if (in->cancel) {
          if (auto it = in_flight_.find(*in->cancel); it != in_flight_.end()) it->second.request();
        }
        continue;
      }
      if (m.method == "tools/call") {
        asio::co_spawn(co_await asio::this_coro::executor, call(std::move(m.id), std::move(*in->call)),
                       [](const std::exception_ptr& error) {
                         if (error) spdlog::error("MCP tool call task failed: {}", exception_text(error));
                       });
        continue;
      }
      co_await send(answer_line(m));
    }
  }

  // The answer to a request the session serves itself; not a coroutine, see call_answer().
  std::string answer_line(const Message& m) const {
    // A repeated initialize changes nothing and always names our own revision.
    if (m.method == "initialize") return result_line(m.id, identity::server_info_json(kProtocolVersion));
    if (m.method == "tools/list")
      return result_line(m.id,
                         tools_ ? tools_->list_tools_result(ListToolsContext{*session_}) : R"({"tools":[]})");
    auto answer = answer_basic_request(m.method);
    return answer ? result_line(m.id, *answer) : error_line(m.id, answer.error());
  }

  // Ends the session: calls in flight see their cancellation, their answers are dropped.
  void close() {
    closed_ = true;
    for (auto& [id, cancellation] : in_flight_) cancellation.request();
    boost::system::error_code ignored;
    stream_.shutdown(LocalStream::shutdown_both, ignored);
    stream_.close(ignored);
  }

 private:
  asio::awaitable<void> call(std::string id, CallParams params) {
    auto self = shared_from_this();
    std::string line = co_await call_answer(id, std::move(params));
    if (closed_) co_return;
    co_await send(std::move(line));
  }

  // Kept free of temporaries in conditional expressions and braced arguments to coroutines, which
  // g++ 12 destroys twice inside a coroutine.
  asio::awaitable<std::string> call_answer(const std::string& id, CallParams params) {
    if (params.task) {
      // No tool runs as a task.
      if (tools_ && tools_->has_tool(params.request.name))
        co_return error_line(id, RpcError{kInvalidParams, "Tool does not support task-based invocation"});
      co_return error_line(id, RpcError{kInternalError, "Task processing not implemented"});
    }
    if (!tools_) co_return error_line(id, RpcError{kInvalidParams, "tool not found"});
    CallCancellation cancellation;
    // A repeated id in flight keeps the first entry; its cancellation still reaches the first call.
    const bool tracked = in_flight_.emplace(id, cancellation).second;
    struct Untrack {
      Session& session;
      const std::string& id;
      bool tracked;
      ~Untrack() {
        if (tracked) session.in_flight_.erase(id);
      }
    } untrack{*this, id, tracked};
    CallContext context{session_, id, cancellation};
    const auto answer = co_await tools_->call_tool(std::move(params.request), std::move(context));
    if (!answer) co_return error_line(id, answer.error());
    co_return result_line(id, *answer);
  }

  void initialized() {
    if (services_->on_initialized && session_) services_->on_initialized(session_->client);
  }

  // Queues one line; the first sender writes the queue out, so lines never interleave. The error
  // is the write failure's text (all later sends fail too).
  asio::awaitable<std::expected<void, std::string>> send(std::string line) {
    if (closed_ || write_failure_) co_return std::unexpected(write_failure_.value_or("session closed"));
    line += '\n';
    queue_.push_back(std::move(line));
    if (writing_) co_return std::expected<void, std::string>{};
    writing_ = true;
    auto self = shared_from_this();
    while (!queue_.empty() && !write_failure_) {
      std::string next = std::move(queue_.front());
      queue_.pop_front();
      boost::system::error_code ec;
      co_await asio::async_write(stream_, asio::buffer(next), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) write_failure_ = ec.message();
    }
    queue_.clear();
    writing_ = false;
    if (write_failure_) co_return std::unexpected(*write_failure_);
    co_return std::expected<void, std::string>{};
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
        spdlog::debug("Ignored an MCP notification of unknown method {}", skipped->method);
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
  FrameLimit frame_;
  std::shared_ptr<ToolHost> tools_;
  std::shared_ptr<const SessionInfo> session_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for a line feed
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<std::string> write_failure_;
  std::map<std::string, CallCancellation> in_flight_;
};

}  // namespace

asio::awaitable<void> serve_session(LocalStream stream, std::shared_ptr<const SessionServices> services,
                                    StopReceiver stop, [[maybe_unused]] SessionPermits::Permit permit) {
  // The permit is held by this frame, so it goes back when the session ends, however it ends.
  const auto limits = services->limits;
  auto session = std::make_shared<Session>(std::move(stream), std::move(services));
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits.initialization_timeout);
  boost::system::error_code timer_ec;
  auto raced = co_await (session->initialize() ||
                         deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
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
  auto permits = std::make_shared<SessionPermits>(services->limits.max_sessions);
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
    auto permit = permits->try_take();
    if (!permit) {
      spdlog::warn("Refused an MCP stdio session: {} are already open", services->limits.max_sessions);
      boost::system::error_code ignored;
      accepted->close(ignored);
      continue;
    }
    asio::co_spawn(asio::make_strand(executor),
                   serve_session(std::move(*accepted), services, stop, std::move(*permit)),
                   [](const std::exception_ptr& error) {
                     if (error) spdlog::error("MCP stdio session task failed: {}", exception_text(error));
                   });
  }
  spdlog::info("MCP stdio transport stopped accepting connections");
  socket.close();
}

}  // namespace corvane::mcp
