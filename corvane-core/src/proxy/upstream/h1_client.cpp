// The HTTP/1.1 upstream client: one request at a time over the shared client connection, ready for
// the next once the answer has been read to its end, nothing follows it, and both sides keep the
// connection.
//
// Each connection has a driver that owns its socket. While the connection idles, the driver keeps
// the read of the next answer out, completing on the connection's home executor (its socket's
// loop when one thread runs it, else a strand): an origin that closes the idle connection, resets
// it or writes into it ends the driver at once, and the pool lets the connection go with no
// request to find it.
//
// Why the idle watch and a request cannot miss each other: the watch is not a wait that a request
// has to cancel, it is the first read of the request's own answer. A request writes while it is
// out and then waits for that same read, or takes its result if it has completed; nothing is ever
// cancelled on the way, so no completion can be lost between a cancel and a new read, no byte it
// saw is dropped, and no SSL read is ever left half done when a request starts, because the
// request starts no read: it goes on with the one that is there. The read's completion and a
// request's start meet under the driver's lock: a completion that finds no request in flight ends
// the idle connection, and a request that starts after it finds the connection ended before it
// writes a byte; one that comes after a request started is that request's answer.
//
// Bytes the origin sent unasked must never be taken for the answer of a request written after
// them. Over clear text the watch only looks: such bytes stay in the socket, where the checkout's
// look sees them, until the request's read takes them off, so the request may run on any loop,
// writing beside the look. Over TLS the read must take records in (a session ticket is handled
// inside it), and it has state between its start and its completion: while it is out the stream is
// used on the home executor alone. A request from another loop starts there (it writes and takes
// the read over, then goes back to its loop with the answer's head), so the read's completion and
// the request's start never run at once.
#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <mutex>

#include "base/io_workers.h"
#include "base/limits.h"
#include "base/log_url.h"
#include "base/send_budget.h"
#include "base/spawn.h"
#include "http/answers.h"
#include "proxy/http1/connection.h"
#include "proxy/tls_byte_stream.h"
#include "proxy/upstream/clients.h"
#include "proxy/upstream/log.h"

namespace corvane::proxy::upstream {
namespace {

namespace asio = boost::asio;
using LoopStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, TcpStream>;

// The executor a connection's idle read completes on: its socket's loop when one thread runs all
// of it (also behind a strand the dial used), else the strand the socket came with, else a strand
// of its own.
asio::any_io_executor home_executor(const asio::any_io_executor& socket_executor) {
  if (base::runs_on_one_thread(socket_executor)) return socket_executor;
  if (const auto* strand = socket_executor.target<LoopStrand>())
    return base::runs_on_one_thread(strand->get_inner_executor()) ? strand->get_inner_executor()
                                                                  : socket_executor;
  if (const auto* strand = socket_executor.target<AnyStrand>())
    return base::runs_on_one_thread(strand->get_inner_executor()) ? strand->get_inner_executor()
                                                                  : socket_executor;
  return asio::make_strand(socket_executor);
}

bool running_on(const asio::any_io_executor& executor) {
  if (const auto* loop = executor.target<asio::io_context::executor_type>())
    return loop->running_in_this_thread();
  if (const auto* strand = executor.target<LoopStrand>()) return strand->running_in_this_thread();
  if (const auto* strand = executor.target<AnyStrand>()) return strand->running_in_this_thread();
  return false;
}

TransportError not_ready() {
  TransportError e;
  e.kind = TransportError::Kind::Canceled;
  e.message = "connection was not ready";
  return e;
}

// The TCP connection beneath a stream.
asio::ip::tcp::socket& socket_of(TcpStream& stream) {
  return stream;
}
asio::ip::tcp::socket& socket_of(TlsStream& stream) {
  return *stream.tcp_socket();
}

template <class Stream>
class Driver final : public std::enable_shared_from_this<Driver<Stream>> {
 public:
  // A TLS stream with a read out is used on the home executor only; a plain socket may be written,
  // closed and watched from any thread.
  static constexpr bool kHomeBound = kIsTls<Stream>;

