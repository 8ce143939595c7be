// Error reports, messages and breadcrumbs for an outside crash-report service, behind an interface of our own
// so nothing else depends on a client.

#include "telemetry/error_tracking.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <mutex>

#include "corvane_telemetry_settings.h"
#include "corvane_version.h"

namespace corvane::error_tracking {
namespace {

// Carries errors, messages and breadcrumbs from callers to a crash-report client, together with
// the tags, user and level set on the calling thread. create() parses the DSN and starts the
// client, or returns a tracker that is off and holds no client. The setters edit the thread's
// scope in place, while the captures go through send(), which copies that scope, lays any context
// over the copy and hands the event to the client. The public methods ask is_enabled() before they
// touch the client, since it is null in a tracker that is off.
constexpr std::string_view kNilId = "00000000-0000-0000-0000-000000000000";

// Numbers are not reused, so a new tracker cannot pick up scopes that an earlier one left in a
// thread's map.
std::atomic<uint64_t> next_tracker_id{1};

// Each thread's scopes, per tracker: the bottom one lasts, context captures push and pop above it.
std::vector<ReportScope>& thread_scopes(uint64_t tracker) {
  // Thread-local, so no lock is needed, and a tag set on one thread does not show in reports sent
  // from another.
  thread_local std::map<uint64_t, std::vector<ReportScope>> scopes;
  auto& stack = scopes[tracker];
  // Callers use back() straight away, so the stack must hold at least one scope on return.
  if (stack.empty()) stack.emplace_back();
  return stack;
}

SentBreadcrumb to_sent(ErrorTrackingBreadcrumb breadcrumb) {
  SentBreadcrumb sent;
  sent.category = breadcrumb.category.text();
  sent.message = std::move(breadcrumb.message);
  sent.data = std::move(breadcrumb.data);
  sent.level = breadcrumb.level.value_or(ErrorTrackingLevel::Info);
  // Seconds since the clock's epoch with a fraction, so 1500 ms becomes 1.5.
  sent.timestamp = breadcrumb.timestamp.value_or(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  return sent;
}

// An IP address that does not parse is dropped on its own, for example one with a part of 256; id,
// email and username are still sent.
std::optional<SentUser> to_sent(std::optional<ErrorTrackingUser> user) {
  if (!user) return std::nullopt;
  SentUser sent{std::move(user->id), std::move(user->email), std::move(user->username), std::nullopt};
  if (user->ip_address) {
    boost::system::error_code bad;
    (void)boost::asio::ip::make_address(*user->ip_address, bad);
    if (!bad) sent.ip_address = std::move(user->ip_address);
  }
  return sent;
}

// Writes straight into the scope it was given, so changes count from the next report on that
// thread. It holds only a reference and must not outlive the scope.
class ScopeEditor final : public ErrorTrackerScope {
 public:
  explicit ScopeEditor(ReportScope& scope) : scope_(scope) {}
  void set_tag(std::string_view key, std::string_view value) override {
    scope_.tags[std::string(key)] = std::string(value);
  }
  void set_extra(std::string_view key, nlohmann::json value) override {
    scope_.extras[std::string(key)] = std::move(value);
  }
  // None clears the user set before.
  void set_user(std::optional<ErrorTrackingUser> user) override { scope_.user = to_sent(std::move(user)); }
  void set_level(ErrorTrackingLevel level) override { scope_.level = level; }
  void set_fingerprint(std::vector<std::string> fingerprint) override {
    scope_.fingerprint = std::move(fingerprint);
  }
  void add_breadcrumb(ErrorTrackingBreadcrumb breadcrumb) override {
    scope_.breadcrumbs.push_back(to_sent(std::move(breadcrumb)));
  }
  void clear() override { scope_ = ReportScope{}; }

 private:
  ReportScope& scope_;
};

}  // namespace

std::string_view level_text(ErrorTrackingLevel level) {
  switch (level) {
    case ErrorTrackingLevel::Fatal:
      return "fatal";
    case ErrorTrackingLevel::Error:
      return "error";
    case ErrorTrackingLevel::Warning:
      return "warning";
    case ErrorTrackingLevel::Info:
      return "info";
    case ErrorTrackingLevel::Debug:
      return "debug";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

std::string BreadcrumbCategory::text() const {
  switch (kind_) {
    case Kind::Navigation:
      return "navigation";
    case Kind::Http:
      return "http";
    case Kind::Query:
      return "query";
    case Kind::User:
      return "user";
    case Kind::Debug:
      return "debug";
    case Kind::Custom:
      return custom_;
  }
  return custom_;
}

// Splits scheme, key, host, optional port, path and project id from left to right, and gives none
// as soon as a required part is missing. The scheme is compared as written, so upper case is
// refused.
std::optional<ParsedDsn> parse_dsn(std::string_view dsn) {
  ParsedDsn out;
  const auto scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  out.scheme = std::string(dsn.substr(0, scheme_end));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  std::string_view rest = dsn.substr(scheme_end + 3);
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = rest.substr(0, at);
  // Only the part before a colon is the public key; whatever follows it up to the '@' is
  // discarded.
  if (const auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  if (key.empty()) return std::nullopt;
  out.public_key = std::string(key);
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    uint16_t port = 0;
    const auto digits = authority.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole text after the colon must be a number that fits 16 bits: 70000 is out of range,
    // "80x" stops before the end, and an empty port has no digits.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    out.port = port;
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  out.host = std::string(authority);
  std::string_view path = rest.substr(slash + 1);
  const auto last = path.rfind('/');
  // The project id is the last segment and the rest is the path: "a/b/42" gives project "42" and
  // path "a/b", while "42" alone gives an empty path. A trailing slash leaves no project and is
  // refused.
  const std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  if (project.empty()) return std::nullopt;
  out.path = last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
  out.project_id = std::string(project);
  return out;
}

// The result is never null: each failure gives a tracker that is off, so callers can use it
// without a check.
std::shared_ptr<CrashReportErrorTracker> CrashReportErrorTracker::create(ErrorTrackingConfig config,
                                                                         CrashReportClientFactory start) {
  auto off = [] {
    return std::shared_ptr<CrashReportErrorTracker>(new CrashReportErrorTracker(false, nullptr));
  };
  if (!config.dsn || config.dsn->empty()) {
    spdlog::warn("[CrashReportErrorTracker] No DSN provided; crash reporting will not be initialised");
    return off();
  }
  // A DSN that does not parse counts as none; with no client there is nothing to start either way.
  const auto dsn = parse_dsn(*config.dsn);
  std::shared_ptr<CrashReportClient> client;
  if (dsn && start)
    client = start(CrashReportClientOptions{*dsn, config.release, config.environment,
                                            config.sample_rate.value_or(1.0f), config.debug});
  if (!client || !client->is_active()) {
    spdlog::warn("[CrashReportErrorTracker] Failed to initialize - DSN may be invalid");
    // The tracker returned next holds no client, so its destructor would not close this one.
    if (client) client->close();
    return off();
  }
  spdlog::info("[CrashReportErrorTracker] Initialized successfully");
  return std::shared_ptr<CrashReportErrorTracker>(new CrashReportErrorTracker(true, std::move(client)));
}

CrashReportErrorTracker::CrashReportErrorTracker(bool enabled, std::shared_ptr<CrashReportClient> client)
    : enabled_(enabled), client_(std::move(client)), id_(next_tracker_id.fetch_add(1)) {}

CrashReportErrorTracker::~CrashReportErrorTracker() {
  if (client_) client_->close();
}

bool CrashReportErrorTracker::is_enabled() const {
  // Shared, so threads that only ask do not block one another. The lock ends with this call, so
  // the answer is a snapshot.
  std::shared_lock lock(*enabled_mu_);
  return enabled_;
}

// Gives the client's id for the report, or none when the tracker is off or the client answers with
// an empty or all-zero id.
std::optional<std::string> CrashReportErrorTracker::send(ReportEvent event, const ErrorContext* context) {
  if (!is_enabled()) return std::nullopt;
  auto& stack = thread_scopes(id_);
  // A copy, so the merge below leaves the thread's scope as it was. With "area" set to "ui" on the
  // thread and "sync" in the context, this report says "sync" and the next one "ui" again.
  ReportScope scope = stack.back();
  if (context != nullptr && client_->is_active()) {
    // A temporary scope of its own: nothing of the context outlives this one report.
    for (const auto& [k, v] : context->tags) scope.tags[k] = v;
    for (const auto& [k, v] : context->extras) scope.extras[k] = v;
    // An empty fingerprint or an absent level in the context keeps the scope's own.
    if (!context->fingerprint.empty()) scope.fingerprint = context->fingerprint;
    if (context->level) scope.level = context->level;
  }
  // The scope's level wins over the one passed to the capture: an Info message under a scope set
  // to Warning goes out as Warning. This has to be read before the scope is moved into the event.
  if (scope.level) event.level = *scope.level;
  event.scope = std::move(scope);
  std::string id = client_->capture(event);
  if (id.empty() || id == kNilId) return std::nullopt;
  return id;
}

std::optional<std::string> CrashReportErrorTracker::capture_error(const ReportedError& error) {
  // Error is only the starting level; send() replaces it when the scope or context sets one.
  return send(ReportEvent{error, std::nullopt, ErrorTrackingLevel::Error, {}}, nullptr);
}
std::optional<std::string> CrashReportErrorTracker::capture_error_with_context(const ReportedError& error,
                                                                               const ErrorContext& context) {
  return send(ReportEvent{error, std::nullopt, ErrorTrackingLevel::Error, {}}, &context);
}
std::optional<std::string> CrashReportErrorTracker::capture_message(std::string_view message,
                                                                    ErrorTrackingLevel level) {
  return send(ReportEvent{std::nullopt, std::string(message), level, {}}, nullptr);
}
std::optional<std::string> CrashReportErrorTracker::capture_message_with_context(
    std::string_view message, ErrorTrackingLevel level, const ErrorContext& context) {
  return send(ReportEvent{std::nullopt, std::string(message), level, {}}, &context);
}

void CrashReportErrorTracker::add_breadcrumb(ErrorTrackingBreadcrumb breadcrumb) {
  if (!is_enabled()) return;
  ScopeEditor(thread_scopes(id_).back()).add_breadcrumb(std::move(breadcrumb));
}
void CrashReportErrorTracker::set_user(std::optional<ErrorTrackingUser> user) {
  if (!is_enabled()) return;
  ScopeEditor(thread_scopes(id_).back()).set_user(std::move(user));
}
void CrashReportErrorTracker::set_tag(std::string_view key, std::string_view value) {
  if (!is_enabled()) return;
  ScopeEditor(thread_scopes(id_).back()).set_tag(key, value);
}
void CrashReportErrorTracker::set_extra(std::string_view key, nlohmann::json value) {
  if (!is_enabled()) return;
  ScopeEditor(thread_scopes(id_).back()).set_extra(key, std::move(value));
}
// Runs the callback at once on the calling thread, or not at all when the tracker is off or its
// client inactive. The editor lives on this stack frame, so the callback must not keep the
// reference. Edits made before an exception stay in the scope.
void CrashReportErrorTracker::configure_scope(const std::function<void(ErrorTrackerScope&)>& configure) {
  if (!is_enabled() || !client_->is_active()) return;
  ScopeEditor editor(thread_scopes(id_).back());
  configure(editor);
}
bool CrashReportErrorTracker::flush(std::chrono::milliseconds timeout) {
  // With the tracker off nothing is waiting to be sent, so this counts as flushed.
  if (!is_enabled()) return true;
  return client_->flush(timeout);
}

ErrorTrackingConfig boot_error_tracking_config() {
  ErrorTrackingConfig config;
  // If this is empty, create() logs a warning and returns a tracker that is off.
  config.dsn = std::string(CORVANE_CRASH_REPORT_DSN);
  config.environment = "production";
  config.release = std::string("corvane@") + CORVANE_VERSION;
  return config;
}

}  // namespace corvane::error_tracking
