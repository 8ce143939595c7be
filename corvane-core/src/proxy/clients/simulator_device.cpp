// Telling which iOS simulator device a client process runs in, from its arguments and environment.

#include "proxy/clients/simulator_device.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "base/unicode.h"
#include "platform/process_facts.h"
#include "platform/property_list.h"

namespace corvane::proxy::simulator_device {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kParentName = "launchd_sim";

// One "KEY=value" string; passed over unless UTF-8 with an "=".
void add_entry(Environment& environment, std::string_view entry) {
  const auto equals = entry.find('=');
  if (equals == std::string_view::npos || !base::is_valid_utf8(entry)) return;
  environment.emplace_back(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
}

// The NUL-ended string at `pos`, and the position after its NUL.
std::string_view next_string(std::string_view area, std::size_t& pos) {
  const auto end = std::min(area.find('\0', pos), area.size());
  const std::string_view text = area.substr(pos, end - pos);
  pos = std::min(end + 1, area.size());
  return text;
}

// The first non-empty value of each variable asked for.
struct Variables {
  static constexpr std::array<std::string_view, 6> kNames{"SIMULATOR_UDID",
                                                          "SIMULATOR_SHARED_RESOURCES_DIRECTORY",
                                                          "SIMULATOR_ROOT",
                                                          "SIMULATOR_RUNTIME_VERSION",
                                                          "SIMULATOR_MODEL_IDENTIFIER",
                                                          "SIMULATOR_DEVICE_NAME"};
  std::array<std::optional<std::string>, 6> values;

  explicit Variables(const Environment& environment) {
    for (const auto& [key, value] : environment) {
      if (value.empty()) continue;
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (key == kNames[i] && !values[i]) values[i] = value;
      }
    }
  }
  const std::optional<std::string>& udid() const { return values[0]; }
  const std::optional<std::string>& shared_resources() const { return values[1]; }
  const std::optional<std::string>& root() const { return values[2]; }
  const std::optional<std::string>& runtime_version() const { return values[3]; }
  const std::optional<std::string>& model() const { return values[4]; }
  const std::optional<std::string>& device_name() const { return values[5]; }
};

// A path without its trailing slashes, so that its parent is the folder above the last name.
fs::path without_trailing_slash(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return fs::path(text);
}

// The device record's name when the record is this device's.
std::optional<std::string> recorded_name(const std::string& shared_resources, const std::string& udid) {
  const fs::path parent = without_trailing_slash(shared_resources).parent_path();
  if (parent.empty()) return std::nullopt;
  const auto record = platform::read_property_list(parent / "device.plist");
  if (!record || record->dictionary() == nullptr) return std::nullopt;
  const auto* recorded_udid = record->member("UDID");
  const auto* name = record->member("name");
  if (recorded_udid == nullptr || recorded_udid->string() == nullptr || *recorded_udid->string() != udid) {
    return std::nullopt;
  }
  if (name == nullptr || name->string() == nullptr) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(*name->string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Environment environment_entries(std::string_view strings) {
  Environment environment;
  std::size_t pos = 0;
  while (pos < strings.size()) add_entry(environment, next_string(strings, pos));
  return environment;
}

Environment split_procargs2(std::string_view area) {
  if (area.size() < 4) return {};
  int32_t argc = 0;
  std::memcpy(&argc, area.data(), sizeof argc);
  if (argc < 0) return {};
  std::size_t pos = 4;
  next_string(area, pos);  // the executable path
  while (pos < area.size() && area[pos] == '\0') ++pos;
  for (int32_t i = 0; i < argc && pos < area.size(); ++i) next_string(area, pos);
  return environment_entries(area.substr(pos));
}

models::SimulatorFamily family_of_model(std::string_view model_identifier) {
  while (!model_identifier.empty() && ((model_identifier.back() >= '0' && model_identifier.back() <= '9') ||
                                       model_identifier.back() == ',')) {
    model_identifier.remove_suffix(1);
  }
  using models::SimulatorFamily;
  if (model_identifier == "iPhone" || model_identifier == "iPod") return SimulatorFamily::Phone;
  if (model_identifier == "iPad") return SimulatorFamily::Tablet;
  if (model_identifier == "Watch") return SimulatorFamily::Watch;
  if (model_identifier == "AppleTV") return SimulatorFamily::Tv;
  if (model_identifier == "RealityDevice") return SimulatorFamily::Vision;
  return SimulatorFamily::Other;
}

std::optional<std::string> os_of(const std::optional<std::string>& simulator_root,
                                 const std::optional<std::string>& runtime_version) {
  constexpr std::string_view kRuntimeSuffix = ".simruntime";
  if (simulator_root) {
    for (fs::path folder = without_trailing_slash(*simulator_root); !folder.empty();
         folder = folder.parent_path()) {
      const std::string name = folder.filename().string();
      if (base::is_valid_utf8(name) && name.ends_with(kRuntimeSuffix)) {
        const auto words =
            base::split_white_space(std::string_view(name).substr(0, name.size() - kRuntimeSuffix.size()));
        if (!words.empty()) {
          const std::string platform = words.front() == "xrOS" ? "visionOS" : std::string(words.front());
          return runtime_version ? platform + " " + *runtime_version : platform;
        }
        break;
      }
      if (folder == folder.parent_path()) break;
    }
  }
  return runtime_version;
}

std::optional<models::SimulatorDevice> device_from_environment(const Environment& environment) {
  const Variables found(environment);
  if (!found.udid()) return std::nullopt;
  models::SimulatorDevice device;
  device.id = *found.udid();
  std::optional<std::string> name;
  if (found.shared_resources()) name = recorded_name(*found.shared_resources(), *found.udid());
  device.name = name                  ? *name
                : found.device_name() ? *found.device_name()
                : found.model()       ? *found.model()
                                      : *found.udid();
  device.os = os_of(found.root(), found.runtime_version());
  device.family = found.model() ? family_of_model(*found.model()) : models::SimulatorFamily::Other;
  return device;
}

std::optional<models::SimulatorDevice> simulator_device(int pid, int parent_pid,
                                                        platform::ProcessFacts& facts) {
  const auto parent_name = facts.process_name(parent_pid);
  if (!parent_name || *parent_name != kParentName) return std::nullopt;
  const auto environment = facts.environment(pid);
  if (!environment) return std::nullopt;
  return device_from_environment(environment_entries(*environment));
}

}  // namespace corvane::proxy::simulator_device
