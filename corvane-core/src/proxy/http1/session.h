#pragma once
// The serving loop of one client connection: requests one after the other, each handed to the
// request service and its answer written, until the client closes, an error ends the connection,
// a CONNECT or 101 answer hands the stream to a tunnel, or a graceful shutdown lets the exchange
// in progress finish and then closes. A TCP socket or a byte stream (a decrypted TLS connection)
// can be handed over; other streams end their session at an upgrade.

#include <sys/socket.h>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <type_traits>

#include "base/limits.h"
#include "http/header_utils.h"
#include "proxy/byte_stream.h"
#include "proxy/http1/connection.h"
#include "proxy/request.h"

namespace corvane::proxy::http1 {

using RequestService = std::function<boost::asio::awaitable<ServiceResult>(ProxyRequest)>;

using SessionResult = std::expected<void, TransportError>;

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  struct Private {};
  static constexpr bool kIsByteStream = std::is_same_v<Stream, ByteStream>;
  static constexpr bool kCanUpgrade = std::is_same_v<Stream, boost::asio::ip::tcp::socket> || kIsByteStream;
  // A byte stream can be watched when a TCP connection lies beneath it (a decrypted connection).
  static constexpr bool kCanWatch = requires(Stream & s) { s.lowest_layer().native_handle(); }
  || kIsByteStream;

 public:
  Session(Private, boost::asio::any_io_executor executor, Stream stream, RequestService service,
          ConnectionOptions options)
      : connection_(ServerConnection<Stream>::create(std::move(stream), std::move(options))),
        service_(std::move(service)),
        executor_(std::move(executor)) {}

  // `executor` is the one `run` runs on; a shutdown from another thread is carried there.
  static std::shared_ptr<Session> create(boost::asio::any_io_executor executor, Stream stream,
                                         RequestService service, ConnectionOptions options = {}) {
    return std::make_shared<Session>(Private{}, std::move(executor), std::move(stream), std::move(service),
                                     std::move(options));
  }

  // Called before each wait for a request head; what it returns is held until the head has
  // arrived or the wait ended (the per-peer limiter's mark of a connection it may close).
  void on_request_wait(std::function<std::shared_ptr<void>()> mark) { on_request_wait_ = std::move(mark); }
  // The memory the connection's own buffers hold; on the session's executor.
  std::size_t buffer_bytes() const { return connection_->buffer_bytes(); }

  // Serves until the connection ends. Success when the client closed between requests, a tunnel
  // took the connection, or a graceful shutdown ended it.
  boost::asio::awaitable<SessionResult> run() {
    auto result = co_await serve();
    if (!handed_over_) co_await linger_close();
    co_return result;
  }

  // Safe from any thread: no new request is taken; one in progress is finished and answered with
  // "connection: close"; an idle connection closes at once.
  void graceful_shutdown() {
    if (stopping_.exchange(true)) return;
    boost::asio::post(executor_, [self = this->shared_from_this()] {
      if (self->reading_head_) {
        boost::system::error_code ignored;
        self->connection_->stream().lowest_layer().cancel(ignored);
      }
    });
  }

 private:
  boost::asio::awaitable<SessionResult> serve() {
    while (!stopping_.load()) {
      reading_head_ = true;
      std::shared_ptr<void> waiting = on_request_wait_ ? on_request_wait_() : nullptr;
      auto incoming = co_await connection_->read_request();
      waiting.reset();
      reading_head_ = false;
      if (!incoming) {
        if (stopping_.load() && incoming.error().kind == TransportError::Kind::Canceled)
          co_return SessionResult{};
        co_await connection_->refuse(incoming.error());
        co_return std::unexpected(incoming.error());
      }
      if (!*incoming) co_return SessionResult{};

      ProxyRequest request{std::move((*incoming)->head), std::move((*incoming)->body), std::nullopt};
      std::optional<UpgradeSender> hand_over;
      if constexpr (kCanUpgrade) {
        if (request.head.method == "CONNECT" || find_header(request.head.headers, "upgrade")) {
          auto [sender, pending] = make_upgrade(executor_);
          hand_over.emplace(std::move(sender));
          request.upgrade.emplace(std::move(pending));
        }
      }

      // With the body read whole, the socket is watched for the client going away, which drops
      // the exchange where it waits: on the service, or on the answer's body while it is written.
      // A body still arriving is watched by its own reads.
      Answered answered;
      if (request.body->is_end_stream()) {
        auto watched = co_await answer_watched(std::move(request));
        if (!watched)
          co_return std::unexpected(
              detail::error_of(TransportError::Kind::Incomplete, "client closed the connection"));
        answered = std::move(*watched);
      } else {
        answered = co_await answer(std::move(request));
      }
      if (!answered) co_return std::unexpected(answered.error());
      if (connection_->upgraded()) {
        if constexpr (kCanUpgrade) {
          if (hand_over) {
            auto upgraded = connection_->release();
            if constexpr (kIsByteStream) {
              hand_over->complete(
                  UpgradedConnection{std::move(upgraded.stream), std::move(upgraded.leftover)});
            } else {
              hand_over->complete(UpgradedConnection{make_byte_stream(std::move(upgraded.stream)),
                                                     std::move(upgraded.leftover)});
            }
            handed_over_ = true;
          }
        }
        co_return SessionResult{};
      }
      if (!connection_->keep_alive()) co_return SessionResult{};
    }
    co_return SessionResult{};
  }

