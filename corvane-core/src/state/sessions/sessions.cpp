// Session scopes, the checks of session commands and the rows they list.

#include "state/sessions/sessions.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <utility>

#include "base/ascii.h"
#include "base/logging.h"
#include "base/run_blocking.h"
#include "base/unicode.h"
#include "base/url.h"
#include "filter/evaluator.h"
#include "models/json_text_read.h"
#include "state/app_state_fields.h"
#include "state/sessions/session_recorder.h"

namespace corvane::state::sessions {

namespace {

constexpr std::string_view kHostMessage = "Enter a host name such as api.example.com, without a port or path";

bool is_ipv6_text(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::expected<std::string, std::string> normalize_host(std::string_view raw) {
  std::string host(base::trim_white_space(raw));
  for (char& c : host) c = base::ascii_lowercase(c);
  std::string candidate = host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    candidate = host.substr(1, host.size() - 2);
  if (is_ipv6_text(candidate)) {
    host = "[" + candidate + "]";
  } else {
    for (std::size_t pos = 0; pos < host.size();) {
      const auto step = base::decode_utf8_step(host, pos);
      if (step.valid && (base::is_white_space(step.value) ||
                         std::u32string_view(U":/\\?#@[]").find(step.value) != std::u32string_view::npos)) {
        return std::unexpected(std::string(kHostMessage));
      }
      pos += step.length;
    }
  }
  auto url = base::parse_url(fmt::format("http://{}/", host));
  if (!url || !url->has_host()) return std::unexpected(std::string(kHostMessage));
  return std::string(url->host());
}

}  // namespace

std::expected<SessionScope, std::string> SessionScope::normalized() && {
  if (auto* app = std::get_if<App>(&value)) {
    const auto name = base::trim_white_space(app->name);
    if (name.empty()) return std::unexpected(std::string("Choose the app to collect requests from"));
    return SessionScope{App{std::string(name)}};
  }
  if (auto* host = std::get_if<Host>(&value)) {
    auto normalized_host = normalize_host(host->host);
    if (!normalized_host) return std::unexpected(std::move(normalized_host.error()));
    return SessionScope{Host{std::move(*normalized_host)}};
  }
  if (auto* query = std::get_if<Query>(&value)) {
    // A query that would test nothing takes all traffic.
    if (auto checked = filter::evaluator::check_regex_patterns(query->query); !checked)
      return std::unexpected(std::move(checked.error()));
    if (!filter::types::query_has_active_rules(query->query)) return SessionScope{All{}};
  }
  return std::move(*this);
}

std::expected<SessionScope, std::string> parse_scope(const storage::SessionRow& row) {
  auto scope = models::json_form::from_json_text<SessionScope>(row.scope);
  if (!scope) return std::unexpected(fmt::format("This session's scope cannot be read: {}", scope.error()));
  return std::move(*scope);
}

std::expected<std::string, std::string> validate_session_name(std::string_view name) {
  const auto trimmed = base::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(std::string("Enter a name for the session"));
  if (base::count_scalar_values(trimmed) > kMaxSessionNameChars)
    return std::unexpected(
        fmt::format("Use {} characters or fewer for the session name", kMaxSessionNameChars));
  return std::string(trimmed);
}

std::expected<std::optional<std::chrono::seconds>, std::string> validate_stop_after(
    std::optional<uint64_t> seconds) {
  if (!seconds) return std::nullopt;
  if (*seconds == 0 || *seconds > kMaxStopAfterSecs)
    return std::unexpected(
        fmt::format("A timed recording lasts from 1 second to {} hours", kMaxStopAfterSecs / 3600));
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds));
}

std::string session_not_found() {
  return "This session no longer exists";
}

std::expected<void, std::string> ensure_recording_slot(const AppState& state) {
  if (state.session_recorder().recordings()->size() >= session_recorder::kMaxLiveRecordings)
    return std::unexpected(fmt::format("{} sessions are already recording. Stop one to start another.",
                                       session_recorder::kMaxLiveRecordings));
  return {};
}

std::string export_error(std::string_view io_error) {
  return fmt::format("Could not write the HAR file: {}", io_error);
}

