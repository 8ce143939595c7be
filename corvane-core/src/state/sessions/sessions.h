#pragma once
// The vocabulary of traffic sessions: which exchanges a session takes (its scope), the inputs of the
// session commands, the rows and events the front end and agents list, and the checks every session
// command runs. Messages are shown to the user unchanged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filter/types.h"
#include "models/json_form.h"
#include "models/request_summary.h"
#include "storage/session_entry.h"
#include "storage/session_repository.h"

namespace corvane::state {
class AppState;
// Lets lookups of requests by origin read session entries.
void install_session_request_lookup(const std::shared_ptr<AppState>& state);
}  // namespace corvane::state

namespace corvane::state::sessions {

// What a session takes from the traffic; the JSON object's "kind" names the variant.
struct SessionScope {
  struct All {
    static constexpr std::string_view kTag = "all";
    static constexpr std::string_view kVariantName = "All";
    template <class Self, class V>
    static void json_fields(Self&, V&&) {}
    friend bool operator==(const All&, const All&) = default;
  };
  // Exchanges whose request carries this client application name.
  struct App {
    static constexpr std::string_view kTag = "app";
    static constexpr std::string_view kVariantName = "App";
    std::string name;
    template <class Self, class V>
    static void json_fields(Self& self, V&& visit) {
      visit(models::json_form::Field{"name"}, self.name);
    }
    friend bool operator==(const App&, const App&) = default;
  };
  struct Host {
    static constexpr std::string_view kTag = "host";
    static constexpr std::string_view kVariantName = "Host";
    std::string host;
    template <class Self, class V>
    static void json_fields(Self& self, V&& visit) {
      visit(models::json_form::Field{"host"}, self.host);
    }
    friend bool operator==(const Host&, const Host&) = default;
  };
  struct Query {
    static constexpr std::string_view kTag = "query";
    static constexpr std::string_view kVariantName = "Query";
    filter::types::QueryRuleGroup query;
    template <class Self, class V>
    static void json_fields(Self& self, V&& visit) {
      visit(models::json_form::Field{"query"}, self.query);
    }
    friend bool operator==(const Query&, const Query&) = default;
  };
  // Only the requests picked when the session was created; matches no live traffic.
  struct Selection {
    static constexpr std::string_view kTag = "selection";
    static constexpr std::string_view kVariantName = "Selection";
    template <class Self, class V>
    static void json_fields(Self&, V&&) {}
    friend bool operator==(const Selection&, const Selection&) = default;
  };

  std::variant<All, App, Host, Query, Selection> value;

  static constexpr std::string_view kName = "SessionScope";
  static constexpr std::string_view kTagKey = "kind";

  // The scope a session stores and records with: a trimmed app name, a host as the URL Standard
  // serialises it, a query that tests nothing turned into All.
  std::expected<SessionScope, std::string> normalized() &&;
  friend bool operator==(const SessionScope&, const SessionScope&) = default;
};

enum class SessionCapture : uint8_t { Existing, New, ExistingAndNew };

struct CreateSessionInput {
  std::string name;
  SessionScope scope;
  SessionCapture capture = SessionCapture::Existing;
  std::optional<std::vector<std::string>> request_ids;  // copied instead of the scope's matches
  std::optional<uint64_t> stop_after_secs;

  static constexpr std::string_view kName = "CreateSessionInput";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"name"}, self.name);
    visit(Field{"scope"}, self.scope);
    visit(Field{"capture"}, self.capture);
    visit(Field{"requestIds", Write::WhenPresent, Read::Optional}, self.request_ids);
    visit(Field{"stopAfterSecs", Write::WhenPresent, Read::Optional}, self.stop_after_secs);
  }
  friend bool operator==(const CreateSessionInput&, const CreateSessionInput&) = default;
};

struct RecordSessionInput {
  bool include_existing = false;
  bool replace = false;  // empty the session first
  std::optional<uint64_t> stop_after_secs;

  static constexpr std::string_view kName = "RecordSessionInput";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"includeExisting", Write::Always, Read::Default}, self.include_existing);
    visit(Field{"replace", Write::Always, Read::Default}, self.replace);
    visit(Field{"stopAfterSecs", Write::WhenPresent, Read::Optional}, self.stop_after_secs);
  }
  friend bool operator==(const RecordSessionInput&, const RecordSessionInput&) = default;
};

// Also read from an array: [] or [sanitize].
struct HarExportInput {
  bool sanitize = true;

  static constexpr std::string_view kName = "HarExportInput";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    visit(Field{"sanitize", models::json_form::Write::Always, Read::Default}, self.sanitize);
  }
  friend bool operator==(const HarExportInput&, const HarExportInput&) = default;
};

struct SessionRecordingInfo {
  base::Timestamp started_at;
  std::optional<base::Timestamp> stops_at;  // none: no time limit

  static constexpr std::string_view kName = "SessionRecordingInfo";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"startedAt"}, self.started_at);
    visit(Field{"stopsAt", Write::WhenPresent}, self.stops_at);
  }
  friend bool operator==(const SessionRecordingInfo&, const SessionRecordingInfo&) = default;
};

