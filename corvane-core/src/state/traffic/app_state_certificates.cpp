// The application state's side of the interception certificate: refusals and acceptances by
// clients, kept in the refusal store, and the refused tunnels recorded as traffic.
#include <utility>

#include "base/timestamp.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/hosts/certificate_rejections.h"

namespace corvane::state {

bool AppStateTraffic::record_certificate_rejection(CertificateRejection report) {
  if (!app().certificate_rejections().counts_as_refusal(report)) return false;
  auto [scenario_id, scenario_name] = app().active_scenario_attribution();
  models::HttpRequest record;
  record.id = fields().traffic.next_request_id();
  record.method = "CONNECT";
  record.url = refused_connect_url(report.host, report.port);
  record.headers = std::move(report.headers);
  record.timestamp = base::Timestamp::now(app().clock());
  record.status = models::RequestStatus::Failed;
  record.client = std::move(report.application_name);
  record.simulator = std::move(report.simulator);
  record.scenario_id = std::move(scenario_id);
  record.scenario_name = std::move(scenario_name);
  fields().traffic.emit_request_record(record, {}, {}, /*failure=*/true);
  return true;
}

void AppStateTraffic::forget_certificate_acceptances() {
  app().certificate_rejections().forget_all();
}

void AppStateTraffic::note_certificate_accepted(std::string_view peer_ip,
                                                std::optional<std::string_view> application_name,
                                                const std::optional<models::SimulatorDevice>& simulator,
                                                std::string_view host) {
  app().certificate_rejections().note_accepted(rejecting_client(peer_ip, application_name, simulator), host);
}

}  // namespace corvane::state
