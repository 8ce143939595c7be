// The JSON forms of the network settings.

#include "network/config_json.h"

#include "models/json_text_read.h"
#include "storage/persistence/json_text.h"

namespace corvane::network::config {

std::string write_json(const NetworkConfig& config) {
  return models::json_form::write_compact(config);
}

std::expected<NetworkConfig, std::string> read_json(const nlohmann::json& value) {
  return models::json_form::from_value_tree<NetworkConfig>(value);
}

std::expected<NetworkConfig, std::string> read_json_text(std::string_view text) {
  // The record refuses a repeated key even where it skips the key, which the typed text reader does
  // not see; the typed reading then runs over the text itself, so its errors keep their position.
  if (auto unique = storage::persistence::parse_json_text_unique_keys(text); !unique)
    return std::unexpected(std::move(unique.error()));
  return models::json_form::from_json_text<NetworkConfig>(text);
}

std::string write_settings_file_text(const NetworkConfig& config) {
  if (!config.parent_proxy || !config.parent_proxy->password) return models::json_form::write_pretty(config);
  NetworkConfig without_secret = config;
  without_secret.parent_proxy->password.reset();
  return models::json_form::write_pretty(without_secret);
}

}  // namespace corvane::network::config
