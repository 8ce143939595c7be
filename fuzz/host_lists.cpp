// Reads arbitrary bytes as an entry of each host list. Whatever a normaliser accepts must be in its
// final form (normalising it again changes nothing), and an accepted allow-host pattern must
// allow the host it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "state/hosts/passthrough.h"
#include "state/hosts/ssl_hosts.h"
#include "state/hosts/tls_passthrough_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::state;
  // The lossy reader warns for every entry it skips; at fuzzing rates that is all the run would do.
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto entry = normalize_tls_passthrough_host(text); entry && *entry) {
    auto again = normalize_tls_passthrough_host(**entry);
    if (!again || !*again || **again != **entry) std::abort();
  }
  normalize_tls_passthrough_hosts_lossy({text});

  if (auto pattern = normalize_host_pattern(text, "allowHosts")) {
    auto again = normalize_host_pattern(*pattern, "allowHosts");
    if (!again || *again != *pattern) std::abort();
    const PassthroughPolicy policy{PassthroughMode::DenyAll, PassthroughSource::Manual, {*pattern}};
    const std::string_view named = std::string_view(*pattern).starts_with("*.")
                                       ? std::string_view(*pattern).substr(2)
                                       : std::string_view(*pattern);
    if (!policy.allows_host(named)) std::abort();
  }

  for (SslTargetType type : {SslTargetType::Host, SslTargetType::Application}) {
    if (auto host = canonical_ssl_host({"id", text, type, true, {}, {}})) {
      auto again = canonical_ssl_host(*host);
      if (!again || *again != *host) std::abort();
    }
  }
  return 0;
}
