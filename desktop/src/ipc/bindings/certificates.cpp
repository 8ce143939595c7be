// The CA certificate, the certificate server with its addresses and QR code, and the SSL hosts.
#include <memory>
#include <optional>

#include "commands/cert_server.h"
#include "commands/certificates.h"
#include "commands/ssl_hosts.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "state/app_state_part.h"

namespace corvane::ipc {

void bind_certificates(Dispatcher& d) {
  using namespace commands::certificates;
  using State = std::shared_ptr<state::AppState>;
  d.bind<"get_ca_cert_path">(get_ca_cert_path);
  d.bind<"get_ca_certificate_info">(get_ca_certificate_info);
  d.bind<"get_ca_trust_status">(get_ca_trust_status);
  d.bind<"get_browser_trust_status">(get_browser_trust_status);
  d.bind<"install_ca_certificate">(install_ca_certificate);
  d.bind<"remove_ca_certificate">(remove_ca_certificate);
  d.bind<"import_ca_certificate">(import_ca_certificate);
  d.bind<"remove_imported_ca_certificate">(remove_imported_ca_certificate);
  d.bind<"regenerate_ca_certificate">(regenerate_ca_certificate);
  d.bind<"install_ca_to_ios_simulator">(install_ca_to_ios_simulator);

  d.bind<"start_cert_server">([](State s, std::optional<uint16_t> port) {
    return commands::cert_server::start_cert_server(std::move(s), port);
  });
  d.bind<"stop_cert_server">(commands::cert_server::stop_cert_server);
  d.bind<"get_cert_server_url">(
      [](state::AppState& s) { return commands::cert_server::get_cert_server_url(s); });
  d.bind<"get_pac_url">([](state::AppState& s) { return commands::cert_server::get_pac_url(s); });
  d.bind<"generate_cert_qr_code">(
      [](state::AppState& s) { return commands::cert_server::generate_cert_qr_code(s); });

  d.bind<"get_ssl_hosts">(commands::ssl_hosts::get_ssl_hosts);
  d.bind<"add_ssl_host">(commands::ssl_hosts::add_ssl_host);
  d.bind<"update_ssl_host">(commands::ssl_hosts::update_ssl_host);
  d.bind<"remove_ssl_host">(commands::ssl_hosts::remove_ssl_host);
  d.bind<"is_ssl_enabled_for_host">(commands::ssl_hosts::is_ssl_enabled_for_host);
}

}  // namespace corvane::ipc
