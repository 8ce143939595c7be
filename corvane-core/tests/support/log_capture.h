#pragma once
// Captures log lines while it lives, for tests that check them: either everything the default
// logger and the module loggers write, or what one module's own logger writes.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "log_targets.h"

namespace corvane::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << spdlog::level::to_string_view(line.level).data() << ": " << line.text;
}

class LogCapture {
 public:
  // The name the lines of the default logger carry while a capture replaces it.
  static constexpr std::string_view kDefaultLogger = "capture";

  // Replaces the default logger, at trace level, and redirects every module logger here too, so
  // a line is seen whichever logger writes it; keeps every line from any thread.
  LogCapture()
      : sink_(std::make_shared<Sink>()),
        redirect_(std::make_unique<base::ModuleLogRedirect>(sink_, spdlog::level::trace)),
        previous_(spdlog::default_logger()) {
    logger_ = std::make_shared<spdlog::logger>(std::string(kDefaultLogger), sink_);
    logger_->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger_);
  }
  // Listens to `logger`, a module's own, which logs from `level` up meanwhile.
  LogCapture(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level)
      : sink_(std::make_shared<Sink>()), attached_(std::move(logger)), previous_level_(attached_->level()) {
    // A module logger fans out through one distributing sink, which takes sinks while others log.
    if (!attached_->sinks().empty())
      fan_out_ = std::dynamic_pointer_cast<base::FanOutSink>(attached_->sinks().front());
    if (fan_out_)
      fan_out_->add_sink(sink_);
    else
      attached_->sinks().push_back(sink_);
    attached_->set_level(level);
  }
  ~LogCapture() {
    {
      std::lock_guard lock(sink_->lines_mu);
      for (const auto& [line, logger] : sink_->misplaced)
        ADD_FAILURE() << "\"" << line.text << "\" was logged by \"" << logger << "\", not by "
                      << *module_of_line(line.text);
    }
    if (attached_) {
      if (fan_out_)
        fan_out_->remove_sink(sink_);
      else
        std::erase(attached_->sinks(), sink_);
      attached_->set_level(previous_level_);
    } else {
      spdlog::set_default_logger(previous_);
      // spdlog's free functions log through a bare pointer to the default logger, so a thread of
      // the code under test may still be inside this one: it is kept for the rest of the process,
      // emptied, rather than freed under that thread.
      sink_->forget();
      static std::mutex retired_mu;
      static std::vector<std::shared_ptr<spdlog::logger>> retired;
      std::lock_guard lock(retired_mu);
      retired.push_back(std::move(logger_));
      redirect_.reset();
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  // The texts logged at `level`, in order.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.level == level) out.push_back(line.text);
    return out;
  }
  // The texts `logger` wrote at `level`, in order: one module's lines, or with kDefaultLogger those
  // of no module, where a module's background work may log meanwhile.
  std::vector<std::string> at(spdlog::level::level_enum level, std::string_view logger) const {
    std::lock_guard lock(sink_->lines_mu);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sink_->lines.size(); ++i)
      if (sink_->lines[i].level == level && sink_->loggers[i] == logger) out.push_back(sink_->lines[i].text);
    return out;
  }
  // Whether a line at `level` is exactly `text`.
  bool contains(spdlog::level::level_enum level, const std::string& text) const {
    auto texts = at(level);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  // Lines at `level` whose text contains `part`.
  std::vector<std::string> find(spdlog::level::level_enum level, std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& text : at(level))
      if (text.find(part) != std::string::npos) out.push_back(text);
    return out;
  }
  // Waits for `count` such lines; the bound only keeps a broken test from hanging.
  bool wait_for(spdlog::level::level_enum level, std::string_view part, std::size_t count = 1) const {
    std::unique_lock lock(sink_->lines_mu);
    return sink_->logged.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t seen = 0;
      for (const auto& line : sink_->lines)
        if (line.level == level && line.text.find(part) != std::string::npos) ++seen;
      return seen >= count;
    });
  }
  // The name of the logger that wrote the first line at `level` containing `part` (kDefaultLogger
  // for the default logger), or nothing when no such line was seen.
  std::optional<std::string> logger_of(spdlog::level::level_enum level, std::string_view part) const {
    std::lock_guard lock(sink_->lines_mu);
    for (std::size_t i = 0; i < sink_->lines.size(); ++i)
      if (sink_->lines[i].level == level && sink_->lines[i].text.find(part) != std::string::npos)
        return sink_->loggers[i];
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(sink_->lines_mu);
    sink_->lines.clear();
    sink_->loggers.clear();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard lock(lines_mu);
        lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        loggers.emplace_back(msg.logger_name.data(), msg.logger_name.size());
        const auto owner = module_of_line(lines.back().text);
        if (owner && *owner != loggers.back()) misplaced.emplace_back(lines.back(), loggers.back());
      }
      logged.notify_all();
    }
    void flush_() override {}
    void forget() {
      std::lock_guard lock(lines_mu);
      lines.clear();
      lines.shrink_to_fit();
      loggers.clear();
      loggers.shrink_to_fit();
    }
    mutable std::mutex lines_mu;
    mutable std::condition_variable logged;
    std::vector<LogLine> lines;
    std::vector<std::string> loggers;  // the name of each line's logger
    // Lines of a module's that came through another logger than the module's own; kept past clear().
    std::vector<std::pair<LogLine, std::string>> misplaced;
  };

  std::shared_ptr<Sink> sink_;
  std::unique_ptr<base::ModuleLogRedirect> redirect_;  // with the default logger replaced
  std::shared_ptr<spdlog::logger> logger_;             // the capturing default logger, when it replaced one
  std::shared_ptr<spdlog::logger> attached_;           // null: the default logger was replaced
  std::shared_ptr<base::FanOutSink> fan_out_;          // the module logger's, when it has one
  spdlog::level::level_enum previous_level_ = spdlog::level::info;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace corvane::testing
