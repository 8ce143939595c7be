#pragma once
// The bodies of the IPC commands "export_session_har" and "export_requests_har": each calls its
// state operation with the path as given (neither checked nor created) and wraps the count. A missing
// or null "options" argument arrives here as none and exports sanitised.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/json_form.h"
#include "state/sessions/sessions.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::sessions {

struct HarExportResult {
  uint64_t entry_count = 0;

  static constexpr std::string_view kName = "HarExportResult";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"entryCount"}, self.entry_count);
  }
  friend bool operator==(const HarExportResult&, const HarExportResult&) = default;
};

boost::asio::awaitable<std::expected<HarExportResult, std::string>> export_session_har(
    std::shared_ptr<state::AppState> state, std::string id, std::string path,
    std::optional<state::sessions::HarExportInput> options);

boost::asio::awaitable<std::expected<HarExportResult, std::string>> export_requests_har(
    std::shared_ptr<state::AppState> state, std::vector<std::string> request_ids, std::string path,
    std::optional<state::sessions::HarExportInput> options);

}  // namespace corvane::commands::sessions
