// AppState's HAR exports: a stored session or the live traffic, written as a HAR file.

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "base/path_input.h"
#include "har/export.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/sessions/sessions.h"

namespace corvane::state {

namespace {

std::string failure_text(const har::export_::ExportFailure& failure) {
  if (const auto* io = std::get_if<std::error_code>(&failure)) return sessions::export_error(io->message());
  return "Could not read the session: " + std::get<storage::sqlite::Error>(failure).full();
}

}  // namespace

boost::asio::awaitable<std::expected<uint64_t, std::string>> AppStateSessions::export_session_har(
    std::string id, std::filesystem::path path, sessions::HarExportInput input) {
  if (auto plain = base::check_path_input(path.native(), "HAR"); !plain)
    co_return std::unexpected(std::move(plain.error()));
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto row = co_await (*repository)->get_session(id);
  if (!row) co_return std::unexpected(row.error().outermost());
  if (!*row) co_return std::unexpected(sessions::session_not_found());

  // The file must hold what was captured just before the export, which the recorder may not have
  // written yet.
  auto flushing = flush_session_recordings();
  co_await std::move(flushing);

  har::export_::EntryPageReader pages = [repository = *repository, id](uint64_t after, uint64_t limit) {
    return repository->list_entries_page(id, after, limit, har::export_::kPageBodyBudgetBytes);
  };
  auto written = co_await har::export_::export_entry_pages(fields().pool, std::move(pages), std::move(path),
                                                           std::move((*row)->name), input.sanitize);
  if (!written) co_return std::unexpected(failure_text(written.error()));
  co_return *written;
}

boost::asio::awaitable<std::expected<uint64_t, std::string>> AppStateSessions::export_requests_har(
    std::vector<std::string> request_ids, std::filesystem::path path, sessions::HarExportInput input) {
  if (auto plain = base::check_path_input(path.native(), "HAR"); !plain)
    co_return std::unexpected(std::move(plain.error()));
  const TrafficStore& store = fields().traffic;
  har::export_::ExchangeSource source{
      [&store](std::string_view id) {
        std::optional<uint64_t> sequence;
        store.read_request_meta(id, [&](const models::RequestDetails& d) { sequence = d.capture_sequence; });
        return sequence;
      },
      [&store](std::string_view id) { return store.get_request_details(id); },
  };
  auto written = co_await har::export_::export_exchanges(
      fields().pool, std::move(source), std::move(request_ids), std::move(path), input.sanitize);
  if (!written) co_return std::unexpected(sessions::export_error(written.error().message()));
  co_return *written;
}

}  // namespace corvane::state
