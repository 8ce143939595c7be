// The credential store kept in memory, for tests.

#include "platform/credential_store.h"

namespace corvane::platform {

namespace {
constexpr std::string_view kUnreachable = "the credential store is not running";
}

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::get(std::string_view service,
                                                                                  std::string_view account) {
  if (!reachable_) return std::unexpected(std::string(kUnreachable));
  std::lock_guard lock(mu_);
  const auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> MemoryCredentialStore::set(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view secret) {
  if (!reachable_) return std::unexpected(std::string(kUnreachable));
  std::lock_guard lock(mu_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove(std::string_view service,
                                                               std::string_view account) {
  if (!reachable_) return std::unexpected(std::string(kUnreachable));
  std::lock_guard lock(mu_);
  items_.erase({std::string(service), std::string(account)});
  return {};
}

}  // namespace corvane::platform
