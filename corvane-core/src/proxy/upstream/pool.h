#pragma once
// Upstream senders and the pool of idle upstream connections. A sender carries requests to one
// origin: an HTTP/1.1 sender one request at a time, an HTTP/2 handle any number at once (handles
// are clones of one session). The pool keeps idle senders per origin and network-settings
// generation: HTTP/1.1 newest first, at most `max_idle_per_key` of them, or one HTTP/2 session.

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/clock.h"
#include "base/log_url.h"
#include "http/body.h"
#include "http/headers.h"
#include "network/pool_key.h"
#include "proxy/tunnels/upgrade.h"

namespace corvane::proxy::pool {

// One key for the pool and the connect coordinator.
using network::PoolKey;
using network::PoolKeyHash;
using network::PoolScheme;
using network::scheme_name;

// The key as log lines show it: PoolKey { scheme: Https, host: "a", port: 443, network_generation: 0 }.
std::string debug_text(const PoolKey& key);

// The key as an argument of a log line: formatted in that form only when the line is written, so a
// debug line of every exchange costs nothing while debug lines are off.
struct LogKey {
  const PoolKey& key;
};

using PeerAddr = boost::asio::ip::tcp::endpoint;

// A request as it goes upstream; the target is origin form for HTTP/1.1, absolute for HTTP/2.
struct UpstreamRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  ProxyBody body;  // null counts as empty
  // How the client spelled the names; an HTTP/1.1 connection writes them so, the rest Title-Case.
  HeaderCaseMap header_case = {};
  // The answer is to carry the origin's spelling of its names (UpstreamResponse::header_case), for
  // a client that is written them so; only those requests pay for the record.
  bool record_answer_case = false;
};

// The head of the origin's answer with its body still streaming from the connection.
struct UpstreamResponse {
  unsigned version = 11;  // 10, 11 or 20
  std::uint16_t status = 200;
  std::string reason;
  HeaderList headers;
  ProxyBody body;
  // How an HTTP/1.1 origin spelled the names, when the request asked for it; HTTP/2 names are
  // lower case by rule and carry none.
  HeaderCaseMap header_case = {};
  // After a 101 over clear-text HTTP/1.1: the origin's connection, with any bytes it sent behind
  // the head, for the upgrade tunnel. The sender that got it is done.
  std::optional<PendingUpgrade> upgrade;
};

using SendResult = std::expected<UpstreamResponse, TransportError>;

class ConnectionPool;

// The request side of one upstream connection, as the HTTP/1.1 and HTTP/2 clients provide it.
class SenderChannel {
 public:
  virtual ~SenderChannel() = default;
  virtual boost::asio::awaitable<SendResult> send(UpstreamRequest request) = 0;
  // HTTP/1.1: the connection is idle and waits for its next request. HTTP/2: the session takes
  // new streams.
  virtual bool is_ready() const = 0;
  // The connection has ended.
  virtual bool is_closed() const = 0;
  // Not closed and ready, in one look: a channel whose two answers share a costly check (a look at
  // the socket) overrides this to make that check once.
  virtual bool is_open_and_ready() const { return !is_closed() && is_ready(); }
  // Whether a request may be written now, as far as the connection's own state tells. A channel
  // whose readiness needs a look at the socket may skip it here: a checkout looked just before.
  virtual bool can_send_now() const { return is_open_and_ready(); }
  // The pool takes the idle connection in under `key`, with its lock held: a channel that hears
  // its idle connection end (an HTTP/1.1 driver keeps a read out on it) tells `pool` then, through
  // drop_ended, so the connection leaves the pool with no request to find it. False when it has
  // ended already: the pool lets it go at once. Calls nothing of the pool's.
  virtual bool watch_idle(const std::weak_ptr<ConnectionPool>& pool, const PoolKey& key) { return true; }
  // Whether the connection's work runs on the calling thread's loop: a request sent from here
  // makes no hop to another thread.
  virtual bool runs_on_this_thread() const { return false; }
};

class UpstreamSender {
 public:
  enum class Kind { Http1, Http2 };

  static UpstreamSender http1(std::shared_ptr<SenderChannel> channel) {
    return {Kind::Http1, std::move(channel)};
  }
  static UpstreamSender http2(std::shared_ptr<SenderChannel> channel) {
    return {Kind::Http2, std::move(channel)};
  }

  UpstreamSender(UpstreamSender&&) noexcept = default;
  UpstreamSender& operator=(UpstreamSender&&) noexcept = default;

  Kind kind() const { return kind_; }
  bool is_http2() const { return kind_ == Kind::Http2; }
  bool is_ready() const { return channel_ && channel_->is_ready(); }
  bool is_closed() const { return !channel_ || channel_->is_closed(); }
  bool is_open_and_ready() const { return channel_ && channel_->is_open_and_ready(); }
  // Ready as far as the connection's own state tells, without a look at its socket.
  bool can_send_now() const { return channel_ && channel_->can_send_now(); }
  // Another handle on the same HTTP/2 session (an HTTP/1.1 sender has one owner and no clones).
  UpstreamSender clone() const { return UpstreamSender(kind_, channel_); }
  bool same_connection(const UpstreamSender& other) const { return channel_ == other.channel_; }
  bool holds(const SenderChannel* channel) const { return channel_.get() == channel; }
  bool watch_idle(const std::weak_ptr<ConnectionPool>& pool, const PoolKey& key) const {
    return !channel_ || channel_->watch_idle(pool, key);
  }
  bool runs_on_this_thread() const { return channel_ && channel_->runs_on_this_thread(); }