  using Answered = std::expected<void, TransportError>;

  // One exchange: the service's answer to `request`, written to the client.
  boost::asio::awaitable<Answered> answer(ProxyRequest request) {
    auto served = service_(std::move(request));
    ServiceResult result = co_await std::move(served);
    if (!result)
      co_return std::unexpected(detail::error_of(TransportError::Kind::Service, result.error().reason()));
    Response response = std::move(*result);
    if (stopping_.load() && !http::header_contains_token(response.headers, "connection", "close"))
      response.headers.emplace_back("connection", "close");
    auto written = co_await connection_->write_response(std::move(response));
    co_return written;
  }

  // Runs the exchange while a plain wait on the socket watches for the client resetting (or, once
  // it has ended its side, for the reset its close gives the answer's bytes); a client gone cancels the
  // exchange where it waits (the service, or the answer's body while the answer is written: a write alone
  // would never learn of the reset while the origin sends nothing), and the result is then empty. Bytes of a
  // next request do not count. One spawned coroutine and a wait, not a race of two.
  boost::asio::awaitable<std::optional<Answered>> answer_watched(ProxyRequest request) {
    if constexpr (kCanWatch) {
      if constexpr (kIsByteStream) {
        if (watched_socket() == nullptr) {
          auto result = co_await answer(std::move(request));
          co_return std::optional<Answered>(std::move(result));
        }
      }
      ++watch_generation_;
      watching_ = true;
      client_gone_ = false;
      // A next request already buffered means the client is still there.
      if (!connection_->has_unread()) {
        // Nothing of a next request is read until this answer is out, which may take long (an
        // origin slow to connect or answer, a client that stops reading): the wait holds no read
        // buffer. Thousands of clients arriving together would otherwise hold one each while
        // their origins are dialled. The next head's read takes one again, from the allocator's
        // thread cache.
        connection_->release_read_buffer();
        arm_watch();
      }
      boost::asio::cancellation_signal gone;
      gone_signal_ = &gone;
      // The exchange listens to the watch's signal, not to this coroutine's: an abort of the
      // connection is passed on to it, or it would go on waiting on a client that stopped reading.
      // Both run on `executor_`, so the signal is emitted where the exchange waits.
      const auto state = co_await boost::asio::this_coro::cancellation_state;
      struct PassOn {
        boost::asio::cancellation_slot slot;
        ~PassOn() {
          if (slot.is_connected()) slot.clear();
        }
      } pass_on{state.slot()};
      if (pass_on.slot.is_connected())
        pass_on.slot.assign([&gone](boost::asio::cancellation_type type) { gone.emit(type); });
      auto [error, result] =
          co_await boost::asio::co_spawn(executor_, answer(std::move(request)),
                                         boost::asio::bind_cancellation_slot(
                                             gone.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
      gone_signal_ = nullptr;
      watching_ = false;
      // A client that read its whole answer and then closed (or half-closed) may be seen going in
      // the turn the write ended: the exchange was answered, and the next read sees the close.
      if (client_gone_ && (error || !result)) co_return std::nullopt;
      // Nothing else waits on the socket now: this ends the watch.
      boost::system::error_code ignored;
      connection_->stream().lowest_layer().cancel(ignored);
      if (error) std::rethrow_exception(error);
      co_return std::optional<Answered>(std::move(result));
    } else {
      auto result = co_await answer(std::move(request));
      co_return std::optional<Answered>(std::move(result));
    }
  }

  // The socket the watch waits on: the stream's own, or the TCP connection beneath a byte stream.
  auto* watched_socket() {
    if constexpr (kIsByteStream)
      return connection_->stream().tcp_socket();
    else
      return &connection_->stream().lowest_layer();
  }

  void arm_watch() {
    auto& socket = *watched_socket();
    socket.async_wait(
        std::decay_t<decltype(socket)>::wait_read,
        boost::asio::bind_executor(
            executor_, [self = this->shared_from_this(), generation = watch_generation_](
                           const boost::system::error_code& ec) { self->on_readable(ec, generation); }));
  }

  void on_readable(const boost::system::error_code& ec, std::uint64_t generation) {
    if (ec || generation != watch_generation_ || !watching_) return;
    // Once the whole answer is out, the client may send its next request before the exchange has
    // ended (the answer's body still tells its end): that needs no look, and a close then is
    // seen by the next read.
    if (connection_->answer_on_wire()) return;
    char byte;
    const auto n = ::recv(watched_socket()->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;  // a next request: the client is still there
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      arm_watch();
      return;
    }
    // An end of stream may be a half-close (a client that sent its request and shut its sending
    // side still reads the answer), which looks no different here from a close: the exchange goes
    // on. A client that is really gone answers the next bytes written to it with a reset, which
    // the watch then waits for (the socket stays readable from now on, so readiness tells nothing).
    if (n == 0) {
      watch_for_reset();
      return;
    }
    client_gone();
  }

  void watch_for_reset() {
    if (socket_error() != 0) {
      client_gone();
      return;
    }
    auto& socket = *watched_socket();
    socket.async_wait(std::decay_t<decltype(socket)>::wait_error,
                      boost::asio::bind_executor(
                          executor_, [self = this->shared_from_this(),
                                      generation = watch_generation_](const boost::system::error_code& ec) {
                            if (ec || generation != self->watch_generation_ || !self->watching_) return;
                            if (self->connection_->answer_on_wire()) return;
                            self->watch_for_reset();
                          }));
  }

  // The socket's pending error (a reset after the client's end of stream), taken off the socket.
  int socket_error() {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(watched_socket()->native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      return errno;
    return error;
  }

  void client_gone() {
    client_gone_ = true;
    if (gone_signal_ != nullptr) gone_signal_->emit(boost::asio::cancellation_type::terminal);
  }

  boost::asio::awaitable<void> linger_close() {
    auto& socket = connection_->stream().lowest_layer();
    if (!socket.is_open()) co_return;
    boost::system::error_code ignored;
    if constexpr (kCanUpgrade) {
      boost::asio::steady_timer deadline(executor_);
      deadline.expires_after(base::kClientLimits.linger_timeout);
      // The drain may end in the turn its limit runs out; the watch keeps the late limit off the
      // socket of a session that may be gone by then. It covers the close_notify too: a client
      // that stopped reading (or reset mid-answer) would otherwise hold that write for good.
      detail::CancelAtExpiry watch(deadline, socket);
      if constexpr (kIsByteStream) {
        // Over TLS this is close_notify, which needs the stream's own write.
        (void)co_await socket.shutdown_send();
      } else {
        socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
      }
      std::array<char, 16 * 1024> sink;
      std::size_t drained = 0;
      while (drained < base::kClientLimits.linger_bytes) {
        auto [ec, n] = co_await connection_->stream().async_read_some(
            boost::asio::buffer(sink), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) break;
        drained += n;
      }
      watch.finish();
      deadline.cancel();
    } else {
      socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    }
    socket.close(ignored);
  }

  std::shared_ptr<ServerConnection<Stream>> connection_;
  RequestService service_;
  std::function<std::shared_ptr<void>()> on_request_wait_;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> stopping_{false};
  bool reading_head_ = false;
  bool handed_over_ = false;
  // The watch for a client gone mid-exchange; its wait runs on `executor_`, as the session does.
  std::uint64_t watch_generation_ = 0;
  bool watching_ = false;
  bool client_gone_ = false;
  boost::asio::cancellation_signal* gone_signal_ = nullptr;
};

}  // namespace corvane::proxy::http1
