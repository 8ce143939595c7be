#include "proxy/upstream/log.h"

#include <spdlog/spdlog.h>

namespace corvane::proxy::upstream {
namespace {

std::shared_ptr<spdlog::logger> named(std::string_view target) {
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  const auto& sinks = spdlog::default_logger()->sinks();
  auto made = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  spdlog::initialize_logger(made);
  return made;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> instance = named(kLogTarget);
  return instance;
}

std::shared_ptr<spdlog::logger> pool_logger() {
  static std::shared_ptr<spdlog::logger> instance = named(kPoolLogTarget);
  return instance;
}

}  // namespace corvane::proxy::upstream
