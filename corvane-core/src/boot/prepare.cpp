// Process-wide set-up the program does once, right after logging and before anything else.

#include "boot/prepare.h"

#include <openssl/provider.h>
#include <spdlog/spdlog.h>

#include "proxy/server/fd_limit.h"

namespace corvane::boot {

void prepare_process() {
  // Every TLS configuration made later (leaves, upstream connectors) draws on the default provider;
  // loading it here, retained, keeps it from being unloaded and reloaded between contexts. Loading
  // is idempotent: a provider already there is simply kept.
  if (OSSL_PROVIDER_available(nullptr, "default") == 1) {
    spdlog::debug("The TLS library's default provider was already installed; keeping it");
  } else if (OSSL_PROVIDER_try_load(nullptr, "default", 1) == nullptr) {
    spdlog::debug(
        "The TLS library's default provider could not be installed; the library's own choice stands");
  }
  proxy::fd_limit::raise_soft_limit();
}

}  // namespace corvane::boot
