#include "base/logging.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace corvane::base {

namespace {
// spdlog builds its registry, with the default logger in it, on first use, behind a static guard
// inside its own library, which ThreadSanitizer cannot see. Built here, before any thread of ours
// exists, it is published to every thread by that thread's creation.
[[maybe_unused]] const bool kRegistryBuilt = (spdlog::details::registry::instance(), true);
}  // namespace

void init_logging() {
  auto logger = spdlog::get("corvane");
  if (!logger) {
    const char* no_color = std::getenv("NO_COLOR");
    // Any non-empty NO_COLOR turns colour off (no-color.org).
    const bool plain = no_color != nullptr && no_color[0] != '\0';
    logger = plain ? spdlog::stderr_logger_mt("corvane") : spdlog::stderr_color_mt("corvane");
  }
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::debug);
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL overrides the default
}

std::shared_ptr<spdlog::logger> named_logger(std::string_view name) {
  static std::mutex made_mu;  // two first uses of one name must not both register it
  std::lock_guard lock(made_mu);
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  // Held while its sinks are copied: the default logger may be swapped at any moment.
  const std::shared_ptr<spdlog::logger> fallback = spdlog::default_logger();
  const auto& sinks = fallback->sinks();
  // One distributing sink, whose list has a lock of its own: a sink added while other threads log
  // (a test listening to one module) is then no race on the logger's own sink vector.
  auto fan_out = std::make_shared<spdlog::sinks::dist_sink_mt>(
      std::vector<spdlog::sink_ptr>(sinks.begin(), sinks.end()));
  auto made = std::make_shared<spdlog::logger>(key, std::move(fan_out));
  spdlog::initialize_logger(made);
  return made;
}

}  // namespace corvane::base
