#pragma once
// Upstream TLS for origins of a test's own, whose certificates a test CA issued: the connections
// trust that CA alone, and the interception is the one the desktop program runs.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "certs/manager.h"
#include "certs/tls_client.h"
#include "proxy/mitm/handler.h"
#include "proxy/server/proxy_services.h"
#include "proxy/upstream/connect.h"
#include "state/app_state.h"
#include "state/hosts/ssl_hosts.h"

namespace corvane::proxy::testing {

// Both upstream connectors (any protocol, and HTTP/1.1 alone) trust only `ca_pem`.
inline void trust_only(upstream::UpstreamServices& services, const std::string& ca_pem) {
  services.connector =
      certs::build_tls_connector(certs::mitm_server_alpn_protocols(), certs::TrustSource::pem(ca_pem));
  services.connector_http1_only = certs::build_tls_connector(
      certs::upstream_client_alpn_protocols_http1_only(), certs::TrustSource::pem(ca_pem));
}

// The engine's interception over `services`, with the run's CA opened from its data folder and the
// origin connections trusting only `ca_pem`; null, with a test failure, when the CA cannot be opened.
inline std::shared_ptr<Interception> engine_interception(const std::shared_ptr<const ProxyServices>& services,
                                                         const std::string& ca_pem) {
  trust_only(*services->upstream, ca_pem);
  auto opened = certs::CertificateManager::open(services->state->data_dir());
  EXPECT_TRUE(opened) << opened.error().full_text();
  return opened ? mitm::make_interception(services, *opened) : nullptr;
}

// Puts `host` on the SSL list, so that tunnels to the test's origins there are intercepted.
inline bool intercept_host(state::AppState& state, const std::string& host) {
  models::SslHost entry;
  entry.id = "local";
  entry.host = host;
  entry.enabled = true;
  return static_cast<bool>(state.ssl_hosts().add(entry));
}

}  // namespace corvane::proxy::testing
