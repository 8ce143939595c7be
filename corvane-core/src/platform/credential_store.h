#pragma once
// Secrets kept outside the settings files: the operating system's credential store, one item per
// service and account. Every call blocks (the store may talk to a daemon or ask the user to unlock
// it), so callers run it on the blocking pool. A store that cannot be reached fails the call with a
// message; it never pretends to have stored anything.

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret of the item, or none when there is no such item.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                                     std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                               std::string_view secret) = 0;
  // Deletes the item; no such item is success.
  virtual std::expected<void, std::string> remove(std::string_view service, std::string_view account) = 0;
};

// The desktop's Secret Service (GNOME Keyring, KWallet) over D-Bus, in the default collection.
std::unique_ptr<CredentialStore> make_secret_service_store();

// Items in memory, for tests; `reachable(false)` makes every call fail as an absent daemon would.
// Saves reach it from pool threads while a test reads it, so every access takes its lock.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                             std::string_view account) override;
  std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override;
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) override;

  void reachable(bool yes) { reachable_ = yes; }
  // A copy taken under the lock.
  std::map<std::pair<std::string, std::string>, std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::atomic<bool> reachable_{true};
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace corvane::platform
