#pragma once
// fuzz-target: proxy_v1_prelude
// The PROXY protocol version 1 prelude a load balancer puts before the client's bytes: one text
// line naming the real client and the address it connected to.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <string_view>
#include <variant>

#include "network/error.h"

namespace corvane::network::proxy_protocol {

inline constexpr std::string_view kProxyV1Magic = "PROXY ";
// Bytes held without a complete line before reading gives up.
inline constexpr std::size_t kMaxProxyV1Line = 107;

struct TcpHeader {
  boost::asio::ip::tcp::endpoint source;       // the client as the sending proxy saw it
  boost::asio::ip::tcp::endpoint destination;  // the address that client connected to
  bool operator==(const TcpHeader&) const = default;
};
struct UnknownHeader {
  bool operator==(const UnknownHeader&) const = default;
};
using ProxyV1Header = std::variant<TcpHeader, UnknownHeader>;

// One line without its CR LF.
std::expected<ProxyV1Header, Error> parse_v1(std::string_view line);

// Reads the prelude and nothing after it: on success the next byte of `stream` is the client's
// first. No time limit of its own.
boost::asio::awaitable<std::expected<ProxyV1Header, Error>> read_v1(boost::asio::ip::tcp::socket& stream);

}  // namespace corvane::network::proxy_protocol
