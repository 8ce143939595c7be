// The certificate download server.

#include "cert_server/server.h"

#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <string>
#include <tuple>

#include "base/limits.h"
#include "base/log_throttle.h"
#include "network/close_on_exec.h"
#include "network/local_ip.h"
#include "proxy/server/acceptor.h"
#include "proxy/server/cancellation.h"
#include "proxy/server/fd_budget.h"
#include "proxy/server/fd_limit.h"
#include "proxy/server/peer_limit.h"
#include "state/settings/app_state_settings.h"

namespace corvane::cert_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The handles' shared part: the loop watches the token, and the last handle to go cancels it.
struct CertServer::Stopper {
  proxy::CancellationToken token;
  ~Stopper() { token.cancel(); }
};

void CertServer::stop() const {
  if (stopper_) stopper_->token.cancel();
}

namespace {

constexpr std::chrono::seconds kAcceptErrorLogInterval{10};

// The path of a request target in origin or absolute form, without query or fragment; an
// authority-form or asterisk target has none.
std::optional<std::string_view> target_path(std::string_view target) {
  const auto without_query = [](std::string_view text) { return text.substr(0, text.find_first_of("?#")); };
  if (target.starts_with('/')) return without_query(target);
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
  return without_query(rest.substr(path_start));
}

// Read one value at a time, in the run state's lock order, and nothing held while the script is built.
std::string choose_pac(const state::AppState& state, const LocalIpLookup& local_ip) {
  const auto& settings = state::part_of<state::AppStateSettings>(state);
  if (!settings.proxy_running() || !settings.allow_lan()) return build_pac_direct();
  const std::optional<std::string> address = local_ip ? local_ip() : network::local_ip::local_ip();
  if (!address) return build_pac_direct();
  const std::optional<std::string> host = sanitize_proxy_host(*address);
  if (!host) return build_pac_direct();
  return build_pac(*host, settings.proxy_port());
}

}  // namespace

std::size_t connection_cap_for(const CertServerLimits& limits, std::uint64_t soft_open_files) {
  constexpr std::uint64_t kFewest = 4;
  const std::uint64_t share = std::max(kFewest, soft_open_files / 16);
  return static_cast<std::size_t>(std::min<std::uint64_t>(share, limits.max_connection_count));
}

Response handle_request(std::string_view target, const ServedCa& served, const state::AppState& state,
                        const LocalIpLookup& local_ip) {
  const std::optional<std::string_view> path = target_path(target);
  if (path == "/" || path == "/install")
    return {200, {{"Content-Type", "text/html; charset=utf-8"}}, install_html(served.display_name)};
  if (path == "/proxy.pac")
    return {200,
            {{"Content-Type", "application/x-ns-proxy-autoconfig"}, {"Cache-Control", "no-store"}},
            choose_pac(state, local_ip)};
  if (path == "/cert" || path == "/quorlin-ca.crt")
    return {200,
            {{"Content-Type", "application/x-pem-file"},
             {"Content-Disposition", "attachment; filename=\"quorlin-ca.cer\""}},
            served.pem};
  if (path == "/profile.mobileconfig")
    return {200,
            {{"Content-Type", "application/x-apple-aspen-config"},
             {"Content-Disposition", "attachment; filename=\"quorlin-ca.mobileconfig\""}},
            build_mobileconfig(served.der_base64, served.display_name)};
  return {301, {{"Location", "/install"}}, {}};
}

