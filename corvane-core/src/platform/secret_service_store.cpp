// The credential store over the desktop's Secret Service (libsecret).

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/credential_store.h"

namespace corvane::platform {

namespace {

// Items are found by these two attributes; the schema name keeps them apart from other programs'.
const SecretSchema* schema() {
  // Filled in member by member: the struct ends in private reserved fields, which stay zero.
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "dev.corvane.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;  // attributes[2] is left zero: the list's end
  }();
  return &kSchema;
}

// Takes ownership of a GError and turns it into the message callers see.
std::string take_message(GError* error, std::string_view doing) {
  std::string text =
      fmt::format("Secret Service {} failed: {}", doing, error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return std::unexpected(take_message(error, "lookup"));
    }
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return out;
  }

  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override {
    const std::string s(service), a(account), value(secret);
    const std::string label = fmt::format("Corvane {} ({})", s, a);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                   &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!stored || error) return std::unexpected(take_message(error, "store"));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    // False without an error means there was nothing to delete.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    if (error) return std::unexpected(take_message(error, "delete"));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace corvane::platform