struct SessionSummary {
  std::string id;
  std::string name;
  SessionScope scope;
  base::Timestamp created_at;
  base::Timestamp updated_at;
  uint64_t request_count = 0;
  std::optional<SessionRecordingInfo> recording;  // only while a live recording runs

  static constexpr std::string_view kName = "SessionSummary";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"scope"}, self.scope);
    visit(Field{"createdAt"}, self.created_at);
    visit(Field{"updatedAt"}, self.updated_at);
    visit(Field{"requestCount"}, self.request_count);
    visit(Field{"recording", Write::WhenPresent}, self.recording);
  }
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

enum class RecordingStopReason : uint8_t { Stopped, Duration, Limit, WriteFailed };

// One entry of a session as listed: the exchange's list row ("id" holding the entry id), then its place.
struct SessionRequestSummary {
  models::RequestSummary row;
  std::string session_id;
  uint64_t sequence = 0;
  std::string original_request_id;  // the id in the live traffic log when stored

  static constexpr std::string_view kName = "SessionRequestSummary";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    models::RequestSummary::json_fields(self.row, visit);
    visit(Field{"sessionId"}, self.session_id);
    visit(Field{"sequence"}, self.sequence);
    visit(Field{"originalRequestId"}, self.original_request_id);
  }
  friend bool operator==(const SessionRequestSummary&, const SessionRequestSummary&) = default;
};

// "sessions:entries"
struct SessionEntriesEvent {
  std::string session_id;
  bool reset = false;  // emptied before these rows were written; a reset carries empty lists
  std::vector<SessionRequestSummary> upserted;
  std::vector<std::string> removed_ids;

  static constexpr std::string_view kName = "SessionEntriesEvent";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"sessionId"}, self.session_id);
    visit(Field{"reset"}, self.reset);
    visit(Field{"upserted"}, self.upserted);
    visit(Field{"removedIds"}, self.removed_ids);
  }
  friend bool operator==(const SessionEntriesEvent&, const SessionEntriesEvent&) = default;
};

// "sessions:recording-stopped"
struct RecordingStoppedEvent {
  std::string session_id;
  std::optional<std::string> name;  // none when no session summary was available
  uint64_t request_count = 0;
  RecordingStopReason reason = RecordingStopReason::Stopped;

  static constexpr std::string_view kName = "RecordingStoppedEvent";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"sessionId"}, self.session_id);
    visit(Field{"name", Write::WhenPresent}, self.name);
    visit(Field{"requestCount"}, self.request_count);
    visit(Field{"reason"}, self.reason);
  }
  friend bool operator==(const RecordingStoppedEvent&, const RecordingStoppedEvent&) = default;
};

// One side of a stored entry, read with at most that side's body.
enum class SessionSide : uint8_t { Request, Response };
struct SessionRequestSide {
  models::RequestDetails details;
  std::optional<uint64_t> request_body_size;  // as stored; the response's travels in the details
};

// One window of a session's entries and how many the session holds.
struct SessionRequestPage {
  std::vector<SessionRequestSummary> summaries;
  uint64_t total = 0;
};

// A live exchange picked for a copy into a session; the copy reads it from the store when its turn
// comes, so a copy of many large exchanges never holds them all.
struct PickedExchange {
  uint64_t capture_sequence = 0;
  std::string id;
};

inline constexpr std::size_t kMaxSessionNameChars = 120;
inline constexpr uint64_t kMaxStopAfterSecs = 86'400;

// The row's scope text read back; a stored scope is not normalised again.
std::expected<SessionScope, std::string> parse_scope(const storage::SessionRow& row);
// The trimmed name, at most 120 characters (scalar values, not bytes).
std::expected<std::string, std::string> validate_session_name(std::string_view name);
// None: no time limit.
std::expected<std::optional<std::chrono::seconds>, std::string> validate_stop_after(
    std::optional<uint64_t> seconds);
std::string session_not_found();
// Fails while 5 sessions record. Reserves nothing: callers hold the recording lock until the new
// recording has begun.
std::expected<void, std::string> ensure_recording_slot(const AppState& state);
std::string export_error(std::string_view io_error);

// From an entry read with bodies up to the preview bound; the sizes are the stored full sizes.
models::RequestDetailsPreview entry_preview(storage::StoredEntry entry);
// From an entry read without bodies.
SessionRequestSummary entry_summary(storage::StoredEntry entry);
// The row announced for an entry just written, matching the row the same entry lists with later.
SessionRequestSummary session_request_summary(std::string_view session_id,
                                              const storage::WrittenEntry& written,
                                              const models::RequestDetails& details);

}  // namespace corvane::state::sessions

namespace corvane::models::json_form {

template <>
struct EnumForm<state::sessions::SessionCapture> {
  static constexpr std::string_view kName = "SessionCapture";
  static constexpr std::array<std::string_view, 3> kSpellings = {"existing", "new", "existingAndNew"};
};
template <>
struct EnumForm<state::sessions::RecordingStopReason> {
  static constexpr std::string_view kName = "RecordingStopReason";
  static constexpr std::array<std::string_view, 4> kSpellings = {"stopped", "duration", "limit",
                                                                 "writeFailed"};
};

}  // namespace corvane::models::json_form