namespace {

// What every connection of one server reads; fixed for the server's life.
struct Shared {
  std::shared_ptr<const ServedCa> served;
  std::shared_ptr<const state::AppState> state;
  CertServerLimits limits;
  LocalIpLookup local_ip;
  std::function<void()> on_stopped;
  std::function<std::error_code()> accept_fault;
};

// A request body read only to be thrown away, so it costs no memory however it is framed.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

http::response<http::string_body> to_message(Response answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> message{static_cast<http::status>(answer.status), version};
  for (auto& [name, value] : answer.headers) message.set(name, value);
  message.body() = std::move(answer.body);
  message.keep_alive(keep_alive);
  message.prepare_payload();
  return message;
}

// The answer to a request that could not be read, or none when the connection just closes (the
// client went away or was too slow, or sent more body than is read).
std::optional<Response> refusal_for(const beast::error_code& error, const CertServerLimits& limits) {
  if (error == http::error::header_limit)
    return Response{431,
                    {{"Content-Type", "text/plain; charset=utf-8"}},
                    fmt::format("The request head is longer than {} bytes.\n", limits.head_bytes)};
  const bool parse_error = error.category() == http::make_error_code(http::error::bad_target).category();
  if (!parse_error || error == http::error::end_of_stream || error == http::error::partial_message ||
      error == http::error::body_limit)
    return std::nullopt;
  return Response{400,
                  {{"Content-Type", "text/plain; charset=utf-8"}},
                  fmt::format("The request could not be read: {}.\n", error.message())};
}

// After an error answer: no more is sent, and what the client still sends is read and dropped for
// a short while, so closing does not reset the connection before the client has read the answer.
asio::awaitable<void> linger(beast::tcp_stream& stream, const CertServerLimits& limits) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(limits.linger_timeout);
  std::array<char, 4096> scratch;
  for (std::size_t drained = 0; drained < limits.linger_bytes;) {
    auto [error, n] =
        co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    drained += n;
    if (error) break;
  }
}

// What a connection holds from its accept to its end: its unit of the server's count and of its
// address's.
struct Admission {
  proxy::TunnelSlot slot;
  proxy::PeerConnectionPermit permit;
};

// The connection's stream, shared with the closer that the caps may call from any thread while
// the connection waits for a request.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;  // read and not yet parsed: the start of a pipelined request
  // On the connection's strand.
  bool waiting = false;
  bool asked_to_close = false;
};

// Whether a whole request head is already here, read or still in the socket: such a connection
// is not idle, whatever the server has done with it yet.
bool whole_head_here(Connection& connection, std::size_t head_bytes) {
  std::string seen = beast::buffers_to_string(connection.buffer.data());
  const std::size_t read = seen.size();
  seen.resize(std::max(head_bytes, read));
  const ssize_t peeked = ::recv(connection.stream.socket().native_handle(), seen.data() + read,
                                seen.size() - read, MSG_PEEK | MSG_DONTWAIT);
  seen.resize(read + static_cast<std::size_t>(std::max<ssize_t>(peeked, 0)));
  return seen.find("\r\n\r\n") != std::string::npos;
}

// While held, the connection waits for a request and may be asked to close to admit a newcomer.
struct WaitMarks {
  std::unique_ptr<proxy::TunnelActivity> server;
  proxy::PeerWaitTicket address;
};

WaitMarks mark_waiting(const std::shared_ptr<Connection>& connection, const Admission& admission,
                       proxy::TunnelBudget& budget) {
  connection->waiting = true;
  connection->asked_to_close = false;
  // Posted to the connection's strand, where it stops the wait of a connection still waiting, which
  // then closes unless a whole request head has arrived: the newcomer's accept can be handled
  // before a request already here has been read, and that request is answered.
  auto close = [executor = connection->stream.get_executor(), weak = std::weak_ptr(connection)] {
    asio::post(executor, [weak] {
      auto held = weak.lock();
      if (!held || !held->waiting) return;
      held->asked_to_close = true;
      beast::error_code ignored;
      held->stream.socket().cancel(ignored);
    });
  };
  WaitMarks marks{budget.track(), admission.permit.waiting_for_request(close)};
  marks.server->closable_by(close);
  return marks;
}

