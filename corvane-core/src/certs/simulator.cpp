// Installing the root CA into the booted iOS simulators through `xcrun simctl`.

#include "certs/simulator.h"

#include <spdlog/spdlog.h>

#include <future>

#include "base/ascii.h"
#include "base/unicode.h"
#include "storage/persistence/json_text.h"

namespace corvane::certs::simulator {
namespace {

constexpr std::string_view kNoneBooted =
    "No iOS simulator is currently booted. Please start a simulator first.";

}  // namespace

std::expected<platform::CommandOutput, Text> simctl(platform::CommandRunner& runner,
                                                    std::vector<std::string> args) {
  args.insert(args.begin(), "simctl");
  const auto result = runner.run_output(platform::CommandLine{"xcrun", std::move(args), kSimctlTimeLimit});
  if (result) return *result;
  if (result.error().kind == platform::CommandError::Kind::TimedOut) {
    return std::unexpected(fmt::format("simctl did not answer within {} seconds", kSimctlTimeLimit.count()));
  }
  return std::unexpected("could not run simctl: " + result.error().os_text());
}

std::expected<std::vector<BootedDevice>, Text> list_booted_devices(platform::CommandRunner& runner) {
  const auto output = simctl(runner, {"list", "devices", "booted", "-j"});
  if (!output) return std::unexpected("Failed to check simulators: " + output.error());
  if (!output->success()) return std::unexpected(Text("Failed to list booted simulators"));
  return parse_booted_devices(base::to_utf8_lossy(output->stdout_bytes));
}

std::expected<std::vector<BootedDevice>, Text> parse_booted_devices(std::string_view json_text) {
  const auto parsed = storage::persistence::parse_json_text(json_text);
  if (!parsed) return std::unexpected("Failed to parse simulator list: " + parsed.error());
  const auto devices = parsed->is_object() ? parsed->find("devices") : parsed->end();
  if (!parsed->is_object() || devices == parsed->end() || !devices->is_object()) {
    return std::unexpected(Text("Unexpected simulator list format"));
  }
  // The value tree keeps object keys sorted by their bytes: the runtimes come in that order.
  std::vector<BootedDevice> booted;
  for (const auto& [runtime, list] : devices->items()) {
    if (!list.is_array()) continue;
    for (const auto& device : list) {
      if (!device.is_object()) continue;
      const auto state = device.find("state");
      const auto udid = device.find("udid");
      if (state == device.end() || !state->is_string() || state->get_ref<const std::string&>() != "Booted")
        continue;
      if (udid == device.end() || !udid->is_string()) continue;
      const auto name = device.find("name");
      booted.push_back(BootedDevice{udid->get<std::string>(), name != device.end() && name->is_string()
                                                                  ? name->get<std::string>()
                                                                  : std::string("iOS Simulator")});
    }
  }
  return booted;
}

std::expected<std::string, Text> validate_udid(std::string_view udid) {
  const bool valid = !udid.empty() && udid.size() <= 64 && std::all_of(udid.begin(), udid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!valid) {
    return std::unexpected(fmt::format(
        "Invalid simulator udid '{}'. Expected the identifier printed by `xcrun simctl list devices booted`.",
        udid));
  }
  return std::string(udid);
}

std::expected<BootedDevice, Text> select_device(const std::vector<BootedDevice>& devices,
                                                const std::optional<std::string>& udid) {
  if (udid) {
    for (const auto& device : devices) {
      if (base::equals_ignore_ascii_case(device.udid, *udid)) return device;
    }
    return std::unexpected(fmt::format("Simulator '{}' is not booted.", *udid));
  }
  if (devices.size() == 1) return devices.front();
  if (devices.empty()) return std::unexpected(Text(kNoneBooted));
  std::string listed;
  for (const auto& device : devices) {
    if (!listed.empty()) listed += ", ";
    listed += device.name + " " + device.udid;
  }
  return std::unexpected(fmt::format(
      "{} simulators are booted ({}). Pass the udid of the one to install into.", devices.size(), listed));
}

std::expected<void, Text> ensure_certificate_exists(const std::filesystem::path& cert_path) {
  std::error_code ec;
  (void)std::filesystem::status(cert_path, ec);
  if (ec || !std::filesystem::exists(cert_path, ec)) {
    return std::unexpected(Text("CA certificate file not found. Start the proxy first to generate it."));
  }
  return {};
}

std::expected<void, Text> add_root_cert(platform::CommandRunner& runner, std::string_view udid,
                                        const std::filesystem::path& cert_path) {
  const auto output = simctl(runner, {"keychain", std::string(udid), "add-root-cert", cert_path.string()});
  if (!output) return std::unexpected(output.error());
  if (output->success()) {
    spdlog::info("CA certificate installed to iOS Simulator udid={}", udid);
    return {};
  }
  std::string error = platform::trimmed_stderr(*output);
  if (error.empty()) error = "simctl failed (" + output->status.text() + ")";
  return std::unexpected(std::move(error));
}

SimulatorInstall installed(const BootedDevice& device, const std::filesystem::path& cert_path) {
  return SimulatorInstall{device.udid, device.name, base::to_utf8_lossy(cert_path.string())};
}

std::expected<SimulatorBatchInstall, Text> collect_installs(const std::filesystem::path& cert_path,
                                                            const std::vector<BootedDevice>& devices,
                                                            std::vector<std::expected<void, Text>> results) {
  if (devices.empty()) return std::unexpected(Text(kNoneBooted));
  SimulatorBatchInstall batch;
  for (std::size_t i = 0; i < devices.size() && i < results.size(); ++i) {
    if (results[i]) {
      batch.installed.push_back(installed(devices[i], cert_path));
    } else {
      batch.failed.push_back(SimulatorInstallFailure{devices[i].udid, devices[i].name, results[i].error()});
    }
  }
  return batch;
}

std::expected<SimulatorBatchInstall, Text> install_ca_to_all_simulators(
    platform::CommandRunner& runner, const std::filesystem::path& cert_path) {
  if (auto exists = ensure_certificate_exists(cert_path); !exists) return std::unexpected(exists.error());
  const auto devices = list_booted_devices(runner);
  if (!devices) return std::unexpected(devices.error());
  // All at once, each with its own limit: one slow simulator holds back none of the others.
  std::vector<std::future<std::expected<void, Text>>> running;
  running.reserve(devices->size());
  for (const auto& device : *devices) {
    running.push_back(std::async(std::launch::async, [&runner, udid = device.udid, &cert_path] {
      return add_root_cert(runner, udid, cert_path);
    }));
  }
  std::vector<std::expected<void, Text>> results;
  results.reserve(running.size());
  for (auto& result : running) results.push_back(result.get());
  return collect_installs(cert_path, *devices, std::move(results));
}

std::expected<SimulatorInstall, Text> install_ca_to_simulator(platform::CommandRunner& runner,
                                                              const std::filesystem::path& cert_path,
                                                              std::optional<std::string> udid) {
  if (udid) {
    const std::string trimmed(base::trim_white_space(*udid));
    udid = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  if (udid) {
    if (auto valid = validate_udid(*udid); !valid) return std::unexpected(valid.error());
  }
  if (auto exists = ensure_certificate_exists(cert_path); !exists) return std::unexpected(exists.error());
  const auto devices = list_booted_devices(runner);
  if (!devices) return std::unexpected(devices.error());
  const auto device = select_device(*devices, udid);
  if (!device) return std::unexpected(device.error());
  if (auto added = add_root_cert(runner, device->udid, cert_path); !added) {
    return std::unexpected(
        fmt::format("Failed to install certificate to simulator {}: {}", device->udid, added.error()));
  }
  return installed(*device, cert_path);
}

}  // namespace corvane::certs::simulator
