// The HTTP/1.1 upstream client: one request at a time over the shared client connection, ready for
// the next once the answer has been read to its end, nothing follows it, and both sides keep the
// connection.
//
// Each connection has a driver that owns its socket and does all of the socket's work on one
// executor: the socket's own loop when one thread runs it, else a strand. A sender on that loop
// calls into the driver directly; one on another loop (a pooled connection reused from there)
// hands it the request and each body read, so a TLS stream is never used from two threads. While
// the connection idles in the pool the driver waits for the socket to become readable, so an
// origin that closes it there ends it at once and the pool lets it go; the wait is armed at
// check-in and cancelled by the next request, so only a reused connection pays for it.
#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>

#include "base/io_workers.h"
#include "base/limits.h"
#include "base/spawn.h"
#include "http/answers.h"
#include "proxy/http1/connection.h"
#include "proxy/tls_byte_stream.h"
#include "proxy/upstream/clients.h"
#include "proxy/upstream/log.h"

namespace corvane::proxy::upstream {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, TcpStream>;

// The executor a connection's work runs on: its socket's loop when one thread runs all of it
// (also behind a strand the dial used), else a strand of its own.
asio::any_io_executor driver_executor(const asio::any_io_executor& socket_executor) {
  if (base::runs_on_one_thread(socket_executor)) return socket_executor;
  if (const auto* strand = socket_executor.target<Strand>();
      strand && base::runs_on_one_thread(strand->get_inner_executor()))
    return strand->get_inner_executor();
  return asio::make_strand(socket_executor);
}

bool running_on(const asio::any_io_executor& executor) {
  if (const auto* loop = executor.target<asio::io_context::executor_type>())
    return loop->running_in_this_thread();
  if (const auto* strand = executor.target<Strand>()) return strand->running_in_this_thread();
  return false;
}

TransportError not_ready() {
  TransportError e;
  e.kind = TransportError::Kind::Canceled;
  e.message = "connection was not ready";
  return e;
}

template <class Stream>
class Driver final : public std::enable_shared_from_this<Driver<Stream>> {
 public:
  Driver(Stream stream, std::string label, HeadTimeout head_timeout)
      : executor_(driver_executor(stream.get_executor())),
        conn_(http1::OriginConnection<Stream>::create(std::move(stream), options(head_timeout))),
        label_(std::move(label)),
        fd_(conn_->stream().lowest_layer().native_handle()),
        watch_done_(executor_) {}

  const asio::any_io_executor& executor() const { return executor_; }
  bool on_executor() const { return running_on(executor_); }

  // Runs `op` on the driver's executor, directly when the caller is already there.
  template <class T>
  asio::awaitable<T> run(asio::awaitable<T> op) const {
    if (on_executor()) co_return co_await std::move(op);
    co_return co_await base::run_on(executor_, std::move(op));
  }

  // The exchange, on the driver's executor.
  static asio::awaitable<pool::SendResult> send(std::shared_ptr<Driver> self, pool::UpstreamRequest request) {
    co_await self->end_watch();
    co_return co_await self->exchange(std::move(request));
  }

  // One read of the answer's body, on the driver's executor.
  static asio::awaitable<BodyResult> next_frame(std::shared_ptr<Driver> self,
                                                std::shared_ptr<BodyStream> body) {
    auto frame = co_await body->next_frame();
    self->settle_if_done();
    co_return frame;
  }

  // From the pool's check-in, on any thread: watch the idle connection until the next request.
  void watch(std::function<void()> on_end) {
    asio::dispatch(executor_, [self = this->shared_from_this(), on_end = std::move(on_end)]() mutable {
      self->start_watch(std::move(on_end));
    });
  }

  // The last sender handle is gone: an idle connection closes now; one whose answer is still being
  // read closes once its body lets go of the driver.
  void release() {
    if (in_flight_) return;
    stop_watch();
    broken_ = true;
    boost::system::error_code ignored;
    conn_->stream().lowest_layer().close(ignored);
  }

  bool idle_by_state() const { return !broken_ && keep_alive_ && !in_flight_; }
  bool in_flight() const { return in_flight_; }
  bool broken() const { return broken_; }
  bool keep_alive() const { return keep_alive_; }

  // An idle connection that the origin closed, or on which it sent bytes nobody asked for, can
  // carry no further request. TLS records (a session ticket) may arrive unasked, so only a close
  // counts there. A look from any thread: the descriptor stays open for as long as the driver can
  // be asked.
  bool peer_gone() const {
    if (broken_) return true;
    if (in_flight_) return false;
    char byte;
    auto n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return false;
      TransportError ended;
      ended.io = std::error_code(error, std::system_category());
      log_end(ended);
      return true;
    }
    if constexpr (kIsTls<Stream>) return false;
    log_unasked();
    return true;
  }

