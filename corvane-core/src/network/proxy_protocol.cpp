// The PROXY protocol version 1 prelude a load balancer puts before the client's bytes.

#include "network/proxy_protocol.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "base/port.h"
#include "base/unicode.h"

namespace corvane::network::proxy_protocol {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Cuts at each single space and drops nothing, so a double or trailing space gives an empty token:
// "A  B" becomes "A", "", "B". Even an empty line yields one token, which lets parse_v1 read
// tokens[0] without a size check. The views point into the caller's bytes.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    if (space == std::string_view::npos) {
      tokens.push_back(line.substr(start));
      return tokens;
    }
    tokens.push_back(line.substr(start, space - start));
    start = space + 1;
  }
}

std::expected<asio::ip::address, std::string> parse_ip(std::string_view token) {
  // make_address accepts a zone suffix on an IPv6 address, so it has to be turned away before the
  // text gets there.
  if (token.find('%') != std::string_view::npos) return std::unexpected("zone suffixes are not allowed");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(token), ec);
  if (ec) return std::unexpected("invalid IP address syntax");
  return addr;
}

}  // namespace

std::expected<ProxyV1Header, Error> parse_v1(std::string_view line) {
  const auto tokens = split_spaces(line);
  if (tokens[0] != "PROXY") {
    return std::unexpected(
        Error{fmt::format("PROXY v1 line does not start with PROXY: {}", base::debug_quoted(line)), {}});
  }
  if (tokens.size() < 2)
    return std::unexpected(Error{fmt::format("missing protocol token: {}", base::debug_quoted(line)), {}});
  const std::string_view protocol = tokens[1];
  // Tokens after UNKNOWN are ignored, however many there are.
  if (protocol == "UNKNOWN") return UnknownHeader{};
  if (protocol != "TCP4" && protocol != "TCP6") {
    return std::unexpected(Error{fmt::format("unknown PROXY v1 protocol: {}", protocol), {}});
  }
  // Index of the first token after the protocol. take() hands out one token per call, so the order
  // of the two loops is the order on the line: source IP, destination IP, source port, destination
  // port.
  std::size_t next = 2;
  auto take = [&]() -> std::optional<std::string_view> {
    if (next >= tokens.size()) return std::nullopt;
    return tokens[next++];
  };
  std::array<asio::ip::address, 2> ips;
  const char* ip_names[] = {"src", "dst"};
  for (int i = 0; i < 2; ++i) {
    auto token = take();
    if (!token) return std::unexpected(Error{fmt::format("missing {} IP", ip_names[i]), {}});
    auto ip = parse_ip(*token);
    if (!ip) return std::unexpected(Error{fmt::format("parsing {} IP", ip_names[i]), ip.error()});
    ips[i] = *ip;
  }
  std::array<uint16_t, 2> ports{};
  for (int i = 0; i < 2; ++i) {
    auto token = take();
    if (!token) return std::unexpected(Error{fmt::format("missing {} port", ip_names[i]), {}});
    auto port = base::parse_port(*token);
    if (!port)
      return std::unexpected(Error{fmt::format("parsing {} port", ip_names[i]), std::string(port.error())});
    ports[i] = *port;
  }
  // Two leading tokens and four taken ones make six, so a seventh fails here. A single trailing
  // space is enough, since it adds an empty token.
  if (next != tokens.size()) {
    return std::unexpected(
        Error{fmt::format("trailing tokens in PROXY v1 line: {}", base::debug_quoted(line)), {}});
  }
  return TcpHeader{tcp::endpoint(ips[0], ports[0]), tcp::endpoint(ips[1], ports[1])};
}

asio::awaitable<std::expected<ProxyV1Header, Error>> read_v1(tcp::socket& stream) {
  std::string line;
  line.reserve(kMaxProxyV1Line + 1);
  std::array<unsigned char, 6> magic{};
  auto [magic_ec, magic_n] =
      co_await asio::async_read(stream, asio::buffer(magic), asio::as_tuple(asio::use_awaitable));
  if (magic_ec) co_return std::unexpected(Error{"reading PROXY v1 magic", magic_ec.message()});
  // The space is part of the match. A mismatch is reported as decimal byte values: a peer that
  // opens with "GET / " shows up as [71, 69, 84, 32, 47, 32].
  if (std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) != kProxyV1Magic) {
    co_return std::unexpected(
        Error{fmt::format("missing PROXY v1 magic (got [{}])", fmt::join(magic, ", ")), {}});
  }
  // The consumed magic goes back in front because parse_v1 expects the whole line and the length
  // limit counts these six bytes.
  line.append(kProxyV1Magic);
  // One byte per read, so nothing of the client's own bytes is taken from the socket.
  while (true) {
    char byte = 0;
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return std::unexpected(Error{"connection closed before PROXY v1 line completed", {}});
    }
    if (ec) co_return std::unexpected(Error{"reading PROXY v1 byte", ec.message()});
    line += byte;
    if (line.size() >= 2 && line.ends_with("\r\n")) {
      if (!base::is_valid_utf8(line))
        co_return std::unexpected(Error{"PROXY v1 line is not UTF-8", "invalid utf-8 sequence"});
      line.resize(line.size() - 2);
      co_return parse_v1(line);
    }
    // Checked after the terminator, so a line whose CR LF ends at byte 108 is still parsed, while
    // 108 bytes without one fail. This bounds what a peer that never ends its line can make the
    // loop hold.
    if (line.size() > kMaxProxyV1Line) {
      co_return std::unexpected(Error{fmt::format("PROXY v1 line too long: {} bytes", line.size()), {}});
    }
  }
}

}  // namespace corvane::network::proxy_protocol
