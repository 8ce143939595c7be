#pragma once
// fuzz-target: process_arguments
// Which iOS simulator device a client process runs in: a child of the simulator's launchd
// ("launchd_sim") started with the SIMULATOR_* variables in its environment. Blocking (process
// tables, one property list); absence is the only failure.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/sources.h"

namespace corvane::platform {
class ProcessFacts;
}

namespace corvane::proxy::simulator_device {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The environment entries of a process's argument area as the KERN_PROCARGS2 sysctl gives it:
// argc (32-bit, machine order), the executable path and its NUL padding, argc arguments, then the
// environment strings. Entries that are not UTF-8 or hold no "=" are passed over.
Environment split_procargs2(std::string_view area);
// The entries of NUL-ended environment strings (/proc/{pid}/environ), by the same rules.
Environment environment_entries(std::string_view strings);

models::SimulatorFamily family_of_model(std::string_view model_identifier);
// "iOS 17.2" from a runtime root inside "iOS 17.0.simruntime" and the version, and the fallbacks.
std::optional<std::string> os_of(const std::optional<std::string>& simulator_root,
                                 const std::optional<std::string>& runtime_version);
// The device the environment names; none without SIMULATOR_UDID.
std::optional<models::SimulatorDevice> device_from_environment(const Environment& environment);

std::optional<models::SimulatorDevice> simulator_device(int pid, int parent_pid,
                                                        platform::ProcessFacts& facts);

}  // namespace corvane::proxy::simulator_device