  // Sends one request and waits for the answer's head. An HTTP/1.1 sender that is busy or closed,
  // or a session that has ended, fails at once with "connection was not ready".
  boost::asio::awaitable<SendResult> send_request(UpstreamRequest request);

 private:
  UpstreamSender(Kind kind, std::shared_ptr<SenderChannel> channel)
      : kind_(kind), channel_(std::move(channel)) {}
  Kind kind_;
  std::shared_ptr<SenderChannel> channel_;
};

struct PooledConnection {
  PeerAddr peer_addr;
  UpstreamSender sender;
};

// What acquisition and the fresh-connection builders give a request path.
struct AcquiredConnection {
  std::optional<double> dns_resolution_ms;
  std::optional<double> tcp_connect_ms;
  std::optional<double> tls_handshake_ms;
  PoolKey key;
  PeerAddr peer_addr;
  UpstreamSender sender;
  bool reused = false;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::chrono::steady_clock::duration idle_timeout, std::size_t max_idle_per_key,
                 const base::Clock& clock = base::real_clock());
  // Ends the reaper's wait.
  ~ConnectionPool();

  // The shared pool; with an executor, a reaper sweeps it every 15 s for as long as it exists.
  static std::shared_ptr<ConnectionPool> create(
      std::chrono::steady_clock::duration idle_timeout, std::size_t max_idle_per_key,
      std::optional<boost::asio::any_io_executor> executor = std::nullopt,
      const base::Clock& clock = base::real_clock());

  // The newest live HTTP/1.1 entry whose connection runs on the calling thread's loop, else the
  // newest live one, dropping the stale and closed ones passed over on the way; or a clone of the
  // key's live HTTP/2 session.
  std::optional<PooledConnection> checkout(const PoolKey& key);
  void checkin(PoolKey key, UpstreamSender sender, PeerAddr peer_addr);
  // An idle HTTP/1.1 connection under the key ended while pooled (its channel says so): it leaves
  // the pool, if it is still there.
  void drop_ended(const PoolKey& key, const SenderChannel* channel);
  void clear();
  // One sweep of stale and closed entries.
  void reap_expired();

  // Idle HTTP/1.1 senders under the key, and whether it holds a session (for diagnostics).
  std::size_t idle_http1_count(const PoolKey& key) const;
  bool holds_http2(const PoolKey& key) const;

  static constexpr std::chrono::seconds kReapPeriod{15};

 private:
  struct H1Entry {
    PeerAddr peer_addr;
    UpstreamSender sender;
    base::MonoTime returned_at;
  };
  struct H2Entry {
    PeerAddr peer_addr;
    UpstreamSender sender;
    base::MonoTime last_used;
  };
  using Bucket = std::variant<std::deque<H1Entry>, H2Entry>;

  void checkin_http1(PoolKey key, UpstreamSender sender, PeerAddr peer_addr);
  // Sweeps the pool every kReapPeriod for as long as it exists.
  static void spawn_reaper(const std::shared_ptr<ConnectionPool>& pool,
                           const boost::asio::any_io_executor& executor);

  const std::chrono::steady_clock::duration idle_timeout_;
  const std::size_t max_idle_per_key_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<PoolKey, Bucket, PoolKeyHash> entries_;
  // Set by create() when a reaper runs: the reaper goes with the pool, not at its next sweep, which
  // in a process without a runtime of its own may come while the process is ending.
  std::function<void()> stop_reaper_;
};

}  // namespace corvane::proxy::pool

template <>
struct fmt::formatter<corvane::proxy::pool::LogKey> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::proxy::pool::LogKey& value, Context& ctx) const {
    // Put together piece by piece: an exchange on a pooled connection logs its key, and a format
    // string with four fields cost several times what the pieces do.
    const auto& key = value.key;
    fmt::memory_buffer text;
    const auto put = [&text](std::string_view piece) {
      text.append(piece.data(), piece.data() + piece.size());
    };
    put("PoolKey { scheme: ");
    put(corvane::proxy::pool::scheme_name(key.scheme));
    put(", host: \"");
    if (corvane::base::shown_as_is_in_log(key.host))
      put(key.host);
    else
      put(corvane::base::field_for_log(key.host));
    put("\", port: ");
    const fmt::format_int port(key.port), generation(key.network_generation);
    put({port.data(), port.size()});
    put(", network_generation: ");
    put({generation.data(), generation.size()});
    put(" }");
    return fmt::formatter<std::string_view>::format(std::string_view(text.data(), text.size()), ctx);
  }
};