  Driver(Stream stream, std::string label, HeadTimeout head_timeout, const pool::SenderChannel* owner)
      : home_(home_executor(stream.get_executor())),
        conn_(http1::OriginConnection<Stream>::create(std::move(stream), options(head_timeout))),
        label_(std::move(label)),
        fd_(socket_of(conn_->stream()).native_handle()),
        owner_(owner) {}

  const asio::any_io_executor& home() const { return home_; }
  bool at_home() const { return running_on(home_); }
  // Whether a coroutine of `own` may use the stream without a hop: each of its steps runs where
  // the home's do, one at a time with them. Running inside a home strand at this moment is not
  // enough: a coroutine of another strand resumed there by a dispatch wakes on its own executor.
  bool is_home_of(const asio::any_io_executor& own) const {
    return own == home_ || (base::runs_on_one_thread(home_) && running_on(home_));
  }

  // A fresh TLS connection may idle before its first request (a pre-warmed one waits in the pool):
  // it is watched from the start. A fresh plain one carries its first request at once, whose read
  // needs no watch before it; one the pool takes in unused is watched from then on.
  void start() {
    if constexpr (kHomeBound) watch_at_home();
  }

  // One exchange: on the caller's loop, over TLS started on the home executor; the answer's body is
  // read wherever its reader runs.
  asio::awaitable<pool::SendResult> exchange(pool::UpstreamRequest request) {
    {
      // The sender looked at the socket just before; the state alone is checked again here. An
      // end the idle read heard has set it already, under this lock.
      std::lock_guard lock(mu_);
      if (!idle_by_state()) {
        // Not a byte of it went out: it may go on another connection whatever its method.
        auto refused = not_ready();
        refused.unprocessed = true;
        co_return std::unexpected(std::move(refused));
      }
      in_flight_ = true;
      // The request takes the idle read over.
      watching_ = false;
    }
    http1::RequestHead head;
    head.method = std::move(request.method);
    head.target = std::move(request.target);
    head.headers = std::move(request.headers);
    head.header_case = std::move(request.header_case);
    const bool record_answer_case = request.record_answer_case;
    auto written = co_await conn_->write_request(std::move(head), std::move(request.body));
    if (!written) co_return fail(written.error());
    // Takes over the read that watched the idle connection: its bytes, early or not, are the
    // answer's.
    auto answer = co_await conn_->read_response();
    if (!answer) co_return fail(answer.error());
    keep_alive_ = answer->keep_alive;
    pool::UpstreamResponse out;
    out.version = answer->head.version;
    out.status = answer->head.status;
    out.reason = std::move(answer->head.reason);
    out.headers = std::move(answer->head.headers);
    if (record_answer_case) out.header_case = HeaderCaseMap::record(out.headers);
    out.body = std::move(answer->body);
    if (out.status == 101) {
      // The connection now belongs to the tunnel; it carries no further request. Over TLS the
      // tunnel takes the whole TLS stream, which goes on with the origin's records.
      broken_ = true;
      upgraded_ = true;
      auto [sender, pending] = make_upgrade(conn_->stream().get_executor());
      auto released = conn_->release();
      ByteStream stream;
      if constexpr (kIsTls<Stream>)
        stream = std::move(released.stream);
      else
        stream = make_byte_stream(std::move(released.stream));
      sender.complete(UpgradedConnection{std::move(stream), std::move(released.leftover)});
      out.upgrade.emplace(std::move(pending));
      out.body = http::empty_body();
      co_return out;
    }
    // A 204, a 304 and the answer to a HEAD end with their head; other bodies end as they are read,
    // and a body the origin cuts off ends the connection, which is logged as its end.
    if (conn_->message_done()) {
      if (keep_alive_) settle();
    } else {
      out.body = std::make_unique<DrivenBody>(std::move(out.body), this->shared_from_this(), keep_alive_);
    }
    co_return out;
  }

  static asio::awaitable<pool::SendResult> exchange_of(std::shared_ptr<Driver> self,
                                                       pool::UpstreamRequest request) {
    auto result = co_await self->exchange(std::move(request));
    co_return result;
  }

  // The channel is gone. An idle connection closes now; one whose answer is still being read
  // closes once its body has been read or let go. Over TLS on the home executor.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    owner_ = nullptr;
    if (in_flight_) return;
    close();
  }

  // The channel is going: the driver no longer names it to the pool.
  void detach() {
    std::lock_guard lock(mu_);
    owner_ = nullptr;
  }