models::RequestDetailsPreview entry_preview(storage::StoredEntry entry) {
  models::RequestDetailsPreview preview;
  preview.request = std::move(entry.details.request);
  preview.response = std::move(entry.details.response);
  preview.request_body_size = entry.request_body_size;
  preview.response_body_size = entry.response_body_size;
  preview.meta = std::move(entry.details.meta);
  return preview;
}

SessionRequestSummary entry_summary(storage::StoredEntry entry) {
  SessionRequestSummary summary;
  summary.row = models::RequestSummary::from_details(entry.details);
  // Read without bodies, the details have no request body to measure.
  summary.row.request_size = entry.request_body_size;
  summary.session_id = std::move(entry.session_id);
  summary.sequence = entry.sequence;
  summary.original_request_id = std::move(entry.original_request_id);
  return summary;
}

SessionRequestSummary session_request_summary(std::string_view session_id,
                                              const storage::WrittenEntry& written,
                                              const models::RequestDetails& details) {
  SessionRequestSummary summary;
  summary.row = models::RequestSummary::from_details(details);
  summary.row.id = written.id;
  summary.session_id = std::string(session_id);
  summary.sequence = written.sequence;
  summary.original_request_id = details.request.id;
  return summary;
}

}  // namespace corvane::state::sessions

namespace corvane::state {

namespace {

spdlog::logger& sessions_log() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger("corvane_core::state::sessions");
  return *instance;
}

boost::asio::awaitable<RequestDetailsLookupResult> look_up_session_entry(std::weak_ptr<AppState> weak,
                                                                         std::string id) {
  auto state = weak.lock();
  if (!state) co_return std::optional<models::RequestDetails>{};
  auto reading = state->get_session_request_details(std::move(id));
  co_return co_await std::move(reading);
}

}  // namespace

void install_session_request_lookup(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  state->set_request_details_lookup(models::RequestOrigin::Session, [weak](std::string id) {
    return look_up_session_entry(weak, std::move(id));
  });
}

boost::asio::awaitable<std::expected<std::shared_ptr<const storage::SessionRepository>, std::string>>
AppStateSessions::session_repository() const {
  using Opened = std::expected<std::shared_ptr<const storage::SessionRepository>, std::string>;
  Fields& f = fields();
  auto opening = f.session_repository.get_or_open<std::string>([&f]() -> boost::asio::awaitable<Opened> {
    auto job =
        base::run_blocking(f.pool, [&f] { return storage::SessionDatabase::open(f.data_dir, f.clock); });
    auto database = co_await std::move(job);
    if (!database) co_return std::unexpected("Sessions are unavailable: " + database.error().full());
    co_return std::make_shared<const storage::SessionRepository>(std::move(*database), f.pool);
  });
  co_return co_await std::move(opening);
}

session_recorder::SessionRecorder& AppStateSessions::session_recorder() const {
  return fields().session_recorder;
}

void AppStateSessions::note_request_changed(std::string_view id) const {
  fields().session_recorder.note_request_changed(id);
}

void AppStateSessions::detach_pending_session_changes(
    std::optional<std::span<const std::string>> leaving) const {
  fields().session_recorder.detach_pending_session_changes(leaving);
}

// --- queries ---

AppState::SessionAnswer<std::vector<sessions::SessionSummary>> AppStateSessions::get_sessions() const {
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto rows = co_await (*repository)->list_sessions();
  if (!rows) co_return std::unexpected(rows.error().outermost());
  std::vector<sessions::SessionSummary> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(session_summary(std::move(row)));
  co_return out;
}

sessions::SessionSummary AppStateSessions::session_summary(storage::SessionRow row) const {
  sessions::SessionSummary summary;
  if (auto recording = fields().session_recorder.recording(row.id)) summary.recording = recording->info();
  auto scope = sessions::parse_scope(row);
  if (scope) {
    summary.scope = std::move(*scope);
  } else {
    sessions_log().debug("{} session_id={}", scope.error(), row.id);
    summary.scope = sessions::SessionScope{sessions::SessionScope::Selection{}};
  }
  summary.id = std::move(row.id);
  summary.name = std::move(row.name);
  summary.created_at = row.created_at;
  summary.updated_at = row.updated_at;
  summary.request_count = row.entry_count;
  return summary;
}

