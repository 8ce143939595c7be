// Process logging: the default logger, its level and colour, and the named loggers.

#include "base/logging.h"

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/limits.h"

namespace corvane::base {

namespace {
// spdlog builds its registry, with the default logger in it, on first use, behind a static guard
// inside its own library, which ThreadSanitizer cannot see. Built here, before any thread of ours
// exists, it is published to every thread by that thread's creation.
[[maybe_unused]] const bool kRegistryBuilt = (spdlog::details::registry::instance(), true);

// How much queued text makes a batch go at once.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Every formatter a batched sink installs gets a number no other sink's formatter ever had, so a
// thread's copy can tell whether it still matches the sink it formats for.
std::atomic<std::uint64_t> next_formatter_generation{1};

struct FormatterCopy {
  std::uint64_t generation = 0;
  std::unique_ptr<spdlog::formatter> formatter;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a log that cannot be written
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

// --- FanOutSink ---

FanOutSink::FanOutSink(std::vector<spdlog::sink_ptr> home) : sinks_(Lists{std::move(home), {}}) {}

void FanOutSink::log(const spdlog::details::log_msg& msg) {
  const std::shared_ptr<const Lists> sinks = sinks_.load();
  for (const auto& sink : sinks->home)
    if (sink->should_log(msg.level)) sink->log(msg);
  for (const auto& sink : sinks->listeners)
    if (sink->should_log(msg.level)) sink->log(msg);
}

void FanOutSink::flush() {
  const std::shared_ptr<const Lists> sinks = sinks_.load();
  for (const auto& sink : sinks->home) sink->flush();
  for (const auto& sink : sinks->listeners) sink->flush();
}

void FanOutSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void FanOutSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  const std::shared_ptr<const Lists> sinks = sinks_.load();
  for (const auto& sink : sinks->home) sink->set_formatter(formatter->clone());
  for (const auto& sink : sinks->listeners) sink->set_formatter(formatter->clone());
}

void FanOutSink::add_sink(spdlog::sink_ptr sink) {
  sinks_.update([&](const Lists& current) {
    Lists next = current;
    next.listeners.push_back(std::move(sink));
    return next;
  });
}

void FanOutSink::remove_sink(const spdlog::sink_ptr& sink) {
  sinks_.update([&](const Lists& current) {
    Lists next = current;
    std::erase(next.listeners, sink);
    return next;
  });
}

std::vector<spdlog::sink_ptr> FanOutSink::replace_home(std::vector<spdlog::sink_ptr> home) {
  std::vector<spdlog::sink_ptr> previous;
  sinks_.update([&](const Lists& current) {
    previous = current.home;
    return Lists{std::move(home), current.listeners};
  });
  return previous;
}

// --- BatchedFdSink ---

BatchedFdSink::BatchedFdSink(int fd, std::chrono::milliseconds delay)
    : fd_(fd),
      delay_(delay),
      formatter_(std::make_unique<spdlog::pattern_formatter>()),
      formatter_generation_(next_formatter_generation.fetch_add(1, std::memory_order_relaxed)) {
  writer_ = std::thread([this] { run(); });
}

BatchedFdSink::~BatchedFdSink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  flush();
}

void BatchedFdSink::log(const spdlog::details::log_msg& msg) {
  bool now = msg.level >= spdlog::level::info;
  spdlog::memory_buf_t line;
  format(msg, line);
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const bool was_empty = pending_.empty();
    pending_.append(line.data(), line.size());
    now = now || pending_.size() >= kBatchBytes;
    wake = !now && was_empty;
  }
  // Woken once the lock is free, so the writer does not wake only to wait for it.
  if (wake) wake_.notify_one();
  if (now) flush();
}

// Formatting is most of a line's cost, and a formatter is not safe from two threads at once:
// each thread formats with a copy of its own, outside the lock every logging thread takes.
void BatchedFdSink::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& line) {
  thread_local FormatterCopy copy;
  if (copy.generation != formatter_generation_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    copy.formatter = formatter_->clone();
    copy.generation = formatter_generation_.load(std::memory_order_relaxed);
  }
  copy.formatter->format(msg, line);
}

