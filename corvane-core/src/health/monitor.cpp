#include "health/monitor.h"

#include "base/json_reader.h"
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
        if (tree->is_object()) return tree;
        // Read again only to place the error where the value stands, as every other file's reader does.
        base::JsonReader reader(bytes);
        auto object = reader.begin_object("a map");
        if (!object) return std::unexpected(object.error().text());
        return std::unexpected(models::json_form::invalid_type_of(*tree, "a map"));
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

void HealthMonitor::proxy_intent(bool proxy_expected, bool system_proxy_expected) {
  std::lock_guard lock(mu_);
  proxy_expected_ = proxy_expected;
  system_proxy_expected_ = system_proxy_expected;
}

bool HealthMonitor::proxy_expected() const {
  std::lock_guard lock(mu_);
  return proxy_expected_;
}

bool HealthMonitor::system_proxy_expected() const {
  std::lock_guard lock(mu_);
  return system_proxy_expected_;
}

void HealthMonitor::nudge() {
  std::lock_guard lock(mu_);
  ++generation_;
}

}  // namespace corvane::health
