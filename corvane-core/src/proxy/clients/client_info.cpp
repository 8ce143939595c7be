// Naming the application or device behind a client connection.

#include "proxy/clients/client_info.h"

#include <array>

#include "base/ascii.h"
#include "base/unicode.h"
#include "proxy/clients/app_icon.h"
#include "proxy/clients/simulator_device.h"

namespace corvane::proxy::client_info {
namespace {

// System daemons that speak for an application, keyed by the lower-cased process name.
struct KnownProcess {
  std::string_view name;
  std::string_view display_name;
  std::string_view icon_from;  // an executable whose bundle gives the icon; empty for none
};
constexpr std::string_view kSafariPrefix = "com.apple.safari";
constexpr std::string_view kSafariExecutable = "/Applications/Safari.app/Contents/MacOS/Safari";
constexpr std::array<KnownProcess, 6> kKnownProcesses{{
    {"com.apple.webkit.networking", "Safari", kSafariExecutable},
    {"com.apple.geod", "Location & Weather", ""},
    {"com.apple.cloudd", "iCloud", ""},
    {"com.apple.appstored", "App Store", "/System/Applications/App Store.app/Contents/MacOS/App Store"},
    {"com.apple.nsurlsessiond", "Sys BG Networking", ""},
    {"com.apple.softwareupdated", "Software Update", ""},
}};

const KnownProcess* known_process(std::string_view lower_name) {
  static constexpr KnownProcess kSafari{kSafariPrefix, "Safari", kSafariExecutable};
  if (lower_name.starts_with(kSafariPrefix)) return &kSafari;
  for (const auto& known : kKnownProcesses) {
    if (known.name == lower_name) return &known;
  }
  return nullptr;
}

}  // namespace

std::optional<std::size_t> find_app_bundle(std::string_view executable_path) {
  const auto marker = executable_path.find(kSimulatorRuntimeMarker);
  const std::size_t from = marker == std::string_view::npos ? 0 : marker;
  const auto bundle = executable_path.find(".app/", from);
  if (bundle == std::string_view::npos) return std::nullopt;
  return bundle;
}

std::optional<ClientInfo> describe_process(int pid, int parent_pid, platform::ProcessFacts& facts) {
  ClientInfo info;
  std::optional<std::string> executable;
  if (pid >= 2) executable = facts.executable_path(pid);

  bool named = false;
  if (executable) {
    const auto bundle = find_app_bundle(*executable);
    const auto slash =
        bundle ? std::string_view(*executable).substr(0, *bundle).rfind('/') : std::string_view::npos;
    if (slash != std::string_view::npos) {
      info.display_name = executable->substr(slash + 1, *bundle - slash - 1);
      info.icon = app_icon::extract_app_icon(*executable);
      named = true;
    }
  }
  if (!named) {
    const auto name = facts.process_name(pid);
    if (!name || !base::is_valid_utf8(*name)) return std::nullopt;
    const bool in_runtime = executable && executable->find(kSimulatorRuntimeMarker) != std::string::npos;
    if (const auto* known = known_process(base::ascii_lowercase(*name))) {
      info.display_name =
          in_runtime ? std::string(known->display_name) + " Simulator" : std::string(known->display_name);
      if (!known->icon_from.empty()) info.icon = app_icon::extract_app_icon(known->icon_from);
      info.simulator_runtime = in_runtime;
    } else {
      info.display_name = *name;
    }
  }
  info.simulator = simulator_device::simulator_device(pid, parent_pid, facts);
  return info;
}

std::optional<ClientInfo> resolve_client_info(const platform::Ipv4Endpoint& client,
                                              const platform::Ipv4Endpoint& proxy,
                                              platform::ProcessFacts& facts, uint64_t accepted_socket) {
  const auto owner = facts.socket_owner_and_parent(client, proxy, accepted_socket);
  if (!owner) return std::nullopt;
  return describe_process(owner->pid, owner->parent, facts);
}

}  // namespace corvane::proxy::client_info
