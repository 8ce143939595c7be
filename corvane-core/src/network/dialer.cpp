// Outbound connections through a parent proxy.

#include "network/dialer.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <vector>

#include "base/limits.h"
#include "base/logging.h"
#include "base/unicode.h"
#include "network/deadline.h"

namespace corvane::network::dialer {
namespace asio = boost::asio;
using asio::ip::tcp;
using config::ParentProxy;
using config::ParentProxyKind;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {
// Dial lines go under their own target, so SPDLOG_LEVEL can raise or lower them alone.
const std::shared_ptr<spdlog::logger>& dialer_logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger("corvane_core::network::dialer");
  return instance;
}
}  // namespace

std::string DialError::display() const {
  switch (kind) {
    case Kind::Dns:
      return "dns resolution failed: " + text;
    case Kind::Tcp:
      return "tcp connect failed: " + text;
    case Kind::ParentConnect:
      return "parent proxy CONNECT failed: " + text;
    case Kind::ParentSocks5:
      return "parent proxy SOCKS5 failed: " + text;
    case Kind::Timeout:
      return "dial timed out: " + text;
  }
  return text;
}

std::expected<std::optional<Credentials>, std::string> parent_credentials(
    const std::optional<std::string>& username, const std::optional<std::string>& password) {
  if (username && password) return Credentials{*username, *password};
  if (!username && !password) return std::nullopt;
  return std::unexpected(std::string("parent proxy username and password must both be set"));
}

