#pragma once
// Process logging: debug for the program's own loggers unless SPDLOG_LEVEL says otherwise,
// colour unless NO_COLOR is set.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/snapshot.h"

namespace corvane::base {

// Installs the default logger on standard error. Safe to call more than once.
void init_logging();

// The logger registered under `name`, made on first use with the default logger's sinks and the
// levels the process set (SPDLOG_LEVEL may name it). Safe from any thread, also while another
// thread replaces the default logger.
std::shared_ptr<spdlog::logger> named_logger(std::string_view name);

// The one sink of a module logger: it hands each line to its home sinks (the default logger's when
// it was made) and to the sinks listening to it (a test reading one module), lists that can change
// while other threads log, without a lock on the way of a line.
class FanOutSink final : public spdlog::sinks::sink {
 public:
  explicit FanOutSink(std::vector<spdlog::sink_ptr> home);

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  void add_sink(spdlog::sink_ptr sink);
  void remove_sink(const spdlog::sink_ptr& sink);
  // Puts `home` in place of the home sinks and returns those it replaced; listeners stay.
  std::vector<spdlog::sink_ptr> replace_home(std::vector<spdlog::sink_ptr> home);

 private:
  struct Lists {
    std::vector<spdlog::sink_ptr> home;
    std::vector<spdlog::sink_ptr> listeners;
  };
  Snapshot<Lists> sinks_;  // a line holds the lists it loaded, so a sink removed meanwhile lives on
};

// While it lives, every module logger (those of named_logger, also the ones made meanwhile) writes
// to `sink` in place of its home sinks, from `level` up; its end gives each logger back its home
// sinks and level. Sinks listening to one logger keep their lines. A test reads
// with it what the code logs, whichever module writes it. Redirects end in the reverse order of
// their start.
class ModuleLogRedirect {
 public:
  ModuleLogRedirect(spdlog::sink_ptr sink, spdlog::level::level_enum level);
  ~ModuleLogRedirect();
  ModuleLogRedirect(const ModuleLogRedirect&) = delete;
  ModuleLogRedirect& operator=(const ModuleLogRedirect&) = delete;

 private:
  struct Saved {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<FanOutSink> fan_out;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level;
  };
  void take(const std::shared_ptr<spdlog::logger>& logger, const std::shared_ptr<FanOutSink>& fan_out);
  friend std::shared_ptr<spdlog::logger> named_logger(std::string_view name);

  spdlog::sink_ptr sink_;
  spdlog::level::level_enum level_;
  std::vector<spdlog::sink_ptr> base_sinks_;  // the default logger's when it began
  std::vector<Saved> saved_;
};

// Lines to a file descriptor, written by a thread of its own in batches: a line at debug level
// costs its formatting (on the logging thread, with a formatter copy of its own) and a copy
// instead of a locked write of its own. Lines at info level and above are written before `log`
// returns, with everything queued before them, so what matters most is never held back; queued
// lines wait at most a few milliseconds.
class BatchedFdSink final : public spdlog::sinks::sink {
 public:
  // `delay`: how long a first queued line waits for others to join it.
  explicit BatchedFdSink(int fd, std::chrono::milliseconds delay = std::chrono::milliseconds(5));
  ~BatchedFdSink() override;  // writes what is still queued
  BatchedFdSink(const BatchedFdSink&) = delete;
  BatchedFdSink& operator=(const BatchedFdSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  void run();
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& line);

  const int fd_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;  // guards everything below but the thread
  std::condition_variable wake_;
  std::string pending_;
  std::unique_ptr<spdlog::formatter> formatter_;
  // Changes with `formatter_` (under `mu_`); read without the lock to see whether a thread's copy
  // is current.
  std::atomic<std::uint64_t> formatter_generation_;
  bool stopping_ = false;
  std::mutex write_mu_;  // batches reach the descriptor in the order they were taken
  std::string batch_;    // the batch being written, under `write_mu_`
  std::thread writer_;
};

}  // namespace corvane::base
