#pragma once
// Error reports, messages and breadcrumbs for an outside crash-report service, behind an interface
// of our own so nothing else depends on a client. No client ships with this build: the tracker is
// off unless a build names a DSN and supplies a client, and then every operation on it is a no-op.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::error_tracking {

enum class ErrorTrackingLevel { Fatal, Error, Warning, Info, Debug };
std::string_view level_text(ErrorTrackingLevel level);

struct ErrorTrackingConfig {
  std::optional<std::string> dsn;  // absent or empty: reporting off
  std::optional<std::string> environment;
  std::optional<std::string> release;
  std::optional<float> sample_rate;  // absent: 1.0
  bool debug = false;
};

// An error with its causes, outermost first.
struct ReportedError {
  std::vector<std::string> chain;
};

struct ErrorContext {
  std::vector<std::string> fingerprint;  // empty: the service's own grouping
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::json> extras;
  std::optional<ErrorTrackingLevel> level;
};

struct ErrorTrackingUser {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;       // sent only when it is an IP address
  std::map<std::string, nlohmann::json> data;  // kept here, never sent
};

class BreadcrumbCategory {
 public:
  enum class Kind { Navigation, Http, Query, User, Debug, Custom };
  static BreadcrumbCategory navigation() { return BreadcrumbCategory(Kind::Navigation); }
  static BreadcrumbCategory http() { return BreadcrumbCategory(Kind::Http); }
  static BreadcrumbCategory query() { return BreadcrumbCategory(Kind::Query); }
  static BreadcrumbCategory user() { return BreadcrumbCategory(Kind::User); }
  static BreadcrumbCategory debug() { return BreadcrumbCategory(Kind::Debug); }
  static BreadcrumbCategory custom(std::string text) {
    return BreadcrumbCategory(Kind::Custom, std::move(text));
  }
  std::string text() const;

 private:
  explicit BreadcrumbCategory(Kind kind, std::string custom = {}) : kind_(kind), custom_(std::move(custom)) {}
  Kind kind_;
  std::string custom_;
};

struct ErrorTrackingBreadcrumb {
  BreadcrumbCategory category = BreadcrumbCategory::debug();
  std::optional<std::string> message;
  std::optional<std::map<std::string, nlohmann::json>> data;
  std::optional<ErrorTrackingLevel> level;  // absent: info
  std::optional<double> timestamp;          // seconds since the epoch; absent: now
};

class ErrorTrackerScope {
 public:
  virtual ~ErrorTrackerScope() = default;
  virtual void set_tag(std::string_view key, std::string_view value) = 0;
  virtual void set_extra(std::string_view key, nlohmann::json value) = 0;
  virtual void set_user(std::optional<ErrorTrackingUser> user) = 0;
  virtual void set_level(ErrorTrackingLevel level) = 0;
  virtual void set_fingerprint(std::vector<std::string> fingerprint) = 0;
  virtual void add_breadcrumb(ErrorTrackingBreadcrumb breadcrumb) = 0;
  virtual void clear() = 0;
};

// Report ids are 36-character lower-case hyphenated UUIDs.
class ErrorTracker {
 public:
  virtual ~ErrorTracker() = default;
  virtual std::optional<std::string> capture_error(const ReportedError& error) = 0;
  virtual std::optional<std::string> capture_error_with_context(const ReportedError& error,
                                                                const ErrorContext& context) = 0;
  virtual std::optional<std::string> capture_message(std::string_view message, ErrorTrackingLevel level) = 0;
  virtual std::optional<std::string> capture_message_with_context(std::string_view message,
                                                                  ErrorTrackingLevel level,
                                                                  const ErrorContext& context) = 0;
  virtual void add_breadcrumb(ErrorTrackingBreadcrumb breadcrumb) = 0;
  virtual void set_user(std::optional<ErrorTrackingUser> user) = 0;
  virtual void set_tag(std::string_view key, std::string_view value) = 0;
  virtual void set_extra(std::string_view key, nlohmann::json value) = 0;
  virtual void configure_scope(const std::function<void(ErrorTrackerScope&)>& configure) = 0;
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  virtual bool is_enabled() const = 0;
};