namespace {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<uint16_t> parse_status_code(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty() || token.front() == '+' || token.front() == '-') return std::nullopt;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

std::expected<void, Error> interpret_connect_head(const std::string& head, std::string_view host,
                                                  uint16_t port, const base::LogSpan* span) {
  const std::string_view text = base::is_valid_utf8(head) ? std::string_view(head) : std::string_view();
  std::string_view status_line = text;
  if (auto lf = text.find('\n'); lf != std::string_view::npos) {
    status_line = text.substr(0, lf);
    if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  }
  const auto tokens = base::split_white_space(status_line);
  std::optional<uint16_t> code;
  if (tokens.size() >= 2) code = parse_status_code(tokens[1]);
  if (!code)
    return std::unexpected(
        Error{fmt::format("malformed CONNECT status line: {}", base::debug_quoted(status_line)), {}});
  if (*code < 200 || *code > 299) {
    return std::unexpected(Error{fmt::format("parent proxy returned status {}: {}", *code, status_line), {}});
  }
  base::LogSpan::debug(span, *dialer_logger(),
                       "CONNECT tunnel established via parent host={} port={} status={}", host, port, *code);
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, Error>> http_connect_handshake(
    tcp::socket& stream, std::string_view host, uint16_t port, const std::optional<Credentials>& credentials,
    const base::LogSpan* span) {
  const std::string authority = config::format_host_port_authority(host, port);
  std::string request =
      fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nConnection: keep-alive\r\n", authority);
  if (credentials) {
    request +=
        "Proxy-Authorization: Basic " + base64(credentials->username + ":" + credentials->password) + "\r\n";
  }
  request += "\r\n";
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  if (write_ec || written == 0) {
    co_return std::unexpected(Error{"writing CONNECT request", write_ec ? write_ec.message() : "write zero"});
  }
  std::string head;
  head.reserve(512);
  // One byte per read: nothing past the blank line may leave the socket, it belongs to the caller.
  while (true) {
    char byte = 0;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return std::unexpected(Error{"parent closed connection before CONNECT response", {}});
    }
    if (ec) co_return std::unexpected(Error{"reading CONNECT response", ec.message()});
    head += byte;
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    if (head.size() >= base::kUpstreamLimits.parent_connect_head_bytes) {
      co_return std::unexpected(Error{
          fmt::format("CONNECT response exceeded {} bytes", base::kUpstreamLimits.parent_connect_head_bytes),
          {}});
    }
  }
  co_return interpret_connect_head(head, host, port, span);
}

namespace {

std::string_view socks5_reply_text(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown SOCKS5 reply code";
  }
}

asio::awaitable<std::expected<void, std::string>> read_exact(tcp::socket& stream, void* data,
                                                             std::size_t size) {
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(data, size), kTuple);
  if (ec == asio::error::eof)
    co_return std::unexpected(std::string("unexpected end of stream from SOCKS5 server"));
  if (ec) co_return std::unexpected("io error: " + ec.message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> socks5_handshake(
    tcp::socket& stream, std::string_view host, uint16_t port,
    const std::optional<Credentials>& credentials) {
  // The connect request: version, CONNECT, reserved, then the destination as given: an IP literal
  // as an address, anything else as a name the parent resolves.
  std::vector<uint8_t> request{0x05, 0x01, 0x00};
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code parse_ec;
  auto ip = asio::ip::make_address(std::string(bare), parse_ec);
  if (!parse_ec && bare.find('%') == std::string_view::npos && ip.is_v4()) {
    auto bytes = ip.to_v4().to_bytes();
    request.push_back(0x01);
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (!parse_ec && bare.find('%') == std::string_view::npos && ip.is_v6()) {
    auto bytes = ip.to_v6().to_bytes();
    request.push_back(0x04);
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    if (host.empty() || host.size() > 255)
      co_return std::unexpected(std::string("invalid destination host name length"));
    request.push_back(0x03);
    request.push_back(static_cast<uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xFF));

  if (credentials && (credentials->username.empty() || credentials->username.size() > 255 ||
                      credentials->password.empty() || credentials->password.size() > 255)) {
    co_return std::unexpected(std::string("username and password must each be 1 to 255 bytes"));
  }
  const uint8_t method = credentials ? 0x02 : 0x00;
  const std::array<uint8_t, 3> greeting{0x05, 0x01, method};
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(greeting), kTuple); ec) {
    co_return std::unexpected("io error: " + ec.message());
  }
  std::array<uint8_t, 2> choice{};
  if (auto r = co_await read_exact(stream, choice.data(), choice.size()); !r) co_return r;
  if (choice[0] != 0x05)
    co_return std::unexpected(fmt::format("invalid SOCKS version {} in method reply", choice[0]));
  if (choice[1] == 0xFF) co_return std::unexpected(std::string("no acceptable authentication method"));
  if (choice[1] != method)
    co_return std::unexpected(fmt::format("unexpected authentication method {}", choice[1]));

  if (credentials) {
    std::vector<uint8_t> auth{0x01, static_cast<uint8_t>(credentials->username.size())};
    auth.insert(auth.end(), credentials->username.begin(), credentials->username.end());
    auth.push_back(static_cast<uint8_t>(credentials->password.size()));
    auth.insert(auth.end(), credentials->password.begin(), credentials->password.end());
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(auth), kTuple); ec) {
      co_return std::unexpected("io error: " + ec.message());
    }
    std::array<uint8_t, 2> status{};
    if (auto r = co_await read_exact(stream, status.data(), status.size()); !r) co_return r;
    if (status[1] != 0x00) co_return std::unexpected(std::string("password authentication failed"));
  }

  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), kTuple); ec) {
    co_return std::unexpected("io error: " + ec.message());
  }
  std::array<uint8_t, 4> reply{};
  if (auto r = co_await read_exact(stream, reply.data(), reply.size()); !r) co_return r;
  if (reply[0] != 0x05) co_return std::unexpected(fmt::format("invalid SOCKS version {} in reply", reply[0]));
  if (reply[1] != 0x00) co_return std::unexpected(std::string(socks5_reply_text(reply[1])));
  // Consume the bound address so the stream starts at the origin's first byte.
  std::size_t rest = 0;
  switch (reply[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      uint8_t len = 0;
      if (auto r = co_await read_exact(stream, &len, 1); !r) co_return r;
      rest = std::size_t{len} + 2;
      break;
    }
    default:
      co_return std::unexpected(fmt::format("unknown address type {} in reply", reply[3]));
  }
  std::array<uint8_t, 257> bound{};
  if (auto r = co_await read_exact(stream, bound.data(), rest); !r) co_return r;
  co_return std::expected<void, std::string>{};
}

const ParentProxy* Dialer::parent_for(std::string_view host) const {
  // The host is judged as the caller gives it: the loopback literal ::1 is exempt, its bracketed
  // URL form is an address like any other.
  if (!config.parent_proxy || config.should_bypass(host)) return nullptr;
  return &*config.parent_proxy;
}

