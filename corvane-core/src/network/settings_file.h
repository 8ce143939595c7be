#pragma once
// The network settings on disk: "network_config.json" in the data folder, with the parent proxy's
// password in the credential store instead of the file. One item holds it, and the item records the
// user name it belongs to, so a file edited to name another user never picks up the old password.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "network/config.h"
#include "platform/credential_store.h"

namespace corvane::network::config {

inline constexpr std::string_view kSettingsFileName = "network_config.json";
inline constexpr std::string_view kCredentialService = "corvane.network";
inline constexpr std::string_view kCredentialAccount = "parent-proxy";

// The credential item's secret: the user name's length in decimal, ":", the user name, the password.
std::string encode_parent_credential(std::string_view username, std::string_view password);
// The password when the item belongs to `username`.
std::optional<std::string> password_for(std::string_view item, std::string_view username);

// Stores or removes the password, then writes the file. When a password is to be kept and the
// credential store cannot keep it, the file is written all the same (it never holds the password) and
// the error says why the password was not kept; when the file cannot be written, the credential item
// is put back as it was and the error is the write's.
std::expected<void, std::string> save_settings_file(const std::filesystem::path& data_dir,
                                                    const NetworkConfig& config,
                                                    platform::CredentialStore& store);

// The start-up load: the file's record with the password filled from the credential store, or none
// when the file is missing, unreadable (set aside by the persistence layer) or fails validation (logged
// with the validation text; the file is left as it is).
std::optional<NetworkConfig> load_settings_file(const std::filesystem::path& data_dir,
                                                platform::CredentialStore& store);

}  // namespace corvane::network::config
