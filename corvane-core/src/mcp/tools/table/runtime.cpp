// The tool table: replay, proxy control, the CA, saved requests and traffic sessions.

#include "mcp/tools/table/rows.h"

namespace corvane::mcp::tools::table {

std::expected<void, std::string> add_runtime_tools(ToolRegistry& registry) {
  using H = CorvaneToolHandler;
  return first_failure({
      // Replay, proxy control, the CA, saved requests and traffic sessions.
      add_row<&H::replay_request>(registry, "corvane_requests_replay", replay::kDescription),
      add_row<&H::proxy_start>(registry, "corvane_proxy_start", proxy_control::kStartDescription),
      add_row<&H::proxy_stop>(registry, "corvane_proxy_stop", proxy_control::kStopDescription),
      add_row<&H::proxy_status>(registry, "corvane_proxy_status", proxy_control::kStatusDescription),
      add_row<&H::get_ca_info>(registry, "corvane_certs_getCaInfo", ca_certs::kGetCaInfoDescription),
      add_row<&H::install_ca_to_ios_simulator>(registry, "corvane_certs_installToIosSimulator",
                                               ca_certs::kInstallDescription),
      add_row<&H::list_saved_requests>(registry, "corvane_savedRequests_list",
                                       saved_requests::kListDescription),
      add_row<&H::save_request>(registry, "corvane_savedRequests_save", saved_requests::kSaveDescription),
      add_row<&H::get_saved_request>(registry, "corvane_savedRequests_getRequest",
                                     saved_requests::kGetRequestDescription),
      add_row<&H::get_saved_response>(registry, "corvane_savedRequests_getResponse",
                                      saved_requests::kGetResponseDescription),
      add_row<&H::remove_saved_request>(registry, "corvane_savedRequests_remove",
                                        saved_requests::kRemoveDescription),
      add_row<&H::list_traffic_sessions>(registry, "corvane_trafficSessions_list",
                                         traffic_sessions::kListDescription),
      add_row<&H::create_traffic_session>(registry, "corvane_trafficSessions_create",
                                          traffic_sessions::kCreateDescription),
      add_row<&H::rename_traffic_session>(registry, "corvane_trafficSessions_rename",
                                          traffic_sessions::kRenameDescription),
      add_row<&H::delete_traffic_session>(registry, "corvane_trafficSessions_delete",
                                          traffic_sessions::kDeleteDescription),
      add_row<&H::start_traffic_session_recording>(registry, "corvane_trafficSessions_startRecording",
                                                   traffic_sessions::kStartRecordingDescription),
      add_row<&H::stop_traffic_session_recording>(registry, "corvane_trafficSessions_stopRecording",
                                                  traffic_sessions::kStopRecordingDescription),
      add_row<&H::list_traffic_session_requests>(registry, "corvane_trafficSessions_listRequests",
                                                 traffic_sessions::kListRequestsDescription),
      add_row<&H::get_traffic_session_request>(registry, "corvane_trafficSessions_getRequest",
                                               traffic_sessions::kGetRequestDescription),
      add_row<&H::get_traffic_session_response>(registry, "corvane_trafficSessions_getResponse",
                                                traffic_sessions::kGetResponseDescription),
      add_row<&H::export_traffic_session_har>(registry, "corvane_trafficSessions_exportHar",
                                              traffic_sessions::kExportHarDescription),
  });
}

}  // namespace corvane::mcp::tools::table
