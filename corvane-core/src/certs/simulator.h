#pragma once
// Installing the root CA into the booted iOS simulators through `xcrun simctl`. Each run of the
// tool is limited to 30 seconds and killed past it. Every call blocks: callers use the blocking
// pool, holding the certificate-operation lock. Failures are sentences for the user.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_form.h"
#include "platform/command_runner.h"

namespace corvane::certs::simulator {

inline constexpr std::chrono::seconds kSimctlTimeLimit{30};

struct BootedDevice {
  std::string udid;
  std::string name;
  bool operator==(const BootedDevice&) const = default;
};

struct SimulatorInstall {
  std::string udid;
  std::string name;
  std::string certificate_path;

  static constexpr std::string_view kName = "SimulatorInstall";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"udid"}, self.udid);
    visit(models::json_form::Field{"name"}, self.name);
    visit(models::json_form::Field{"certificatePath"}, self.certificate_path);
  }
  bool operator==(const SimulatorInstall&) const = default;
};

struct SimulatorInstallFailure {
  std::string udid;
  std::string name;
  std::string error;

  static constexpr std::string_view kName = "SimulatorInstallFailure";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"udid"}, self.udid);
    visit(models::json_form::Field{"name"}, self.name);
    visit(models::json_form::Field{"error"}, self.error);
  }
  bool operator==(const SimulatorInstallFailure&) const = default;
};

struct SimulatorBatchInstall {
  std::vector<SimulatorInstall> installed;
  std::vector<SimulatorInstallFailure> failed;

  static constexpr std::string_view kName = "SimulatorBatchInstall";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"installed"}, self.installed);
    visit(models::json_form::Field{"failed"}, self.failed);
  }
};

using Text = std::string;

// `xcrun simctl` with these arguments; the finished run whatever its status, or a failure to run.
std::expected<platform::CommandOutput, Text> simctl(platform::CommandRunner& runner,
                                                    std::vector<std::string> args);
std::expected<std::vector<BootedDevice>, Text> list_booted_devices(platform::CommandRunner& runner);
std::expected<std::vector<BootedDevice>, Text> parse_booted_devices(std::string_view json_text);
std::expected<std::string, Text> validate_udid(std::string_view udid);
std::expected<BootedDevice, Text> select_device(const std::vector<BootedDevice>& devices,
                                                const std::optional<std::string>& udid);
std::expected<void, Text> ensure_certificate_exists(const std::filesystem::path& cert_path);
std::expected<void, Text> add_root_cert(platform::CommandRunner& runner, std::string_view udid,
                                        const std::filesystem::path& cert_path);
SimulatorInstall installed(const BootedDevice& device, const std::filesystem::path& cert_path);
std::expected<SimulatorBatchInstall, Text> collect_installs(const std::filesystem::path& cert_path,
                                                            const std::vector<BootedDevice>& devices,
                                                            std::vector<std::expected<void, Text>> results);
// Every booted simulator, concurrently; fails only when none is booted or the listing fails.
std::expected<SimulatorBatchInstall, Text> install_ca_to_all_simulators(
    platform::CommandRunner& runner, const std::filesystem::path& cert_path);
std::expected<SimulatorInstall, Text> install_ca_to_simulator(platform::CommandRunner& runner,
                                                              const std::filesystem::path& cert_path,
                                                              std::optional<std::string> udid);

}  // namespace corvane::certs::simulator