asio::awaitable<std::expected<DialOutcome, DialError>> Dialer::connect_to_parent_via_resolver(
    const ParentProxy& parent) const {
  const auto dns_start = SteadyClock::now();
  auto addrs = co_await resolver.resolve(parent.host, parent.port);
  if (!addrs)
    co_return std::unexpected(
        DialError{DialError::Kind::Dns, fmt::format("parent {}: {}", parent.host, addrs.error().message)});
  const double dns_ms = elapsed_ms(dns_start);
  const auto connect_start = SteadyClock::now();
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last_error;
  for (const auto& addr : *addrs) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(addr, parent.port), kTuple);
    if (ec) {
      last_error = ec;
      continue;
    }
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec)
      co_return std::unexpected(DialError{DialError::Kind::Tcp, "peer_addr: " + peer_ec.message()});
    co_return DialOutcome{std::move(socket), peer, dns_ms, elapsed_ms(connect_start)};
  }
  co_return std::unexpected(DialError{
      DialError::Kind::Tcp, fmt::format("parent {}:{}: {}", parent.host, parent.port, last_error.message())});
}

asio::awaitable<std::expected<DialOutcome, DialError>> Dialer::connect_to_parent(
    const ParentProxy& parent) const {
  if (config.use_builtin_resolver) co_return co_await connect_to_parent_via_resolver(parent);
  const std::string target = parent.target();
  const auto start = SteadyClock::now();
  auto executor = co_await asio::this_coro::executor;
  std::string host = parent.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver lookup(executor);
  auto [resolve_ec, results] = co_await lookup.async_resolve(host, std::to_string(parent.port), kTuple);
  if (resolve_ec)
    co_return std::unexpected(
        DialError{DialError::Kind::Tcp, fmt::format("parent {}: {}", target, resolve_ec.message())});
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, results, kTuple);
  if (connect_ec)
    co_return std::unexpected(
        DialError{DialError::Kind::Tcp, fmt::format("parent {}: {}", target, connect_ec.message())});
  boost::system::error_code peer_ec;
  auto peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) co_return std::unexpected(DialError{DialError::Kind::Tcp, "peer_addr: " + peer_ec.message()});
  co_return DialOutcome{std::move(socket), peer, 0.0, elapsed_ms(start)};
}

asio::awaitable<std::expected<DialOutcome, DialError>> Dialer::dial_via_parent(
    std::string host, uint16_t port, const base::LogSpan* span) const {
  const ParentProxy* found = parent_for(host);
  if (found == nullptr) {
    // Callers ask parent_for first; a host that bypasses the parent is a caller's slip.
    co_return std::unexpected(
        DialError{DialError::Kind::Tcp, fmt::format("no parent proxy applies to {}", host)});
  }
  const ParentProxy& parent = *found;
  auto connected = co_await within(connect_to_parent(parent), timings.parent_connect);
  if (!connected) {
    co_return std::unexpected(
        DialError{DialError::Kind::Timeout, fmt::format("parent {}:{} did not answer within {}", parent.host,
                                                        parent.port, limit_text(timings.parent_connect))});
  }
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  DialOutcome outcome = std::move(**connected);
  const bool http = parent.kind == ParentProxyKind::Http;
  auto credentials = parent_credentials(parent.username, parent.password);
  if (!credentials) {
    co_return std::unexpected(DialError{http ? DialError::Kind::ParentConnect : DialError::Kind::ParentSocks5,
                                        credentials.error()});
  }
  if (http) {
    auto shook = co_await within(http_connect_handshake(outcome.stream, host, port, *credentials, span),
                                 timings.parent_handshake);
    if (!shook)
      co_return std::unexpected(DialError{DialError::Kind::Timeout, "parent proxy CONNECT handshake"});
    if (!*shook) co_return std::unexpected(DialError{DialError::Kind::ParentConnect, shook->error().message});
  } else {
    auto shook =
        co_await within(socks5_handshake(outcome.stream, host, port, *credentials), timings.parent_handshake);
    if (!shook)
      co_return std::unexpected(DialError{DialError::Kind::Timeout, "parent proxy SOCKS5 handshake"});
    if (!*shook) co_return std::unexpected(DialError{DialError::Kind::ParentSocks5, shook->error()});
  }
  co_return std::move(outcome);
}

}  // namespace corvane::network::dialer
