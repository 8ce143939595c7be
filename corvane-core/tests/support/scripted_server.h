#pragma once
// Scripted TCP peers on 127.0.0.1 for tests: each accepted connection runs a script of blocking
// I/O on its own thread, and what the peer receives can be recorded byte for byte.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts connections on 127.0.0.1 and runs `script` for each on its own thread, with blocking I/O.
class ScriptedServer {
 public:
  using Script = std::function<void(tcp::socket&)>;
  explicit ScriptedServer(Script script)
      : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      while (true) {
        boost::system::error_code ec;
        tcp::socket socket(context_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        ++accepted_;
        sessions_.emplace_back([script, socket = std::move(socket)]() mutable { script(socket); });
      }
    });
  }
  ~ScriptedServer() {
    stopping_ = true;
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ec;
    tcp::socket poke(context_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& s : sessions_) s.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  int accepted() const { return accepted_; }
  // Set when the server goes away; scripts that could otherwise wait forever watch it.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::thread> sessions_;
  std::thread thread_;
};

// Bytes received by a scripted peer, readable from the test thread.
class Recorded {
 public:
  void append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    bytes_.append(bytes);
  }
  std::string bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

// Reads until `terminator` (recorded as it arrives) or the end of the stream.
inline std::string read_until(tcp::socket& socket, std::string_view terminator,
                              Recorded* recorded = nullptr) {
  std::string got;
  char byte = 0;
  boost::system::error_code ec;
  while (!got.ends_with(terminator)) {
    if (socket.read_some(asio::buffer(&byte, 1), ec) != 1 || ec) break;
    got += byte;
    if (recorded) recorded->append(std::string_view(&byte, 1));
  }
  return got;
}

inline std::string read_exactly(tcp::socket& socket, std::size_t n, Recorded* recorded = nullptr) {
  std::string got(n, '\0');
  boost::system::error_code ec;
  const std::size_t read = asio::read(socket, asio::buffer(got), ec);
  got.resize(read);
  if (recorded) recorded->append(got);
  return got;
}

inline void write_all(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
}

// Waits until the peer closes (or a long bound passes), so a silent peer stays silent.
inline void wait_for_close(tcp::socket& socket) {
  char byte = 0;
  boost::system::error_code ec;
  while (socket.read_some(asio::buffer(&byte, 1), ec) > 0 && !ec) {
  }
}

// A port on 127.0.0.1 that refuses connections.
inline uint16_t closed_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Writes back whatever arrives until the peer closes.
inline void echo(tcp::socket& socket) {
  char buf[256];
  boost::system::error_code ec;
  while (true) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) return;
    write_all(socket, std::string_view(buf, n));
  }
}

// Carries bytes both ways between `peer` and a new connection to `to`, passing each side's end on
// as a half-close, until both sides have ended or `stop` is set (a pooled upstream connection may
// stay open for as long as the proxy keeps it).
inline void relay(tcp::socket& peer, const tcp::endpoint& to, const std::atomic<bool>& stop) {
  tcp::socket far(peer.get_executor());
  boost::system::error_code ec;
  far.connect(to, ec);
  if (ec) return;
  const int fds[2] = {peer.native_handle(), far.native_handle()};
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  char buf[16384];
  while ((polled[0].fd >= 0 || polled[1].fd >= 0) && !stop) {
    if (::poll(polled, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      const int other = fds[1 - i];
      if (n <= 0) {
        polled[i].fd = -1;  // poll skips it from now on
        ::shutdown(other, SHUT_WR);
        continue;
      }
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = ::send(other, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += w;
      }
    }
  }
}

}  // namespace corvane::testing
