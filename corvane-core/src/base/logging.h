#pragma once
// Process logging: debug for the program's own loggers unless SPDLOG_LEVEL says otherwise,
// colour unless NO_COLOR is set.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "base/snapshot.h"

namespace corvane::base {

// Installs the default logger on standard error. Safe to call more than once.
void init_logging();

// Returns once every line logged so far is written: for the end of the program, whose log writer
// would otherwise stop only as the process's statics are torn down.
void flush_logging();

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

// Lines to a file descriptor, formatted and written by a thread of its own: a logging thread only
// copies its line's parts (time, level, thread, logger name and text) into a bounded queue, so the
// pattern, the colours and the write never hold up the code that logs. Lines wait at most `delay`
// for others to join their batch; a line at info level or above wakes the writer at once. A full
// queue (the descriptor not taking lines as fast as they come) drops lines instead of waiting, and
// the gap is marked where it happened by one line of the writer's own, "dropped N lines".
class AsyncLogSink final : public spdlog::sinks::sink {
 public:
  struct Options {
    std::chrono::milliseconds delay{5};
    std::size_t queue_bytes = kLogQueueBytes;
    bool colour = false;  // the level in the colours of a terminal
  };
  explicit AsyncLogSink(int fd) : AsyncLogSink(fd, Options{}) {}
  AsyncLogSink(int fd, Options options);
  ~AsyncLogSink() override;  // writes every line still queued
  AsyncLogSink(const AsyncLogSink&) = delete;
  AsyncLogSink& operator=(const AsyncLogSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  // Returns once every line queued before it is written.
  void flush() override;
  // Lines already queued keep the pattern they were logged under.
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // The lines dropped so far.
  std::uint64_t dropped() const;

 private:
  void run();
  void write_batch(std::string& records, spdlog::formatter& formatter);

  const int fd_;
  const Options options_;
  mutable std::mutex mu_;  // guards everything below but the thread
  std::condition_variable wake_;
  std::condition_variable written_;
  std::string pending_;                        // the queued records, each its header, name and text
  std::size_t marker_at_ = std::string::npos;  // the drop mark closing `pending_`, if any
  bool urgent_ = false;                        // a line at info or above is queued
  bool stopping_ = false;
  std::uint64_t flushes_asked_ = 0;
  std::uint64_t flushes_done_ = 0;
  std::uint64_t dropped_ = 0;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::uint64_t formatter_generation_ = 0;  // changes with `formatter_`
  std::thread writer_;
};

}  // namespace corvane::base
