#pragma once
// What every outbound dial ends with: a connected stream, or the plain-text answer (502 or 504)
// the client receives in its place. The proxy layer turns a ConnectFailure into the HTTP response.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace corvane::network {

struct DialOutcome {
  boost::asio::ip::tcp::socket stream;       // owned by the caller; closing it is the caller's
  boost::asio::ip::tcp::endpoint peer_addr;  // the origin, or the parent proxy on that route
  double dns_ms = 0;
  double connect_ms = 0;
};

struct ConnectFailure {
  uint16_t status = 502;         // 502, or 504 for a time-out
  std::string message;           // the whole body of the text/plain answer
  std::optional<double> dns_ms;  // absent when the lookup itself failed
};

using ConnectResult = std::expected<DialOutcome, ConnectFailure>;

}  // namespace corvane::network
