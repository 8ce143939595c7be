#pragma once
// Hosts whose TLS is never decrypted, even when their client application is chosen for
// interception. Entries are lower-case host names or "*." wildcards without port; the user may type
// a URL or host:port and only the host is kept.
// fuzz-target: host_lists

#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/proxy_error.h"

namespace corvane::state {

// Nothing when the text is blank; otherwise the entry or an invalid-input error quoting the
// trimmed text.
std::expected<std::optional<std::string>, error::ProxyError> normalize_tls_passthrough_host(
    std::string_view text);
// Each element may hold several entries separated by commas or line breaks; blank pieces are
// skipped, duplicates dropped keeping the first; the first refused piece fails the whole list.
std::expected<std::vector<std::string>, error::ProxyError> normalize_tls_passthrough_hosts(
    const std::vector<std::string>& texts);
// As above, but a refused piece is skipped with a warning; for lists saved by older versions.
std::vector<std::string> normalize_tls_passthrough_hosts_lossy(const std::vector<std::string>& texts);

// The list as AppState holds it.
class TlsPassthroughHosts {
 public:
  // Called after each change, without the lock held; the engine saves the proxy settings, which
  // read the list again.
  using OnChanged = std::function<void()>;
  explicit TlsPassthroughHosts(OnChanged on_changed = {}) : on_changed_(std::move(on_changed)) {}

  std::vector<std::string> get_tls_passthrough_hosts() const;
  // Replaces the whole list; on an error the list in force stays.
  std::expected<std::vector<std::string>, error::ProxyError> set_tls_passthrough_hosts(
      const std::vector<std::string>& texts);
  // Fills the list at start-up from saved settings: lenient, no save.
  void load(const std::vector<std::string>& texts);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> hosts_;
  OnChanged on_changed_;
};

}  // namespace corvane::state
