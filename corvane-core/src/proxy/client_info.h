#pragma once
// What is known of the application or device behind a client connection.

#include <optional>
#include <string>

#include "models/sources.h"

namespace corvane::proxy::client_info {

struct ClientInfo {
  std::string display_name;
  std::optional<std::string> icon;  // Base64 of a PNG image
  std::optional<models::SimulatorDevice> simulator;
  models::ClientRuntime runtime = models::ClientRuntime::Native;
};

}  // namespace corvane::proxy::client_info
