#pragma once
// Shared pieces of the network tests: the runtime and the scripted TCP peers of tests/support, and a
// small DNS responder for c-ares.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.h"
#include "support/scripted_server.h"

namespace corvane::network::testing {

using namespace corvane::testing;

namespace asio = boost::asio;
using asio::ip::tcp;

// The tests run their coroutines on four runtime threads (a Runtime of tests/support), as the
// proxy runs.
inline constexpr int kRuntimeThreads = 4;

// An integer socket option of a connected socket.
inline int socket_option(tcp::socket& socket, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(socket.native_handle(), level, name, &value, &len);
  return value;
}

// A DNS responder on 127.0.0.1 (UDP) answering A and AAAA questions from a table; names not in
// the table get NXDOMAIN; with `silent` it answers nothing.
class FakeDns {
 public:
  struct Records {
    std::vector<std::string> a;
    std::vector<std::string> aaaa;
  };

  FakeDns() : socket_(context_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDns() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::udp::socket poke(context_, asio::ip::udp::v4());
    poke.send_to(asio::buffer("x", 1), socket_.local_endpoint(), 0, ec);
    thread_.join();
  }
  void set(const std::string& name, Records records) {
    std::lock_guard lock(mutex_);
    table_[name] = std::move(records);
  }
  void set_silent(bool silent) { silent_ = silent; }
  int queries() const { return queries_; }
  std::string servers() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

 private:
  void serve();

  asio::io_context context_;
  asio::ip::udp::socket socket_;
  std::mutex mutex_;
  std::map<std::string, Records> table_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

inline void FakeDns::serve() {
  std::array<unsigned char, 1500> packet{};
  while (true) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = socket_.receive_from(asio::buffer(packet), from, 0, ec);
    if (ec || stopping_) return;
    if (n < 12) continue;
    ++queries_;
    if (silent_) continue;
    // Question: labels, then type and class.
    std::size_t pos = 12;
    std::string name;
    while (pos < n && packet[pos] != 0) {
      const std::size_t len = packet[pos++];
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&packet[pos]), std::min(len, n - pos));
      pos += len;
    }
    pos += 1;
    if (pos + 4 > n) continue;
    const uint16_t qtype = static_cast<uint16_t>(packet[pos] << 8 | packet[pos + 1]);
    const std::size_t question_end = pos + 4;
    std::vector<std::vector<unsigned char>> answers;
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = table_.find(name); it != table_.end()) {
        known = true;
        for (const auto& text : qtype == 1    ? it->second.a
                                : qtype == 28 ? it->second.aaaa
                                              : std::vector<std::string>{}) {
          auto addr = asio::ip::make_address(text);
          std::vector<unsigned char> rdata;
          if (addr.is_v4()) {
            auto b = addr.to_v4().to_bytes();
            rdata.assign(b.begin(), b.end());
          } else {
            auto b = addr.to_v6().to_bytes();
            rdata.assign(b.begin(), b.end());
          }
          std::vector<unsigned char> rr{0xC0,
                                        0x0C,
                                        static_cast<unsigned char>(qtype >> 8),
                                        static_cast<unsigned char>(qtype),
                                        0x00,
                                        0x01,
                                        0,
                                        0,
                                        0,
                                        60,
                                        0,
                                        static_cast<unsigned char>(rdata.size())};
          rr.insert(rr.end(), rdata.begin(), rdata.end());
          answers.push_back(std::move(rr));
        }
      }
    }
    std::vector<unsigned char> reply(packet.begin(), packet.begin() + question_end);
    reply[2] = 0x81;                 // response, recursion desired
    reply[3] = known ? 0x80 : 0x83;  // recursion available; NXDOMAIN for unknown names
    reply[4] = 0, reply[5] = 1;      // one question
    reply[6] = 0, reply[7] = static_cast<unsigned char>(answers.size());
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    for (auto& rr : answers) reply.insert(reply.end(), rr.begin(), rr.end());
    socket_.send_to(asio::buffer(reply), from, 0, ec);
  }
}

}  // namespace corvane::network::testing
