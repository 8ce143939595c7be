#pragma once
// What is known of the application or device behind a client connection, and how a local client is
// named: the process holding the client end of the connection, then the ".app" bundle around its
// executable, a table of known system daemons, or its bare process name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "models/sources.h"
#include "platform/process_facts.h"

namespace corvane::proxy::client_info {

struct ClientInfo {
  std::string display_name;
  std::optional<std::string> icon;  // Base64 of a PNG image
  std::optional<models::SimulatorDevice> simulator;
  // Named from the system-process table for a daemon inside a simulator runtime (the name then
  // ends in " Simulator").
  bool simulator_runtime = false;

  models::ClientRuntime runtime() const {
    return simulator_runtime ? models::ClientRuntime::Simulator : models::ClientRuntime::Native;
  }
};

// Where system daemons of a simulator runtime live.
inline constexpr std::string_view kSimulatorRuntimeMarker = ".simruntime/Contents/Resources/RuntimeRoot/";

// The byte index where the executable's bundle component ".app/" begins: the first one, searched
// from the simulator runtime marker when the path holds one.
std::optional<std::size_t> find_app_bundle(std::string_view executable_path);

// Names the process `pid` (whose parent is `parent_pid`, 0 when unknown); none when its name cannot
// be read.
std::optional<ClientInfo> describe_process(int pid, int parent_pid, platform::ProcessFacts& facts);

// The local application behind the TCP connection between the two endpoints (either order). Blocking.
// `accepted_socket`: the inode of the proxy's own end, when the caller knows it (0 otherwise).
std::optional<ClientInfo> resolve_client_info(const platform::Ipv4Endpoint& client,
                                              const platform::Ipv4Endpoint& proxy,
                                              platform::ProcessFacts& facts, uint64_t accepted_socket = 0);

}  // namespace corvane::proxy::client_info