// One client connection: requests answered in turn until the client closes, a limit is passed or
// the server stops. A stop closes a connection that waits for its next request at once; one that
// has begun a request is answered first, with "Connection: close".
asio::awaitable<void> serve_connection(tcp::socket socket, proxy::CancellationToken stopping,
                                       std::shared_ptr<const Shared> shared,
                                       std::shared_ptr<proxy::TunnelBudget> budget, Admission admission) {
  const CertServerLimits& limits = shared->limits;
  auto connection = std::make_shared<Connection>(std::move(socket));
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer& buffer = connection->buffer;
  asio::steady_timer idle(co_await asio::this_coro::executor);
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    std::optional<WaitMarks> waiting{mark_waiting(connection, admission, *budget)};
    if (buffer.size() == 0) {
      // Waits for readiness without reading, so that a stop never cuts into a request that has begun.
      idle.expires_after(limits.idle_timeout);
      auto woke = co_await (stream.socket().async_wait(tcp::socket::wait_read, tuple) ||
                            idle.async_wait(tuple) || proxy::wait_cancelled(stopping));
      if (woke.index() == 0 && std::get<0>(std::get<0>(woke)) && !connection->asked_to_close) break;
      if (woke.index() == 1) break;
      // At a stop, bytes already here are a request that has begun: it is answered, then closed.
      beast::error_code ignored;
      if (woke.index() == 2 && stream.socket().available(ignored) == 0) break;
    }
    if (connection->asked_to_close && !whole_head_here(*connection, limits.head_bytes)) break;

    http::request_parser<DiscardBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.head_bytes));
    parser.body_limit(limits.body_bytes);
    stream.expires_after(limits.idle_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, tuple);
    connection->waiting = false;
    waiting.reset();
    if (read_error) {
      if (std::optional<Response> refusal = refusal_for(read_error, limits)) {
        auto message = to_message(std::move(*refusal), 11, false);
        stream.expires_after(limits.write_timeout);
        auto [write_error, written] = co_await http::async_write(stream, message, tuple);
        if (!write_error) co_await linger(stream, limits);
      }
      break;
    }

    const auto& request = parser.get();
    auto message =
        to_message(handle_request(request.target(), *shared->served, *shared->state, shared->local_ip),
                   request.version(), request.keep_alive() && !stopping.is_cancelled());
    stream.expires_after(limits.write_timeout);
    beast::error_code write_error;
    if (request.method() == http::verb::head) {
      // Same status and fields as the GET answer, Content-Length included, without the body.
      http::response_serializer<http::string_body> serializer(message);
      std::tie(write_error, std::ignore) = co_await http::async_write_header(stream, serializer, tuple);
    } else {
      std::tie(write_error, std::ignore) = co_await http::async_write(stream, message, tuple);
    }
    if (write_error || !message.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// The listener runs on its own strand until a stop or the last handle's drop cancels `stop`.
// Accept failures (out of descriptors, usually) pause the loop instead of spinning on it.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, asio::any_io_executor executor,
                                  proxy::CancellationToken stop, std::shared_ptr<const Shared> shared) {
  struct Ended {
    ~Ended() {
      if (on_stopped) on_stopped();
    }
    const std::function<void()>& on_stopped;
  } ended{shared->on_stopped};
  // Cancelled however the loop ends, also when its runtime ends under it: waiting connections close.
  proxy::CancellationToken connections;
  proxy::CancelOnDrop end_connections(connections);
  base::LogThrottle accept_errors(kAcceptErrorLogInterval);
  base::LogThrottle refusals(kAcceptErrorLogInterval);
  const auto open_files = proxy::fd_limit::process_limits().open_files();
  auto budget = proxy::TunnelBudget::with_capacity(connection_cap_for(
      shared->limits, open_files ? open_files->soft : base::kTunnelLimits.assumed_open_file_count));
  proxy::PeerConnectionLimiter peers(shared->limits.max_per_address_connection_count);
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  while (!stop.is_cancelled()) {
    auto strand = asio::make_strand(executor);
    tcp::endpoint peer;
    beast::error_code error;
    tcp::socket socket(strand);
    if (const std::error_code fault = shared->accept_fault ? shared->accept_fault() : std::error_code()) {
      error = fault;
    } else {
      auto event = co_await (network::async_accept_close_on_exec(acceptor, strand, &peer) ||
                             proxy::wait_cancelled(stop));
      if (event.index() == 1) break;
      std::tie(error, socket) = std::move(std::get<0>(event));
    }
    if (error) {
      if (const auto suppressed = accept_errors.allow())
        spdlog::error("Certificate server accept error: {}{}", error.message(),
                      base::suppressed_note(*suppressed));
      backoff.expires_after(shared->limits.accept_backoff);
      co_await (backoff.async_wait(tuple) || proxy::wait_cancelled(stop));
      continue;
    }
    // The address's cap first: an address at its cap displaces its own connection idle longest,
    // and another address's only when the server is full as well.
    std::optional<proxy::PeerConnectionPermit> permit = peers.try_acquire(peer.address());
    std::optional<proxy::TunnelSlot> slot;
    if (permit) slot = budget->try_acquire(true);
    if (!slot) {
      if (const auto suppressed = refusals.allow())
        spdlog::warn(
            "Certificate server refused a connection from {}: {} connections are open{}, none idle{}",
            proxy::endpoint_text(peer), permit ? budget->capacity() : peers.cap(),
            permit ? "" : " from that address", base::suppressed_note(*suppressed));
      continue;
    }
    asio::co_spawn(strand,
                   serve_connection(std::move(socket), connections, shared, budget,
                                    Admission{std::move(*slot), std::move(*permit)}),
                   [](const std::exception_ptr&) {});
  }
  // Closed before the line is logged, so that once it is, the port is free and every connection
  // knows of the stop.
  connections.cancel();
  beast::error_code ignored;
  acceptor.close(ignored);
  spdlog::info("Certificate server shutting down");
}

