#include "health/monitor.h"

#include "base/uuid.h"
#include "models/json_form.h"
#include "storage/persistence/json_text.h"
#include "storage/persistence/load.h"

namespace corvane::health {

HealthMonitor::HealthMonitor() : probe_token_(base::new_uuid_v4()) {}

std::optional<nlohmann::json> HealthMonitor::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void HealthMonitor::load(const std::filesystem::path& data_dir) {
  auto read = storage::persistence::load_json_sync(
      data_dir / kHealthSettingsFile,
      [](std::string_view bytes) -> std::expected<nlohmann::json, std::string> {
        auto tree = storage::persistence::parse_json_text_unique_keys(bytes);
        if (!tree) return tree;
        if (!tree->is_object()) return std::unexpected(models::json_form::invalid_type_of(*tree, "a map"));
        return tree;
      });
  if (!read) return;
  std::lock_guard lock(mu_);
  settings_ = std::move(*read);
}

void HealthMonitor::reset() {
  std::lock_guard lock(mu_);
  settings_.reset();
  ++generation_;
}

uint64_t HealthMonitor::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

}  // namespace corvane::health
