// Traffic sessions and their HAR export.
#include "commands/sessions.h"
#include "commands/sessions_har.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"

namespace corvane::ipc {

void bind_sessions(Dispatcher& d) {
  using namespace commands::sessions;
  d.bind<"get_sessions">(get_sessions);
  d.bind<"create_session">(create_session);
  d.bind<"rename_session">(rename_session);
  d.bind<"delete_session">(delete_session);
  d.bind<"get_session_requests">(get_session_requests);
  d.bind<"get_session_request_details">(get_session_request_details);
  d.bind<"get_session_request_details_preview">(get_session_request_details_preview);
  d.bind<"start_session_recording">(start_session_recording);
  d.bind<"stop_session_recording">(stop_session_recording);
  d.bind<"export_session_har">(export_session_har);
  d.bind<"export_requests_har">(export_requests_har);
}

}  // namespace corvane::ipc