  // Under the pool's lock, from any thread.
  bool watch_idle(const std::weak_ptr<pool::ConnectionPool>& pool, const pool::PoolKey& key) {
    std::lock_guard lock(mu_);
    if (ended_idle_) return false;
    pool_ = pool;
    if (!key_ || *key_ != key) key_ = key;
    // Not started here: no socket work under the pool's lock.
    if (!watching_) asio::post(home_, [self = this->shared_from_this()] { self->watch_at_home(); });
    return true;
  }

  // Looks from any thread: the pool's, the sender's.
  bool idle_by_state() const { return !broken_ && keep_alive_ && !in_flight_; }
  bool broken() const { return broken_; }
  bool keep_alive() const { return keep_alive_; }

  // An idle connection that the origin closed, or on which it sent bytes nobody asked for, can
  // carry no further request. TLS records (a session ticket) may arrive unasked, so only a close
  // counts there. The idle read hears all of this too, but a look answers now, while that read's
  // completion may still wait its turn on another thread. The descriptor stays open for as long as
  // a sender can ask: only the end of the channel closes an idle connection.
  bool peer_gone() const {
    if (broken_) return true;
    if (in_flight_) return false;
    char byte;
    const auto n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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
  // The answer's body, telling the driver when a frame may have finished the message (for a
  // connection that stays), and when the connection failed under it.
  class DrivenBody final : public BodyStream {
   public:
    DrivenBody(ProxyBody inner, std::shared_ptr<Driver> driver, bool settles)
        : inner_(std::move(inner)), driver_(std::move(driver)), settles_(settles) {}

    asio::awaitable<BodyResult> next_frame() override {
      auto frame = co_await inner_->next_frame();
      if (!frame)
        driver_->body_failed(frame.error());
      else if (settles_)
        driver_->settle_if_done();
      co_return frame;
    }
    bool is_end_stream() const override { return inner_->is_end_stream(); }
    std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }

   private:
    ProxyBody inner_;
    std::shared_ptr<Driver> driver_;
    bool settles_;
  };

  static http1::ConnectionOptions options(HeadTimeout head_timeout) {
    http1::ConnectionOptions o;
    // Names as the client spelled them where the request carries its record, else Title-Case.
    o.name_case = http1::NameCase::Recorded;
    // Body pieces are read straight into the frames that carry them on: one byte short of 64 KiB,
    // so that a frame with its string's terminator takes 64 KiB from the allocator, not 80.
    o.read_size = 64 * 1024 - 1;
    o.send_budget = &base::client_send_budget();
    o.head_timeout = head_timeout;
    o.read_timeout = base::kBodyLimits.idle_read_timeout;
    return o;
  }

  void settle_if_done() {
    if (in_flight_ && conn_->message_done()) settle();
  }

  // The answer's body failed: the connection carries nothing more, and its end is logged as the
  // end of any other failed exchange is.
  void body_failed(const TransportError& error) {
    broken_ = true;
    log_end(error);
  }

  // The answer has been read to its end. Bytes the origin sent behind it answer no request: left
  // there, they would be read as the answer to the next one, which may come from another client,
  // so the connection is closed instead. Otherwise it idles, watched.
  void settle() {
    std::lock_guard lock(mu_);
    in_flight_ = false;
    if (broken_ || !keep_alive_) return;
    if (conn_->has_unread()) {
      logger()->debug("Closing upstream connection to {}: bytes follow a complete response",
                      base::LogText{label_});
      broken_ = true;
      close();
      return;
    }
    if (released_) {
      broken_ = true;
      close();
      return;
    }
    watch();
  }

  // Under the lock: keeps the next answer's read out while the connection idles.
  void watch() {
    if (watching_ || !idle_by_state() || released_) return;
    watching_ =
        conn_->read_ahead(home_, [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                                   std::size_t n) { self->on_read(ec, n); });
  }

  void watch_at_home() {
    asio::dispatch(home_, [self = this->shared_from_this()] {
      std::lock_guard lock(self->mu_);
      self->watch();
    });
  }