AppState::SessionAnswer<std::optional<sessions::SessionSummary>> AppStateSessions::get_session_summary(
    std::string id) const {
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto row = co_await (*repository)->get_session(std::move(id));
  if (!row) co_return std::unexpected(row.error().outermost());
  if (!*row) co_return std::nullopt;
  co_return session_summary(std::move(**row));
}

AppState::SessionAnswer<std::optional<models::RequestDetails>> AppStateSessions::get_session_request_details(
    std::string entry_id) const {
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto entry = co_await (*repository)->get_entry(std::move(entry_id), std::nullopt);
  if (!entry) co_return std::unexpected(entry.error().outermost());
  if (!*entry) co_return std::nullopt;
  co_return std::move((*entry)->details);
}

AppState::SessionAnswer<std::optional<sessions::SessionRequestSide>>
AppStateSessions::get_session_request_side(std::string entry_id, sessions::SessionSide side,
                                           bool with_body) const {
  auto repository = co_await session_repository();
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // No bound reads the asked body whatever its size; a bound of 0 reads only an empty one.
  const std::optional<uint64_t> asked = with_body ? std::nullopt : std::optional<uint64_t>(0);
  const std::optional<uint64_t> none_read = 0;
  const bool request = side == sessions::SessionSide::Request;
  auto entry = co_await (*repository)
                   ->get_entry_with_limits(std::move(entry_id), request ? asked : none_read,
                                           request ? none_read : asked);
  if (!entry) co_return std::unexpected(entry.error().outermost());
  if (!*entry) co_return std::nullopt;
  co_return sessions::SessionRequestSide{std::move((*entry)->details), (*entry)->request_body_size};
}

std::vector<sessions::PickedExchange> AppStateSessions::snapshot_matching(
    const sessions::SessionScope& scope) const {
  std::vector<sessions::PickedExchange> out;
  if (std::holds_alternative<sessions::SessionScope::Selection>(scope.value)) return out;
  const session_recorder::CompiledScope compiled(scope);
  // One evaluator for the walk: each pattern of a query compiles once.
  filter::evaluator::FilterEvaluator evaluator(fields().clock);
  auto take = [&](const models::RequestDetails& details) {
    if (compiled.matches(details, evaluator)) out.push_back({details.capture_sequence, details.request.id});
  };
  // Only what the scope tests is read back from the spool: the save copies each exchange anyway.
  switch (compiled.reads()) {
    case session_recorder::CompiledScope::Reads::Record:
      fields().traffic.for_each_request_meta(take);
      break;
    case session_recorder::CompiledScope::Reads::Head:
      fields().traffic.for_each_request_head(take);
      break;
    case session_recorder::CompiledScope::Reads::Bodies:
      fields().traffic.for_each_request(take);
      break;
  }
  return out;
}

std::vector<sessions::PickedExchange> AppStateSessions::snapshot_requests(
    const std::vector<std::string>& ids) const {
  std::vector<sessions::PickedExchange> out;
  out.reserve(ids.size());
  for (const auto& id : ids)
    fields().traffic.read_request_meta(id, [&](const models::RequestDetails& details) {
      out.push_back({details.capture_sequence, id});
    });
  return out;
}

boost::asio::awaitable<void> AppStateSessions::emit_sessions_changed() const {
  if (app().is_shutting_down()) co_return;
  auto repository = co_await session_repository();
  if (!repository) {
    sessions_log().warn("Could not refresh the session list: {}", repository.error());
    co_return;
  }
  // On the recording writer's thread: every flush that wrote ends with this list, and the next
  // flush waits for it, so it must not queue behind the proxy's blocking work either.
  auto rows = co_await (*repository)->on(fields().session_writer_pool).list_sessions();
  if (!rows) {
    sessions_log().warn("Could not refresh the session list: {}", rows.error().outermost());
    co_return;
  }
  std::vector<sessions::SessionSummary> list;
  list.reserve(rows->size());
  for (auto& row : *rows) list.push_back(session_summary(std::move(row)));
  if (!app().is_shutting_down()) fields().events.emit("sessions:changed", list);
}

void AppStateSessions::emit_session_reset(std::string_view session_id) const {
  if (app().is_shutting_down()) return;
  fields().events.emit("sessions:entries",
                       sessions::SessionEntriesEvent{std::string(session_id), true, {}, {}});
}

}  // namespace corvane::state