 private:
  static http1::ConnectionOptions options(HeadTimeout head_timeout) {
    http1::ConnectionOptions o;
    // Names keep the spelling the request gives them; names the proxy adds are written in title case.
    o.name_case = http1::NameCase::AsGiven;
    o.read_size = 64 * 1024;
    o.head_timeout = head_timeout;
    o.read_timeout = base::kBodyLimits.idle_read_timeout;
    return o;
  }

  asio::awaitable<pool::SendResult> exchange(pool::UpstreamRequest request) {
    // The sender looked at the socket just before; the state alone is checked again here.
    if (!idle_by_state()) co_return std::unexpected(not_ready());
    in_flight_ = true;
    http1::RequestHead head;
    head.method = std::move(request.method);
    head.target = std::move(request.target);
    head.headers = std::move(request.headers);
    auto written = co_await conn_->write_request(std::move(head), std::move(request.body));
    if (!written) co_return fail(written.error());
    auto answer = co_await conn_->read_response();
    if (!answer) co_return fail(answer.error());
    keep_alive_ = answer->keep_alive;
    pool::UpstreamResponse out;
    out.version = answer->head.version;
    out.status = answer->head.status;
    out.reason = std::move(answer->head.reason);
    out.headers = std::move(answer->head.headers);
    out.body = std::move(answer->body);
    if (out.status == 101) {
      // The connection now belongs to the tunnel; it carries no further request. Over TLS the
      // tunnel takes the whole TLS stream, which goes on with the origin's records.
      broken_ = true;
      auto [sender, pending] = make_upgrade(conn_->stream().get_executor());
      auto released = conn_->release();
      sender.complete(
          UpgradedConnection{make_byte_stream(std::move(released.stream)), std::move(released.leftover)});
      out.upgrade.emplace(std::move(pending));
      out.body = http::empty_body();
      co_return out;
    }
    // A 204, a 304 and the answer to a HEAD end with their head; other bodies end as they are read,
    // on this executor.
    if (conn_->message_done()) {
      settle();
      co_return out;
    }
    out.body = std::make_unique<DriverBody>(std::move(out.body), this->shared_from_this());
    co_return out;
  }

  // The answer's body, read on the driver's executor, telling the driver when a frame may have
  // finished the message.
  class DriverBody final : public BodyStream {
   public:
    DriverBody(ProxyBody inner, std::shared_ptr<Driver> driver)
        : inner_(std::move(inner)), driver_(std::move(driver)) {}

    asio::awaitable<BodyResult> next_frame() override {
      auto frame = co_await driver_->run(Driver::next_frame(driver_, inner_));
      co_return frame;
    }
    bool is_end_stream() const override { return inner_->is_end_stream(); }
    std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }

