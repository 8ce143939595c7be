// The network settings on disk.

#include "network/settings_file.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>

#include "network/config_json.h"
#include "storage/persistence/load.h"
#include "storage/persistence/save.h"

namespace corvane::network::config {

namespace {

constexpr std::string_view kLabel = "network config";

std::expected<void, std::string> restore_item(platform::CredentialStore& store,
                                              const std::optional<std::string>& previous) {
  if (previous) return store.set(kCredentialService, kCredentialAccount, *previous);
  return store.remove(kCredentialService, kCredentialAccount);
}

}  // namespace

std::string encode_parent_credential(std::string_view username, std::string_view password) {
  return fmt::format("{}:{}{}", username.size(), username, password);
}

std::optional<std::string> password_for(std::string_view item, std::string_view username) {
  const auto colon = item.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(item.data(), item.data() + colon, length);
  if (ec != std::errc{} || end != item.data() + colon) return std::nullopt;
  const std::string_view rest = item.substr(colon + 1);
  if (length > rest.size() || rest.substr(0, length) != username) return std::nullopt;
  return std::string(rest.substr(length));
}

std::expected<void, std::string> save_settings_file(const std::filesystem::path& data_dir,
                                                    const NetworkConfig& config,
                                                    platform::CredentialStore& store) {
  const ParentProxy* parent = config.parent_proxy ? &*config.parent_proxy : nullptr;
  const bool keeps_secret = parent && parent->password;
  const auto unreachable = [](const std::string& why) {
    return std::unexpected(fmt::format(
        "Failed to save {}: the parent proxy password could not be kept in the credential store: {}", kLabel,
        why));
  };

  // Read the item first: it shows whether the store answers at all, and it is what a failed file
  // write puts back.
  auto previous = store.get(kCredentialService, kCredentialAccount);
  bool changed = false;
  // The settings are written whether or not the store keeps the password: the file never holds the
  // secret, so the rest of the settings are not lost to a store that is down. The caller is told the
  // password was not kept.
  std::optional<std::string> store_failure;
  if (!previous) {
    if (keeps_secret) {
      store_failure = previous.error();
    } else {
      // Nothing to keep: the file alone carries these settings, and an item left behind is never
      // used for a record without a user name of its own.
      spdlog::warn("Could not clear the parent proxy password from the credential store: {}",
                   previous.error());
    }
  } else if (keeps_secret) {
    const std::string item = encode_parent_credential(parent->username.value_or(""), *parent->password);
    if (auto stored = store.set(kCredentialService, kCredentialAccount, item); !stored) {
      store_failure = stored.error();
    } else {
      changed = true;
    }
  } else if (previous->has_value()) {
    if (auto removed = store.remove(kCredentialService, kCredentialAccount); !removed) {
      spdlog::warn("Could not clear the parent proxy password from the credential store: {}",
                   removed.error());
    } else {
      changed = true;
    }
  }

  auto written = storage::persistence::write_json_sync(
      data_dir / kSettingsFileName, config, kLabel,
      [](const NetworkConfig& c) -> storage::persistence::Serialized { return write_settings_file_text(c); });
  if (!written) {
    if (changed) {
      if (auto restored = restore_item(store, *previous); !restored)
        spdlog::error("Could not restore the parent proxy password in the credential store: {}",
                      restored.error());
    }
    return written;
  }
  if (store_failure) return unreachable(*store_failure);
  return {};
}

std::optional<NetworkConfig> load_settings_file(const std::filesystem::path& data_dir,
                                                platform::CredentialStore& store) {
  auto config = storage::persistence::load_json_sync(data_dir / kSettingsFileName, read_json_text);
  if (!config) return std::nullopt;
  if (config->parent_proxy && config->parent_proxy->username && !config->parent_proxy->password) {
    ParentProxy& parent = *config->parent_proxy;
    if (auto item = store.get(kCredentialService, kCredentialAccount); !item) {
      spdlog::warn("Could not read the parent proxy password from the credential store: {}", item.error());
    } else if (item->has_value()) {
      parent.password = password_for(**item, *parent.username);
    }
  }
  if (auto valid = config->validate(); !valid) {
    spdlog::error("Ignoring invalid network config from disk: {}", valid.error());
    return std::nullopt;
  }
  return config;
}

}  // namespace corvane::network::config
