// The HTTP/1.1 upstream client: one request at a time over the shared client connection, ready for
// the next once the answer has been read to its end, nothing follows it, and both sides keep the
// connection.
#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <cerrno>

#include "base/limits.h"
#include "http/answers.h"
#include "proxy/http1/connection.h"
#include "proxy/tls_byte_stream.h"
#include "proxy/upstream/clients.h"
#include "proxy/upstream/log.h"

namespace corvane::proxy::upstream {
namespace {

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, TcpStream>;

// The answer's body, telling its channel when a frame may have finished the message.
template <class Channel>
class SettlingBody final : public BodyStream {
 public:
  SettlingBody(ProxyBody inner, std::weak_ptr<Channel> channel)
      : inner_(std::move(inner)), channel_(std::move(channel)) {}

  boost::asio::awaitable<BodyResult> next_frame() override {
    auto frame = co_await inner_->next_frame();
    if (auto channel = channel_.lock()) channel->settle_if_done();
    co_return frame;
  }
  bool is_end_stream() const override { return inner_->is_end_stream(); }
  std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }

 private:
  ProxyBody inner_;
  std::weak_ptr<Channel> channel_;
};

template <class Stream>
class Http1Channel final : public pool::SenderChannel,
                           public std::enable_shared_from_this<Http1Channel<Stream>> {
 public:
  Http1Channel(Stream stream, std::string label, HeadTimeout head_timeout)
      : conn_(http1::OriginConnection<Stream>::create(std::move(stream), options(head_timeout))),
        label_(std::move(label)) {}

  boost::asio::awaitable<pool::SendResult> send(pool::UpstreamRequest request) override {
    // The sender looked at the socket just before; the state alone is checked again here.
    if (!idle_by_state()) {
      TransportError e;
      e.kind = TransportError::Kind::Canceled;
      e.message = "connection was not ready";
      co_return std::unexpected(e);
    }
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
    if (!keep_alive_) co_return out;
    // A 204, a 304 and the answer to a HEAD end with their head; other bodies end as they are read.
    if (conn_->message_done())
      settle();
    else
      out.body = std::make_unique<SettlingBody<Http1Channel>>(std::move(out.body), this->weak_from_this());
    co_return out;
  }

  void settle_if_done() {
    if (in_flight_ && conn_->message_done()) settle();
  }

  bool is_ready() const override { return idle_by_state() && !peer_gone(); }

  bool is_closed() const override { return broken_ || !keep_alive_ || peer_gone(); }

  // Ready implies open here, so one look at the socket answers both.
  bool is_open_and_ready() const override { return is_ready(); }

  // An origin that closed since the checkout's look fails the write or the read instead, which the
  // caller handles as any failed send on a reused connection.
  bool can_send_now() const override { return idle_by_state(); }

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

  bool idle_by_state() const { return !broken_ && keep_alive_ && !in_flight_; }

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
    log_driver_termination(label_, error);
    return std::unexpected(error);
  }

  // An idle connection that the origin closed, or on which it sent bytes nobody asked for, can
  // carry no further request. TLS records (a session ticket) may arrive unasked, so only a close
  // counts there.
  bool peer_gone() const {
    auto& socket = const_cast<http1::OriginConnection<Stream>&>(*conn_).stream();
    int fd;
    if constexpr (kIsTls<Stream>)
      fd = socket.lowest_layer().native_handle();
    else
      fd = socket.native_handle();
    if (fd < 0) return true;
    if (in_flight_) return false;
    char byte;
    auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return false;
      // The connection ended while idle in the pool, as a failed exchange's end is logged.
      if (!idle_end_logged_) {
        idle_end_logged_ = true;
        TransportError ended;
        ended.io = std::error_code(error, std::system_category());
        log_driver_termination(label_, ended);
      }
      return true;
    }
    if constexpr (kIsTls<Stream>) return false;
    logger()->debug("Closing idle upstream connection to {}: the origin sent bytes no request asked for",
                    label_);
    return true;
  }

  std::shared_ptr<http1::OriginConnection<Stream>> conn_;
  std::string label_;
  bool in_flight_ = false;  // a request went out and its answer has not been read to its end
  bool broken_ = false;
  bool keep_alive_ = true;
  mutable bool idle_end_logged_ = false;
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
