#pragma once
// What is known of the application or device behind a client connection.

#include <optional>
#include <string>

#include "models/sources.h"

namespace corvane::proxy::client_info {

enum class ClientRuntime { Native, Simulator };

struct ClientInfo {
  std::string display_name;
  std::optional<std::string> icon;  // Base64 of a PNG image
  std::optional<models::SimulatorDevice> simulator;
  ClientRuntime runtime = ClientRuntime::Native;
};

}  // namespace corvane::proxy::client_info