// --- the client seam ---

// A breadcrumb as the service gets it: defaults filled in.
struct SentBreadcrumb {
  std::string category;
  std::optional<std::string> message;
  std::optional<std::map<std::string, nlohmann::json>> data;
  ErrorTrackingLevel level = ErrorTrackingLevel::Info;
  double timestamp = 0;
};

// A user as the service gets it: no data, an IP address only when it is one.
struct SentUser {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
};

// One scope of the calling thread: what a report made under it carries.
struct ReportScope {
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::json> extras;
  std::optional<SentUser> user;
  std::optional<ErrorTrackingLevel> level;
  std::vector<std::string> fingerprint;
  std::vector<SentBreadcrumb> breadcrumbs;
};

struct ReportEvent {
  std::optional<ReportedError> error;  // a captured error, or
  std::optional<std::string> message;  // a captured message
  ErrorTrackingLevel level = ErrorTrackingLevel::Error;
  ReportScope scope;
};

// The DSN's parts: "{scheme}://{public_key}[:{secret}]@{host}[:{port}]/{path/}{project_id}".
struct ParsedDsn {
  std::string scheme;
  std::string public_key;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;
  std::string project_id;
};
std::optional<ParsedDsn> parse_dsn(std::string_view dsn);

struct CrashReportClientOptions {
  ParsedDsn dsn;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  float sample_rate = 1.0f;
  bool debug = false;
};

class CrashReportClient {
 public:
  virtual ~CrashReportClient() = default;
  virtual bool is_active() const = 0;
  // The service's event id; all zeros when nothing was sent.
  virtual std::string capture(const ReportEvent& event) = 0;
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};

using CrashReportClientFactory =
    std::function<std::shared_ptr<CrashReportClient>(const CrashReportClientOptions& options)>;

class CrashReportErrorTracker final : public ErrorTracker {
 public:
  // Never fails: without a usable DSN or client the tracker is off, with one warning. `start` is
  // how the client is made; this build has none, so a DSN alone cannot switch reporting on.
  static std::shared_ptr<CrashReportErrorTracker> create(ErrorTrackingConfig config,
                                                         CrashReportClientFactory start = {});
  ~CrashReportErrorTracker() override;

  std::optional<std::string> capture_error(const ReportedError& error) override;
  std::optional<std::string> capture_error_with_context(const ReportedError& error,
                                                        const ErrorContext& context) override;
  std::optional<std::string> capture_message(std::string_view message, ErrorTrackingLevel level) override;
  std::optional<std::string> capture_message_with_context(std::string_view message, ErrorTrackingLevel level,
                                                          const ErrorContext& context) override;
  void add_breadcrumb(ErrorTrackingBreadcrumb breadcrumb) override;
  void set_user(std::optional<ErrorTrackingUser> user) override;
  void set_tag(std::string_view key, std::string_view value) override;
  void set_extra(std::string_view key, nlohmann::json value) override;
  void configure_scope(const std::function<void(ErrorTrackerScope&)>& configure) override;
  bool flush(std::chrono::milliseconds timeout) override;
  bool is_enabled() const override;

 private:
  CrashReportErrorTracker(bool enabled, std::shared_ptr<CrashReportClient> client);
  std::optional<std::string> send(ReportEvent event, const ErrorContext* context);

  std::shared_ptr<std::shared_mutex> enabled_mu_ = std::make_shared<std::shared_mutex>();
  bool enabled_ = false;
  std::shared_ptr<CrashReportClient> client_;
  uint64_t id_;  // keys this tracker's scopes on each thread
};

// Boot's configuration: the build's DSN, environment "production", release "corvane@{version}".
ErrorTrackingConfig boot_error_tracking_config();

}  // namespace corvane::error_tracking
