// The bodies of the IPC commands "export_session_har" and "export_requests_har".

#include "commands/sessions_har.h"

#include <utility>

#include "state/sessions/app_state_sessions.h"

namespace corvane::commands::sessions {

namespace {

std::expected<HarExportResult, std::string> wrap(std::expected<uint64_t, std::string> written) {
  if (!written) return std::unexpected(std::move(written.error()));
  return HarExportResult{*written};
}

}  // namespace

boost::asio::awaitable<std::expected<HarExportResult, std::string>> export_session_har(
    std::shared_ptr<state::AppState> state, std::string id, std::string path,
    std::optional<state::sessions::HarExportInput> options) {
  co_return wrap(co_await state::part_of<state::AppStateSessions>(*state).export_session_har(
      std::move(id), std::move(path), options.value_or(state::sessions::HarExportInput{})));
}

boost::asio::awaitable<std::expected<HarExportResult, std::string>> export_requests_har(
    std::shared_ptr<state::AppState> state, std::vector<std::string> request_ids, std::string path,
    std::optional<state::sessions::HarExportInput> options) {
  co_return wrap(co_await state::part_of<state::AppStateSessions>(*state).export_requests_har(
      std::move(request_ids), std::move(path), options.value_or(state::sessions::HarExportInput{})));
}

}  // namespace corvane::commands::sessions
