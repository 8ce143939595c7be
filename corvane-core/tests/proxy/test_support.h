#pragma once
// What the proxy tests share: a captured log, a running io_context, and helpers to run
// coroutines from a test body and wait for their results.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::proxy::test {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Replaces the default logger for its lifetime and keeps every line, from any thread.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>(*this)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines at `level` whose text contains `part`.
  std::vector<std::string> find(spdlog::level::level_enum level, std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.level == level && line.text.find(part) != std::string::npos) out.push_back(line.text);
    return out;
  }
  // Waits for the line itself; the bound only keeps a broken test from hanging.
  bool wait_for(spdlog::level::level_enum level, std::string_view part, std::size_t count = 1) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t seen = 0;
      for (const auto& line : lines_)
        if (line.level == level && line.text.find(part) != std::string::npos) ++seen;
      return seen >= count;
    });
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(LogCapture& owner) : owner_(owner) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard<std::mutex> lock(owner_.mu_);
        owner_.lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
      }
      owner_.cv_.notify_all();
    }
    void flush_() override {}

   private:
    LogCapture& owner_;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A multi-threaded runtime like the proxy's.
class Runtime {
 public:
  explicit Runtime(int threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // A strand of its own, as each registered task gets: a task whose coroutines share sockets (a
  // tunnel's two directions) must not run on two threads at once.
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(io_); }

  // Runs `awaitable` on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> awaitable) {
    auto future = boost::asio::co_spawn(io_, std::move(awaitable), boost::asio::use_future);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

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
