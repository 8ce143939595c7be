#pragma once
// Parent proxies of our own on 127.0.0.1: an HTTP CONNECT parent and a SOCKS5 parent (RFC 1928,
// with the RFC 1929 user/password method) that record every byte of the handshake they receive.
// After a granted handshake each hands the tunnel to a `Tunnel`: an echo, or a relay to the origin.

#include <charconv>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/scripted_server.h"

namespace corvane::testing {

// What a parent does with a granted tunnel: the socket, the port the client asked for, and the
// server's stop flag.
using Tunnel = std::function<void(tcp::socket&, uint16_t port, const std::atomic<bool>& stopping)>;

inline Tunnel echo_tunnel() {
  return [](tcp::socket& s, uint16_t, const std::atomic<bool>&) { echo(s); };
}

// A parent that resolves every name to 127.0.0.1: the tunnel goes to the requested port there.
inline Tunnel loopback_tunnel() {
  return [](tcp::socket& s, uint16_t port, const std::atomic<bool>& stopping) {
    relay(s, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), stopping);
  };
}

inline std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The port of a CONNECT request head's authority, 0 when there is none.
inline uint16_t connect_port(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto space = line.rfind(' ');
  const std::string_view authority = line.substr(0, space);
  const auto colon = authority.rfind(':');
  uint16_t port = 0;
  if (colon != std::string_view::npos)
    std::from_chars(authority.data() + colon + 1, authority.data() + authority.size(), port);
  return port;
}

// An HTTP parent that records each request head and answers with `reply` in one write; a tunnel
// follows only when one is given.
struct HttpParent {
  Recorded request;
  ScriptedServer server;
  explicit HttpParent(std::string reply, Tunnel then = {})
      : server([this, reply, then](tcp::socket& s) {
          const std::string head = read_until(s, "\r\n\r\n", &request);
          write_all(s, reply);
          if (then) then(s, connect_port(head), server.stopping());
        }) {}
};

// A SOCKS5 parent that records the negotiation, answers the connect request with `reply_code`
// and, on success, runs the tunnel.
struct Socks5Parent {
  Recorded bytes;
  ScriptedServer server;
  explicit Socks5Parent(uint8_t reply_code = 0, bool accept_password = true, Tunnel then = echo_tunnel())
      : server([this, reply_code, accept_password, then](tcp::socket& s) {
          auto greeting = read_exactly(s, 3, &bytes);
          const bool wants_auth = greeting.size() == 3 && greeting[2] == 0x02;
          write_all(s, std::string{0x05, static_cast<char>(wants_auth ? 0x02 : 0x00)});
          if (wants_auth) {
            auto head = read_exactly(s, 2, &bytes);
            read_exactly(s, static_cast<uint8_t>(head[1]), &bytes);
            auto plen = read_exactly(s, 1, &bytes);
            read_exactly(s, static_cast<uint8_t>(plen[0]), &bytes);
            write_all(s, std::string{0x01, static_cast<char>(accept_password ? 0x00 : 0x01)});
            if (!accept_password) return;
          }
          auto request = read_exactly(s, 5, &bytes);
          if (request.size() < 5) return;
          const std::size_t rest = request[3] == 0x03   ? static_cast<uint8_t>(request[4]) + 2
                                   : request[3] == 0x01 ? 5
                                                        : 17;
          const std::string tail = read_exactly(s, rest, &bytes);
          if (tail.size() < 2) return;
          const auto port = static_cast<uint16_t>(static_cast<uint8_t>(tail[tail.size() - 2]) << 8 |
                                                  static_cast<uint8_t>(tail.back()));
          std::string reply{0x05, static_cast<char>(reply_code), 0x00, 0x01, 127, 0, 0, 1,
                            0x1F, static_cast<char>(0x90)};
          write_all(s, reply);
          if (reply_code == 0 && then) then(s, port, server.stopping());
        }) {}
};

}  // namespace corvane::testing
