// Network health: the state the health task keeps and the operations the rest of the engine calls.

#include "health/monitor.h"

#include "base/uuid.h"
#include "models/json_form.h"
#include "storage/persistence/load.h"
#include "storage/persistence/save.h"

namespace corvane::health {

void Wake::notify() {
  std::function<void()> poke;
  {
    std::lock_guard lock(mu_);
    permit_ = true;
    poke = std::exchange(poke_, nullptr);
  }
  if (poke) poke();
}

bool Wake::take() {
  std::lock_guard lock(mu_);
  return std::exchange(permit_, false);
}

bool Wake::arm(std::function<void()> poke) {
  std::lock_guard lock(mu_);
  if (std::exchange(permit_, false)) return true;
  poke_ = std::move(poke);
  return false;
}

void Wake::disarm() {
  std::lock_guard lock(mu_);
  poke_ = nullptr;
}

bool Wake::armed() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(poke_);
}

HealthMonitor::HealthMonitor(HealthTiming timing) : probe_token_(base::new_uuid_v4()), timing_(timing) {
  runtime_.confirm_span = timing_.confirm_span;
}

void HealthMonitor::load(const std::filesystem::path& data_dir) {
  auto read = storage::persistence::load_json_sync(data_dir / kHealthSettingsFile, read_health_settings);
  if (!read) return;
  std::lock_guard lock(mu_);
  runtime_.settings = *read;
}

HealthSnapshot HealthMonitor::snapshot() const {
  std::lock_guard lock(mu_);
  return runtime_.snapshot();
}

void HealthMonitor::proxy_intent(bool running, bool system_proxy) {
  {
    std::lock_guard lock(mu_);
    runtime_.set_proxy_intent(running, system_proxy);
  }
  wake_->notify();
}

void HealthMonitor::nudge() {
  {
    std::lock_guard lock(mu_);
    ++runtime_.generation;
  }
  wake_->notify();
}

std::expected<HealthSnapshot, std::string> HealthMonitor::set_settings(const std::filesystem::path& data_dir,
                                                                       HealthSetting setting, bool value) {
  std::lock_guard serial(settings_mu_);
  HealthSettings next = snapshot().settings;
  next.at(setting) = value;
  auto written =
      storage::persistence::write_json_sync(data_dir / kHealthSettingsFile, next, kHealthSettingsLabel,
                                            [](const HealthSettings& s) -> storage::persistence::Serialized {
                                              return models::json_form::write_pretty(s);
                                            });
  if (!written) return std::unexpected(std::move(written.error()));
  HealthSnapshot changed;
  {
    std::lock_guard lock(mu_);
    runtime_.change_settings(next);
    changed = runtime_.snapshot();
  }
  wake_->notify();
  return changed;
}

void HealthMonitor::reset() {
  std::lock_guard serial(settings_mu_);
  {
    std::lock_guard lock(mu_);
    runtime_.reset(platform_system_proxy_supported_);
  }
  wake_->notify();
}

uint64_t HealthMonitor::generation() const {
  std::lock_guard lock(mu_);
  return runtime_.generation;
}

void HealthMonitor::set_system_proxy_supported(bool supported) {
  std::lock_guard lock(mu_);
  platform_system_proxy_supported_ = supported;
  runtime_.system_proxy_supported = supported;
}

}  // namespace corvane::health
