#pragma once
// The saved-request database, "quorlin.db" in the data directory: single captured HTTPS exchanges kept
// as immutable snapshots. Saving inserts, removing deletes, nothing else writes.
//
// Every operation blocks on the calling thread; AppState runs them on the blocking pool and turns
// their errors into the outermost message. Copies share one pool of at most 5 connections.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/exchange.h"
#include "models/request_summary.h"
#include "storage/sqlite/sqlite.h"

namespace corvane::base {
class Clock;
}

namespace corvane::storage {

inline constexpr std::string_view kSavedRequestDatabaseFile = "quorlin.db";

// The request's id, ":" and its capture time in the databases' time text: one captured exchange.
std::string build_original_request_key(const models::HttpRequest& request);
// "pending", "completed", "failed", "blocked".
std::string_view request_status_text(models::RequestStatus status);
// Exact, or the JSON-quoted form, or with a capital first letter; anything else reads as pending.
models::RequestStatus parse_request_status(std::string_view text);

struct SavedRequestResponseRow {
  std::string saved_request_id;
  int64_t status = 0;
  std::string headers;
  std::optional<models::Bytes> body;
  std::string timestamp;

  static sqlite::Result<SavedRequestResponseRow> from_row(const sqlite::Row& row);
  sqlite::Result<models::HttpResponse> into_http_response() &&;
};

struct SavedRequestRequestRow {
  std::string id;
  std::string method;
  std::string url;
  std::string headers;
  std::optional<models::Bytes> body;
  std::string timestamp;
  std::string request_status;
  std::optional<std::string> client;
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;
  std::string request_tools;
  std::string response_tools;
  std::optional<std::string> answering_rule_id;
  std::optional<std::string> answering_rule_external_key;
  std::optional<std::string> timing;
  std::optional<std::string> remote_address;
  std::optional<std::string> http_version;

  static sqlite::Result<SavedRequestRequestRow> from_row(const sqlite::Row& row);
  sqlite::Result<models::RequestDetails> into_request_details(
      std::optional<models::HttpResponse> response) &&;
};

struct SavedRequestSummaryRow {
  std::string id;
  std::string original_request_id;
  std::string original_request_key;
  std::string saved_at;
  std::string method;
  std::string url;
  std::string timestamp;
  std::string request_status;
  std::optional<std::string> client;
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;
  std::string request_tools;
  std::string response_tools;
  std::optional<std::string> answering_rule_id;
  std::optional<std::string> answering_rule_external_key;
  std::optional<std::string> remote_address;
  std::optional<std::string> http_version;
  std::optional<int64_t> request_body_len;
  std::optional<int64_t> response_status;
  std::optional<std::string> response_headers;
  std::optional<int64_t> response_body_len;
  std::optional<std::string> response_timestamp;

  static sqlite::Result<SavedRequestSummaryRow> from_row(const sqlite::Row& row);
  sqlite::Result<models::SavedRequestSummary> into_summary() &&;
};

struct SavedRequestResponsePreviewRow {
  SavedRequestResponseRow response;  // its body only when within the preview limit
  std::optional<int64_t> response_body_len;

  static sqlite::Result<SavedRequestResponsePreviewRow> from_row(const sqlite::Row& row);
};

struct SavedRequestRequestPreviewRow {
  SavedRequestRequestRow request;  // its body only when within the preview limit
  std::optional<int64_t> request_body_len;

  static sqlite::Result<SavedRequestRequestPreviewRow> from_row(const sqlite::Row& row);
  sqlite::Result<models::RequestDetailsPreview> into_request_details_preview(
      std::optional<SavedRequestResponsePreviewRow> response) &&;
};

// Converts each row in order; a row that does not convert is logged and left out.
std::vector<models::SavedRequestSummary> saved_request_summaries(std::vector<SavedRequestSummaryRow> rows);

struct SavedRequestPage {
  std::vector<models::SavedRequestSummary> summaries;
  uint64_t total = 0;  // every stored row, those left out as invalid included
};

class SavedRequestRepository {
 public:
  // Opens (creating) the file with its pool and migrates it; a failed migration closes the pool.
  static sqlite::Result<SavedRequestRepository> open(const std::filesystem::path& path,
                                                     const base::Clock& clock);

  // Brings an older file up to the current tables, statement by statement.
  sqlite::Result<void> migrate() const;

  // The summary of the new saved request, or of the one already saved for the same exchange.
  sqlite::Result<models::SavedRequestSummary> save_request(const models::RequestDetails& details) const;
  sqlite::Result<std::optional<models::SavedRequestSummary>> get_summary_by_original_key(
      std::string_view key) const;
  // Newest saved first.
  sqlite::Result<std::vector<models::SavedRequestSummary>> list_saved_requests() const;
  sqlite::Result<SavedRequestPage> list_saved_requests_page(uint64_t limit, uint64_t offset) const;
  sqlite::Result<std::optional<models::RequestDetails>> get_request_details(std::string_view id) const;
  sqlite::Result<std::optional<models::RequestDetailsPreview>> get_request_details_preview(
      std::string_view id, uint64_t body_limit) const;
  // Whether a row was removed; its response goes with it.
  sqlite::Result<bool> delete_request(std::string_view id) const;

  const std::shared_ptr<sqlite::Pool>& pool() const { return pool_; }

 private:
  SavedRequestRepository(std::shared_ptr<sqlite::Pool> pool, const base::Clock& clock)
      : pool_(std::move(pool)), clock_(&clock) {}

  std::shared_ptr<sqlite::Pool> pool_;
  const base::Clock* clock_;
};

// Adds `column` with `definition` to saved_requests unless it is there. Both come from a fixed list of
// the migration, never from input.
sqlite::Result<void> ensure_saved_request_column(sqlite::Pool& pool, std::string_view column,
                                                 std::string_view definition);

}  // namespace corvane::storage
