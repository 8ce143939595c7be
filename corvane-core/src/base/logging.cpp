// Process logging: the default logger, its level and colour, and the named loggers.

#include "base/logging.h"

#include <spdlog/cfg/env.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// The fixed part of a queued line; the logger's name and the text follow it. A drop mark has a
// name of its own and no text: its `dropped` counts the lines dropped at that place in the queue.
struct RecordHeader {
  spdlog::log_clock::time_point time;
  spdlog::source_loc source;
  std::size_t thread_id = 0;
  std::uint32_t name_size = 0;
  std::uint32_t text_size = 0;
  std::uint64_t dropped = 0;
  spdlog::level::level_enum level = spdlog::level::info;
};
constexpr std::string_view kDropMarkLogger = "log";

RecordHeader header_at(const std::string& records, std::size_t at) {
  RecordHeader header;
  std::memcpy(&header, records.data() + at, sizeof header);
  return header;
}

// The escape codes a terminal shows each level in, as spdlog's colour sinks use them.
std::string_view colour_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\033[37m";
    case spdlog::level::debug:
      return "\033[36m";
    case spdlog::level::info:
      return "\033[32m";
    case spdlog::level::warn:
      return "\033[33m\033[1m";
    case spdlog::level::err:
      return "\033[31m\033[1m";
    case spdlog::level::critical:
      return "\033[1m\033[41m";
    default:
      return "";
  }
}
constexpr std::string_view kColourReset = "\033[m";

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

// --- AsyncLogSink ---

AsyncLogSink::AsyncLogSink(int fd, Options options)
    : fd_(fd), options_(options), formatter_(std::make_unique<spdlog::pattern_formatter>()) {
  writer_ = std::thread([this] { run(); });
}

AsyncLogSink::~AsyncLogSink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void AsyncLogSink::log(const spdlog::details::log_msg& msg) {
  RecordHeader header;
  header.time = msg.time;
  header.source = msg.source;
  header.thread_id = msg.thread_id;
  header.name_size = static_cast<std::uint32_t>(msg.logger_name.size());
  header.text_size = static_cast<std::uint32_t>(msg.payload.size());
  header.level = msg.level;
  const std::size_t size = sizeof header + header.name_size + header.text_size;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    const bool was_empty = pending_.empty();
    if (pending_.size() + size > options_.queue_bytes) {
      // Past the bound only a drop mark is added, one for each run of dropped lines.
      ++dropped_;
      if (marker_at_ != std::string::npos) {
        RecordHeader mark = header_at(pending_, marker_at_);
        ++mark.dropped;
        std::memcpy(pending_.data() + marker_at_, &mark, sizeof mark);
      } else {
        RecordHeader mark;
        mark.time = msg.time;
        mark.thread_id = msg.thread_id;
        mark.name_size = static_cast<std::uint32_t>(kDropMarkLogger.size());
        mark.dropped = 1;
        mark.level = spdlog::level::warn;
        marker_at_ = pending_.size();
        pending_.append(reinterpret_cast<const char*>(&mark), sizeof mark);
        pending_.append(kDropMarkLogger);
      }
    } else {
      marker_at_ = std::string::npos;
      pending_.append(reinterpret_cast<const char*>(&header), sizeof header);
      pending_.append(msg.logger_name.data(), msg.logger_name.size());
      pending_.append(msg.payload.data(), msg.payload.size());
    }
    const bool now = !urgent_ && (msg.level >= spdlog::level::info || pending_.size() >= kBatchBytes);
    urgent_ = urgent_ || now;
    wake = was_empty || now;
  }
  // Woken once the lock is free, so the writer does not wake only to wait for it.
  if (wake) wake_.notify_one();
}

void AsyncLogSink::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = ++flushes_asked_;
  wake_.notify_one();
  written_.wait(lock, [&] { return flushes_done_ >= ticket; });
}

void AsyncLogSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void AsyncLogSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  // The lines queued so far go out first, in the pattern they were logged under.
  flush();
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
  ++formatter_generation_;
}

std::uint64_t AsyncLogSink::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void AsyncLogSink::run() {
  std::string records;
  std::unique_ptr<spdlog::formatter> formatter;
  std::uint64_t generation = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty() || flushes_asked_ > flushes_done_; });
    const auto go_now = [&] { return stopping_ || urgent_ || flushes_asked_ > flushes_done_; };
    // The first line of a batch waits a moment for the lines that follow it.
    if (!go_now()) wake_.wait_for(lock, options_.delay, go_now);
    records.swap(pending_);
    marker_at_ = std::string::npos;
    urgent_ = false;
    // A flush asked before the swap finds its lines in this batch.
    const std::uint64_t covered = flushes_asked_;
    const bool last = stopping_;
    // The writer formats with a copy of its own, taken under the lock when the pattern changed.
    if (!formatter || generation != formatter_generation_) {
      formatter = formatter_->clone();
      generation = formatter_generation_;
    }
    lock.unlock();
    write_batch(records, *formatter);
    lock.lock();
    flushes_done_ = covered;
    written_.notify_all();
    if (last && pending_.empty()) return;
  }
}

void AsyncLogSink::write_batch(std::string& records, spdlog::formatter& formatter) {
  spdlog::memory_buf_t out;
  spdlog::memory_buf_t line;
  for (std::size_t at = 0; at + sizeof(RecordHeader) <= records.size();) {
    const RecordHeader header = header_at(records, at);
    const char* name = records.data() + at + sizeof header;
    const char* text = name + header.name_size;
    at += sizeof header + header.name_size + header.text_size;
    std::string mark_text;
    if (header.dropped != 0)
      mark_text = fmt::format("dropped {} line{}", header.dropped, header.dropped == 1 ? "" : "s");
    spdlog::details::log_msg msg(header.time, header.source, spdlog::string_view_t(name, header.name_size),
                                 header.level,
                                 header.dropped != 0 ? spdlog::string_view_t(mark_text)
                                                     : spdlog::string_view_t(text, header.text_size));
    msg.thread_id = header.thread_id;
    line.clear();
    formatter.format(msg, line);
    if (options_.colour && msg.color_range_end > msg.color_range_start) {
      out.append(line.data(), line.data() + msg.color_range_start);
      const std::string_view colour = colour_of(msg.level);
      out.append(colour.data(), colour.data() + colour.size());
      out.append(line.data() + msg.color_range_start, line.data() + msg.color_range_end);
      out.append(kColourReset.data(), kColourReset.data() + kColourReset.size());
      out.append(line.data() + msg.color_range_end, line.data() + line.size());
    } else {
      out.append(line.data(), line.data() + line.size());
    }
  }
  write_all(fd_, std::string_view(out.data(), out.size()));
  records.clear();
  if (records.capacity() > kLogBatchKeptBytes) records = std::string();
}

// --- the loggers ---

void init_logging() {
  auto logger = spdlog::get("corvane");
  if (!logger) {
    const char* no_color = std::getenv("NO_COLOR");
    // Any non-empty NO_COLOR turns colour off (no-color.org).
    const bool plain = no_color != nullptr && no_color[0] != '\0';
    AsyncLogSink::Options options;
    options.colour = !plain && ::isatty(STDERR_FILENO) == 1 && spdlog::details::os::is_color_terminal();
    logger =
        std::make_shared<spdlog::logger>("corvane", std::make_shared<AsyncLogSink>(STDERR_FILENO, options));
    spdlog::initialize_logger(logger);
  }
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::debug);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL overrides the default
}

void flush_logging() {
  spdlog::default_logger()->flush();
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