   private:
    std::shared_ptr<BodyStream> inner_;
    std::shared_ptr<Driver> driver_;
  };

  void settle_if_done() {
    if (in_flight_ && conn_->message_done()) settle();
  }

  // The answer has been read to its end. Bytes the origin sent behind it answer no request: left
  // there, they would be read as the answer to the next one, which may come from another client,
  // so the connection is closed instead.
  void settle() {
    in_flight_ = false;
    if (broken_ || !keep_alive_ || !conn_->has_unread()) return;
    logger()->debug("Closing upstream connection to {}: bytes follow a complete response", label_);
    broken_ = true;
    boost::system::error_code ignored;
    conn_->stream().lowest_layer().close(ignored);
  }

  pool::SendResult fail(const TransportError& error) {
    broken_ = true;
    log_end(error);
    return std::unexpected(error);
  }

  void log_end(const TransportError& error) const {
    if (!end_logged_.exchange(true)) log_driver_termination(label_, error);
  }

  // The idle watch. Each arming has its own number; a completion of an earlier one (cancelled by a
  // request, or finished just before it) is ignored.
  void start_watch(std::function<void()> on_end) {
    if (!idle_by_state()) return;
    on_end_ = std::move(on_end);
    if (watching_) return;
    watching_ = true;
    ++watch_number_;
    await_readable();
  }

  void await_readable() {
    conn_->stream().lowest_layer().async_wait(
        asio::socket_base::wait_read,
        [self = this->shared_from_this(), number = watch_number_](boost::system::error_code ec) {
          if (!self->watching_ || number != self->watch_number_) return;
          if (ec) {
            TransportError ended;
            ended.io = ec;
            return self->end_idle(ended);
          }
          self->on_readable();
        });
  }

  void on_readable() {
    if constexpr (kIsTls<Stream>) {
      // A record: a session ticket is taken in and the read goes on waiting; data nobody asked
      // for, a close_notify or the end of the stream ends the connection.
      reading_ = true;
      conn_->stream().async_read_some(
          asio::buffer(&stray_, 1), [self = this->shared_from_this(), number = watch_number_](
                                        boost::system::error_code ec, std::size_t n) {
            self->reading_ = false;
            self->watch_done_.cancel();
            if (!self->watching_ || number != self->watch_number_) {
              // A request cancelled the read; one that had already finished leaves a connection
              // that cannot be trusted with the request.
              if (ec != asio::error::operation_aborted) self->broken_ = true;
              return;
            }
            if (n > 0) return self->end_unasked();
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return self->end_idle({});
            TransportError ended;
            ended.io = ec;
            self->end_idle(ended);
          });
    } else {
      char byte;
      const auto n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return end_unasked();
      if (n == 0) return end_idle({});
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return await_readable();
      TransportError ended;
      ended.io = std::error_code(error, std::system_category());
      end_idle(ended);
    }
  }

  void log_unasked() const {
    logger()->debug("Closing idle upstream connection to {}: the origin sent bytes no request asked for",
                    label_);
  }

  void end_unasked() {
    log_unasked();
    end_idle({});
  }

  // The connection ended while idle: without error when the origin closed it, else with the
  // driver's end line. The pool lets it go; the socket closes with the last handle.
  void end_idle(std::optional<TransportError> error) {
    broken_ = true;
    watching_ = false;
    if (error) log_end(*error);
    if (auto on_end = std::move(on_end_)) on_end();
  }

  void stop_watch() {
    if (!watching_) return;
    watching_ = false;
    on_end_ = nullptr;
    boost::system::error_code ignored;
    conn_->stream().lowest_layer().cancel(ignored);
  }

  // Before a request: the idle watch lets go of the socket; a TLS read it started is waited for.
  asio::awaitable<void> end_watch() {
    stop_watch();
    while (reading_) {
      watch_done_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await watch_done_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  const asio::any_io_executor executor_;
  std::shared_ptr<http1::OriginConnection<Stream>> conn_;
  std::string label_;
  const int fd_;
  // Read from any thread by the pool's looks; written on the executor.
  std::atomic<bool> in_flight_{false};  // a request went out and its answer has not been read to its end
  std::atomic<bool> broken_{false};
  std::atomic<bool> keep_alive_{true};
  mutable std::atomic<bool> end_logged_{false};
  // The idle watch, on the executor only.
  bool watching_ = false;
  bool reading_ = false;
  std::uint64_t watch_number_ = 0;
  char stray_ = 0;
  std::function<void()> on_end_;
  asio::steady_timer watch_done_;
};

template <class Stream>
class Http1Channel final : public pool::SenderChannel {
 public:
  Http1Channel(Stream stream, std::string label, HeadTimeout head_timeout)
      : driver_(std::make_shared<Driver<Stream>>(std::move(stream), std::move(label), head_timeout)) {}

  ~Http1Channel() override {
    asio::dispatch(driver_->executor(), [driver = driver_] { driver->release(); });
  }

  asio::awaitable<pool::SendResult> send(pool::UpstreamRequest request) override {
    auto result = co_await driver_->run(Driver<Stream>::send(driver_, std::move(request)));
    co_return result;
  }

  void watch_idle(std::function<void()> on_end) override { driver_->watch(std::move(on_end)); }

  bool runs_on_this_thread() const override { return driver_->on_executor(); }

  bool is_ready() const override { return driver_->idle_by_state() && !driver_->peer_gone(); }

  bool is_closed() const override {
    return driver_->broken() || !driver_->keep_alive() || driver_->peer_gone();
  }

  // Ready implies open here, so one look at the socket answers both.
  bool is_open_and_ready() const override { return is_ready(); }

  // An origin that closed since the checkout's look fails the write or the read instead, which the
  // caller handles as any failed send on a reused connection.
  bool can_send_now() const override { return driver_->idle_by_state(); }

 private:
  std::shared_ptr<Driver<Stream>> driver_;
};

}  // namespace

std::shared_ptr<pool::SenderChannel> make_http1_channel(TcpStream stream, std::string label,
                                                        HeadTimeout head_timeout) {
  return std::make_shared<Http1Channel<TcpStream>>(std::move(stream), std::move(label), head_timeout);
}

std::shared_ptr<pool::SenderChannel> make_http1_channel(TlsStream stream, std::string label,
                                                        HeadTimeout head_timeout) {
  return std::make_shared<Http1Channel<TlsStream>>(std::move(stream), std::move(label), head_timeout);
}

void log_driver_termination(std::string_view label, const TransportError& error) {
  using Kind = TransportError::Kind;
  if (error.kind == Kind::Incomplete || error.kind == Kind::Canceled || error.kind == Kind::Closed)
    logger()->debug("Upstream connection driver to {} ended: {}", label, error.text());
  else
    logger()->warn("Upstream connection driver to {} ended with error: {}", label, error.text());
}

}  // namespace corvane::proxy::upstream
