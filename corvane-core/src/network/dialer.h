#pragma once
// Outbound connections through a parent proxy: a TCP connection to the parent, then an HTTP
// CONNECT request or a SOCKS5 negotiation for the origin. Every failure names its stage.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "base/log_span.h"
#include "network/config.h"
#include "network/dial_result.h"
#include "network/error.h"
#include "network/resolver.h"

namespace corvane::network::dialer {

struct DialError {
  enum class Kind {
    Dns,            // resolving the parent's host (built-in resolver branch)
    Tcp,            // opening the TCP connection to the parent
    ParentConnect,  // the HTTP CONNECT handshake, or the credentials of an http parent
    ParentSocks5,   // the SOCKS5 negotiation, or the credentials of a socks5 parent
    Timeout,        // any stage that ran out of time
  };
  Kind kind;
  std::string text;

  // The fixed prefix of the stage, then the text.
  std::string display() const;
  bool operator==(const DialError&) const = default;
};

struct Credentials {
  std::string username;
  std::string password;
};

// Both or neither; exactly one fails with "parent proxy username and password must both be set".
std::expected<std::optional<Credentials>, std::string> parent_credentials(
    const std::optional<std::string>& username, const std::optional<std::string>& password);

// The CONNECT exchange on a connected stream. No time limit of its own. On success no byte after
// the reply head has been read.
// `span`: the dial's debug span, which the granted tunnel's line joins (null: none).
boost::asio::awaitable<std::expected<void, Error>> http_connect_handshake(
    boost::asio::ip::tcp::socket& stream, std::string_view host, uint16_t port,
    const std::optional<Credentials>& credentials, const base::LogSpan* span = nullptr);

// The client side of SOCKS5 (RFC 1928, with RFC 1929 authentication when credentials are given)
// for host:port, unresolved. No time limit of its own. The error is the client's text.
boost::asio::awaitable<std::expected<void, std::string>> socks5_handshake(
    boost::asio::ip::tcp::socket& stream, std::string_view host, uint16_t port,
    const std::optional<Credentials>& credentials);

struct DialTimings {
  std::chrono::steady_clock::duration parent_connect = base::kUpstreamLimits.parent_connect_timeout;
  std::chrono::steady_clock::duration parent_handshake = base::kUpstreamLimits.parent_handshake_timeout;
};

// One settings snapshot and the resolver built from it. Published immutable; a settings change
// builds a new one, so a dial keeps the one it started with.
struct Dialer {
  config::NetworkConfig config;
  resolver::DnsResolver resolver;
  DialTimings timings;

  // The parent proxy for `host`, or nothing when there is none or the host bypasses it.
  const config::ParentProxy* parent_for(std::string_view host) const;

  boost::asio::awaitable<std::expected<DialOutcome, DialError>> dial_via_parent(
      std::string host, uint16_t port, const base::LogSpan* span = nullptr) const;
  // The TCP connection to the parent, not yet tunnelled. No time limit of its own.
  boost::asio::awaitable<std::expected<DialOutcome, DialError>> connect_to_parent(
      const config::ParentProxy& parent) const;
  boost::asio::awaitable<std::expected<DialOutcome, DialError>> connect_to_parent_via_resolver(
      const config::ParentProxy& parent) const;
};

}  // namespace corvane::network::dialer
