#pragma once
// What the proxy tests share: the captured log and the runtime of tests/support, and blocking
// clients that drive the proxy as a user's would.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <string>
#include <utility>

#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::proxy::test {

using corvane::testing::LogCapture;
using corvane::testing::Runtime;

// A blocking client socket of its own io_context, for driving the proxy as a user's client would.
inline boost::asio::ip::tcp::socket connect_blocking(boost::asio::io_context& io,
                                                     const boost::asio::ip::tcp::endpoint& to) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(to);
  return socket;
}

// Reads until the peer closes or fails; returns what arrived and whether it ended in a clean EOF.
inline std::pair<std::string, bool> read_to_end(boost::asio::ip::tcp::socket& socket) {
  std::string out;
  char buffer[65536];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    out.append(buffer, n);
    if (ec == boost::asio::error::eof) return {out, true};
    if (ec) return {out, false};
  }
}

// Runs a shell command (curl, as a user would) and returns what it wrote on standard output.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace corvane::proxy::test
