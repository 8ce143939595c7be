#pragma once
// Network health: the settings it runs with and the token its probes carry. The probe task and the
// snapshot it publishes are built on top of this.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::health {

inline constexpr std::string_view kHealthSettingsFile = "health_settings.json";

class HealthMonitor {
 public:
  // Default settings and a fresh probe token (UUID v4), so this process's probes can be told from
  // another copy's.
  HealthMonitor();

  const std::string& probe_token() const { return probe_token_; }
  // The settings read from "health_settings.json", or none while the defaults are in force.
  std::optional<nlohmann::json> settings() const;
  // Reads "health_settings.json"; a record that is there becomes the settings, otherwise the
  // defaults stay.
  void load(const std::filesystem::path& data_dir);
  // Back to the defaults; the generation moves on so a running probe drops its results.
  void reset();
  uint64_t generation() const;

  // Whether the proxy is meant to run and the system proxy to point at it; the proxy's start and
  // stop say so, and the health checks judge what they see against it.
  void proxy_intent(bool proxy_expected, bool system_proxy_expected);
  bool proxy_expected() const;
  bool system_proxy_expected() const;
  // The proxy's run state changed on its own (its accept loop ended): results gathered before are
  // stale. The intent stays.
  void nudge();

 private:
  const std::string probe_token_;
  mutable std::mutex mu_;
  std::optional<nlohmann::json> settings_;
  uint64_t generation_ = 0;
  bool proxy_expected_ = false;
  bool system_proxy_expected_ = false;
};

}  // namespace corvane::health