// Opens, binds and listens; the first failure is returned and the acceptor left closed.
beast::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& address) {
  beast::error_code ec;
  if (ec = network::open_close_on_exec(acceptor, address.protocol()); ec) return ec;
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); !ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

std::expected<CertServer, std::error_code> CertServer::start(asio::any_io_executor executor, uint16_t port,
                                                             std::shared_ptr<const ServedCa> served,
                                                             std::shared_ptr<const state::AppState> state,
                                                             CertServerOptions options) {
  auto loop_strand = asio::make_strand(executor);
  // The listening address as text, resolved without a lookup (it is numeric), then bound address by
  // address until one takes; the last failure is the answer when none does.
  tcp::resolver resolver(executor);
  beast::error_code ec;
  const auto addresses = resolver.resolve(
      "0.0.0.0", std::to_string(port),
      tcp::resolver::numeric_host | tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec) return std::unexpected(ec);
  if (addresses.empty()) return std::unexpected(std::make_error_code(std::errc::address_not_available));
  tcp::acceptor acceptor(loop_strand);
  for (const auto& entry : addresses) {
    acceptor = tcp::acceptor(loop_strand);
    if ((ec = bind_listener(acceptor, entry.endpoint()))) continue;
    break;
  }
  if (ec) return std::unexpected(ec);
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec);

  auto shared = std::make_shared<const Shared>(
      Shared{std::move(served), std::move(state), options.limits, std::move(options.local_ip),
             std::move(options.on_stopped), std::move(options.accept_fault)});
  auto stopper = std::make_shared<Stopper>();
  spdlog::info("Certificate server started on port {}", bound.port());
  asio::co_spawn(loop_strand, accept_loop(std::move(acceptor), executor, stopper->token, std::move(shared)),
                 [](const std::exception_ptr& thrown) {
                   if (!thrown) return;
                   try {
                     std::rethrow_exception(thrown);
                   } catch (const std::exception& e) {
                     spdlog::error("Certificate server stopped: {}", e.what());
                   } catch (...) {
                     spdlog::error("Certificate server stopped by an unknown exception");
                   }
                 });
  return CertServer(bound.port(), std::move(stopper));
}

}  // namespace corvane::cert_server
