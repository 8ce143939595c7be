#include "state/sessions.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <utility>

#include "base/ascii.h"
#include "base/run_blocking.h"
#include "base/unicode.h"
#include "base/url.h"
#include "models/json_text_read.h"
#include "state/app_state_fields.h"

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

boost::asio::awaitable<std::expected<std::shared_ptr<const storage::SessionRepository>, std::string>>
AppState::session_repository() const {
  using Opened = std::expected<std::shared_ptr<const storage::SessionRepository>, std::string>;
  Fields& f = *f_;
  auto opening = f.session_repository.get_or_open<std::string>([&f]() -> boost::asio::awaitable<Opened> {
    auto job =
        base::run_blocking(f.pool, [&f] { return storage::SessionDatabase::open(f.data_dir, f.clock); });
    auto database = co_await std::move(job);
    if (!database) co_return std::unexpected("Sessions are unavailable: " + database.error().full());
    co_return std::make_shared<const storage::SessionRepository>(std::move(*database), f.pool);
  });
  co_return co_await std::move(opening);
}

}  // namespace corvane::state