void BatchedFdSink::flush() {
  std::lock_guard writing(write_mu_);
  {
    std::lock_guard lock(mu_);
    batch_.swap(pending_);
  }
  write_all(fd_, batch_);
  // The two buffers trade places and keep their room, so lines are appended under the lock that
  // every logging thread takes without growing a fresh buffer each batch.
  batch_.clear();
  if (batch_.capacity() > kLogBatchKeptBytes) batch_ = std::string();
}

void BatchedFdSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BatchedFdSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
  formatter_generation_.store(next_formatter_generation.fetch_add(1, std::memory_order_relaxed),
                              std::memory_order_release);
}

void BatchedFdSink::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) break;
    // The first line of a batch waits a moment for the lines that follow it.
    wake_.wait_for(lock, delay_, [&] { return stopping_; });
    lock.unlock();
    flush();
    lock.lock();
  }
}

// --- the loggers ---

void init_logging() {
  auto logger = spdlog::get("corvane");
  if (!logger) {
    const char* no_color = std::getenv("NO_COLOR");
    // Any non-empty NO_COLOR turns colour off (no-color.org).
    const bool plain = no_color != nullptr && no_color[0] != '\0';
    if (!plain && ::isatty(STDERR_FILENO) == 1) {
      logger = spdlog::stderr_color_mt("corvane");
    } else {
      // A log going to a file or a pipe (the usual place of a busy proxy's debug lines) is
      // written in batches.
      logger = std::make_shared<spdlog::logger>("corvane", std::make_shared<BatchedFdSink>(STDERR_FILENO));
      spdlog::initialize_logger(logger);
    }
  }
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::debug);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL overrides the default
}

namespace {
struct ModuleLogger {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<FanOutSink> fan_out;
};
// Guards the two lists below: two first uses of one name must not both register it, and a logger
// made while a redirect begins or ends must not miss it.
std::mutex module_loggers_mu;
std::vector<ModuleLogger> module_loggers;
std::vector<ModuleLogRedirect*> redirects;  // outermost first
}  // namespace

std::shared_ptr<spdlog::logger> named_logger(std::string_view name) {
  std::lock_guard lock(module_loggers_mu);
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  std::vector<spdlog::sink_ptr> sinks;
  if (redirects.empty()) {
    // Held while its sinks are copied: the default logger may be swapped at any moment.
    const std::shared_ptr<spdlog::logger> fallback = spdlog::default_logger();
    sinks.assign(fallback->sinks().begin(), fallback->sinks().end());
  } else {
    sinks = redirects.front()->base_sinks_;  // what it gets when the last redirect ends
  }
  auto fan_out = std::make_shared<FanOutSink>(std::move(sinks));
  auto made = std::make_shared<spdlog::logger>(key, fan_out);
  spdlog::initialize_logger(made);
  for (ModuleLogRedirect* redirect : redirects) redirect->take(made, fan_out);
  module_loggers.push_back({made, std::move(fan_out)});
  return made;
}

// --- ModuleLogRedirect ---

ModuleLogRedirect::ModuleLogRedirect(spdlog::sink_ptr sink, spdlog::level::level_enum level)
    : sink_(std::move(sink)), level_(level) {
  std::lock_guard lock(module_loggers_mu);
  const std::shared_ptr<spdlog::logger> fallback = spdlog::default_logger();
  base_sinks_.assign(fallback->sinks().begin(), fallback->sinks().end());
  for (const auto& module : module_loggers) take(module.logger, module.fan_out);
  redirects.push_back(this);
}

ModuleLogRedirect::~ModuleLogRedirect() {
  std::lock_guard lock(module_loggers_mu);
  for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
    saved->fan_out->replace_home(std::move(saved->sinks));
    saved->logger->set_level(saved->level);
  }
  std::erase(redirects, this);
}

void ModuleLogRedirect::take(const std::shared_ptr<spdlog::logger>& logger,
                             const std::shared_ptr<FanOutSink>& fan_out) {
  saved_.push_back({logger, fan_out, fan_out->replace_home({sink_}), logger->level()});
  logger->set_level(level_);
}

}  // namespace corvane::base