  // The idle read completed with no request waiting for it, on the home executor.
  void on_read(const boost::system::error_code& ec, std::size_t n) {
    std::weak_ptr<pool::ConnectionPool> pool;
    std::optional<pool::PoolKey> key;
    const pool::SenderChannel* owner = nullptr;
    {
      std::lock_guard lock(mu_);
      // A request in flight: the origin answered while it was being written, and the answer
      // stays for its read. Or the connection has gone already.
      if (in_flight_ || broken_ || released_) return;
      broken_ = true;
      ended_idle_ = true;
      pool = pool_;
      key = key_;
      owner = owner_;
    }
    if (n > 0) {
      log_unasked();
    } else if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated &&
               ec != asio::error::operation_aborted) {
      log_end(http1::detail::io_error(ec));
    }
    if (owner == nullptr || !key) return;
    if (auto watching = pool.lock()) watching->drop_ended(*key, owner);
  }

  // Under the lock.
  void close() {
    if (upgraded_) return;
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

  void log_unasked() const {
    logger()->debug("Closing idle upstream connection to {}: the origin sent bytes no request asked for",
                    base::LogText{label_});
  }

  const asio::any_io_executor home_;
  std::shared_ptr<http1::OriginConnection<Stream>> conn_;
  std::string label_;
  const int fd_;
  // Read without the lock by the pool's and the sender's looks.
  std::atomic<bool> in_flight_{false};  // a request went out and its answer has not been read to its end
  std::atomic<bool> broken_{false};
  std::atomic<bool> keep_alive_{true};
  mutable std::atomic<bool> end_logged_{false};
  // The meeting point of the idle read's completion, a request's start and end, the channel's
  // end and the pool's watch; it guards what follows and every start, end and close of the idle
  // read.
  std::mutex mu_;
  bool released_ = false;
  bool upgraded_ = false;
  bool watching_ = false;  // the idle read is out and no request has taken it over
  bool ended_idle_ = false;
  // Who to tell when the idle connection ends: the pool that holds it, under which key.
  const pool::SenderChannel* owner_;
  std::weak_ptr<pool::ConnectionPool> pool_;
  std::optional<pool::PoolKey> key_;
};

template <class Stream>
class Http1Channel final : public pool::SenderChannel {
  using DriverType = Driver<Stream>;

 public:
  Http1Channel(Stream stream, std::string label, HeadTimeout head_timeout)
      : driver_(std::make_shared<DriverType>(std::move(stream), std::move(label), head_timeout, this)) {
    driver_->start();
  }

  ~Http1Channel() override {
    if (!DriverType::kHomeBound || driver_->at_home()) {
      driver_->release();
      return;
    }
    driver_->detach();
    auto home = driver_->home();
    asio::post(home, [driver = std::move(driver_)] { driver->release(); });
  }

  asio::awaitable<pool::SendResult> send(pool::UpstreamRequest request) override {
    if (DriverType::kHomeBound && !driver_->is_home_of(co_await asio::this_coro::executor)) {
      auto result =
          co_await base::run_on(driver_->home(), DriverType::exchange_of(driver_, std::move(request)));
      co_return result;
    }
    auto result = co_await driver_->exchange(std::move(request));
    co_return result;
  }

  bool is_ready() const override { return driver_->idle_by_state() && !driver_->peer_gone(); }

  bool is_closed() const override {
    return driver_->broken() || !driver_->keep_alive() || driver_->peer_gone();
  }

  // The driver's read hears the idle socket end, so its state tells without a look: the check-in
  // makes no system call.
  bool is_open_and_ready() const override { return driver_->idle_by_state(); }

  // An origin that closed since the checkout's look fails the write or the read instead, which the
  // caller handles as any failed send on a reused connection.
  bool can_send_now() const override { return driver_->idle_by_state(); }

  bool watch_idle(const std::weak_ptr<pool::ConnectionPool>& pool, const pool::PoolKey& key) override {
    return driver_->watch_idle(pool, key);
  }

  bool runs_on_this_thread() const override { return driver_->at_home(); }

 private:
  std::shared_ptr<DriverType> driver_;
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
    logger()->debug("Upstream connection driver to {} ended: {}", base::LogText{label}, error.text());
  else
    logger()->warn("Upstream connection driver to {} ended with error: {}", base::LogText{label},
                   error.text());
}

}  // namespace corvane::proxy::upstream
