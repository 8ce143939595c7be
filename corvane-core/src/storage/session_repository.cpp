// The traffic-session database, "sessions.db" in the data directory.

#include "storage/session_repository.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "base/clock.h"
#include "base/logging.h"
#include "base/run_blocking.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "storage/persistence/private_paths.h"

namespace corvane::storage {

namespace {

using sqlite::Error;
using sqlite::Result;

spdlog::logger& sessions_log() {
  static const std::shared_ptr<spdlog::logger> instance =
      base::named_logger("corvane_core::storage::session_repository");
  return *instance;
}

constexpr std::string_view kCreateSessions =
    "CREATE TABLE IF NOT EXISTS sessions ( id TEXT PRIMARY KEY, name TEXT NOT NULL, scope TEXT NOT NULL, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, entry_count INTEGER NOT NULL DEFAULT 0, "
    "next_sequence INTEGER NOT NULL DEFAULT 1 )";
constexpr std::string_view kCreateEntries =
    "CREATE TABLE IF NOT EXISTS session_entries ( id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES "
    "sessions(id) ON DELETE CASCADE, capture_key TEXT NOT NULL, sequence INTEGER NOT NULL, record TEXT NOT "
    "NULL, request_body_size INTEGER, response_body_size INTEGER, request_body BLOB, response_body BLOB, "
    "UNIQUE (session_id, capture_key), UNIQUE (session_id, sequence) )";

// Auto-vacuum first: it only takes effect before the first table of a new file exists.
constexpr std::string_view kPragmas[] = {
    "PRAGMA auto_vacuum = INCREMENTAL",
    "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = ON",
    "PRAGMA synchronous = NORMAL",
};

#define SESSION_COLUMNS "SELECT id, name, scope, created_at, updated_at, entry_count FROM sessions"
// Every entry query is built from this one column list; only the bodies are added per query.
#define ENTRY_COLUMNS "SELECT id, session_id, sequence, record, request_body_size, response_body_size"

constexpr std::string_view kListSessions = SESSION_COLUMNS " ORDER BY created_at DESC, id DESC";
constexpr std::string_view kGetSession = SESSION_COLUMNS " WHERE id = ?";
constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (id, name, scope, created_at, updated_at) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kRenameSession =
    "UPDATE sessions SET name = ?, updated_at = ? WHERE id = ? RETURNING id, name, scope, created_at, "
    "updated_at, entry_count";
constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE id = ?";
constexpr std::string_view kResetSession =
    "UPDATE sessions SET entry_count = 0, next_sequence = 1, updated_at = ? WHERE id = ?";
constexpr std::string_view kDeleteEntries = "DELETE FROM session_entries WHERE session_id = ?";
constexpr std::string_view kSessionCounters = "SELECT entry_count, next_sequence FROM sessions WHERE id = ?";
constexpr std::string_view kInsertEntry =
    "INSERT INTO session_entries ( id, session_id, capture_key, sequence, record, request_body_size, "
    "response_body_size, request_body, response_body ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
    "(session_id, capture_key) DO NOTHING";
constexpr std::string_view kUpdateEntry =
    "UPDATE session_entries SET record = ?, request_body_size = ?, response_body_size = ?, request_body = ?, "
    "response_body = ? WHERE session_id = ? AND capture_key = ? RETURNING id, sequence";
constexpr std::string_view kRemoveEntry =
    "DELETE FROM session_entries WHERE session_id = ? AND capture_key = ? RETURNING id";
constexpr std::string_view kUpdateCounters =
    "UPDATE sessions SET entry_count = ?, next_sequence = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kListEntries =
    ENTRY_COLUMNS " FROM session_entries WHERE session_id = ? ORDER BY sequence";
constexpr std::string_view kWindowOldestFirst =
    ENTRY_COLUMNS " FROM session_entries WHERE session_id = ? ORDER BY sequence ASC LIMIT ? OFFSET ?";
constexpr std::string_view kWindowNewestFirst =
    ENTRY_COLUMNS " FROM session_entries WHERE session_id = ? ORDER BY sequence DESC LIMIT ? OFFSET ?";
constexpr std::string_view kEntriesPage = ENTRY_COLUMNS
    ", request_body, response_body FROM session_entries WHERE session_id = ? AND sequence > ? ORDER BY "
    "sequence LIMIT ?";
constexpr std::string_view kEntryWithLimits = ENTRY_COLUMNS
    ", CASE WHEN request_body_size <= ? THEN request_body END AS request_body, CASE WHEN response_body_size "
    "<= ? THEN response_body END AS response_body FROM session_entries WHERE id = ?";

#undef SESSION_COLUMNS
#undef ENTRY_COLUMNS

Result<base::Timestamp> read_time(const sqlite::Row& row, std::string_view column) {
  auto text = row.text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = base::Timestamp::parse(*text);
  if (!parsed) {
    return std::unexpected(Error{{fmt::format("invalid session timestamp {}", base::debug_quoted(*text)),
                                  std::string(base::timestamp_error_message(parsed.error()))}});
  }
  return *parsed;
}

Result<SessionRow> session_from_row(const sqlite::Row& row) {
  SessionRow out;
  auto id = row.text("id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = row.text("name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto scope = row.text("scope");
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto created = read_time(row, "created_at");
  if (!created) return std::unexpected(std::move(created.error()));
  auto updated = read_time(row, "updated_at");
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto count = row.integer("entry_count");
  if (!count) return std::unexpected(std::move(count.error()));
  return SessionRow{std::move(*id), std::move(*name), std::move(*scope),
                    *created,       *updated,         sqlite::to_usize(*count)};
}

// Reads every row of a bound statement as an entry; `skip_unreadable` logs and leaves out a row that
// does not decode instead of failing. Stops after the entry whose bodies pass the budget.
Result<std::vector<StoredEntry>> collect_entries(sqlite::Statement& statement, bool with_bodies,
                                                 bool skip_unreadable,
                                                 std::optional<uint64_t> body_budget_bytes = {}) {
  std::vector<StoredEntry> out;
  uint64_t bodies = 0;
  for (;;) {
    if (body_budget_bytes && bodies > *body_budget_bytes) return out;
    auto has_row = statement.step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return out;
    auto entry = entry_from_row(statement.row(), with_bodies);
    if (entry) {
      bodies += body_bytes(*entry);
      out.push_back(std::move(*entry));
    } else if (skip_unreadable) {
      sessions_log().warn("Skipping unreadable session entry: {}", entry.error().full());
    } else {
      return std::unexpected(std::move(entry.error()));
    }
  }
}

void bind_entry_values(sqlite::Statement& statement, int first, const EncodedEntry& entry) {
  statement.bind(first, std::string_view(entry.record))
      .bind(first + 1, entry.request_body_size)
      .bind(first + 2, entry.response_body_size)
      .bind_blob(first + 3, entry.request_body)
      .bind_blob(first + 4, entry.response_body);
}

}  // namespace

// --- SessionDatabase ---

sqlite::Result<std::shared_ptr<SessionDatabase>> SessionDatabase::open(const std::filesystem::path& data_dir,
                                                                       const base::Clock& clock) {
  const auto path = data_dir / kSessionDatabaseFile;
  sessions_log().info("Opening session database at {}", path.string());
  // SQLite would create the file with its own wider mode, and gives its journals the file's mode; a
  // file that cannot be made here fails the open below with SQLite's own message.
  (void)persistence::create_private_file(path);
  sqlite::PoolOptions options;
  options.path = path.string();
  options.max_connections = 4;
  options.acquire_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::minutes(10);
  options.max_lifetime = std::chrono::minutes(30);
  options.check_before_acquire = true;
  options.busy_timeout = std::chrono::seconds(10);
  options.setup = [](sqlite::Connection& connection) -> Result<void> {
    for (const auto pragma : kPragmas) {
      if (auto set = connection.execute(pragma); !set) return set;
    }
    return {};
  };
  options.now = [&clock] { return clock.monotonic_now(); };
  auto pool = sqlite::Pool::make(std::move(options));

  // One connection at once, so a file that cannot be opened fails here and not at first use.
  {
    auto first = pool->acquire();
    if (!first)
      return std::unexpected(std::move(first.error()).context("failed to open the session database"));
  }
  for (const auto statement : {kCreateSessions, kCreateEntries}) {
    auto connection = pool->acquire();
    auto created =
        connection ? (*connection)->execute(statement) : Result<void>(std::unexpected(connection.error()));
    if (!created) {
      pool->close();
      return std::unexpected(std::move(created.error()));
    }
  }
  return std::shared_ptr<SessionDatabase>(new SessionDatabase(std::move(pool), clock));
}

SessionDatabase::~SessionDatabase() = default;

std::string SessionDatabase::now_text() const {
  return base::Timestamp::now(clock_).to_rfc3339_offset();
}

sqlite::Result<std::vector<SessionRow>> SessionDatabase::list_sessions() {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(kListSessions);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<SessionRow> out;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return out;
    auto row = session_from_row(statement->row());
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
}

sqlite::Result<std::optional<SessionRow>> SessionDatabase::get_session(std::string_view id) {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(kGetSession);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, id);
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::nullopt;
  auto row = session_from_row(statement->row());
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(*row);
}

sqlite::Result<SessionRow> SessionDatabase::create_session(std::string_view name, std::string_view scope) {
  const auto now = base::Timestamp::now(clock_);
  const std::string now_text = now.to_rfc3339_offset();
  SessionRow row{base::new_uuid_v4(), std::string(name), std::string(scope), now, now, 0};
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(kInsertSession);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, std::string_view(row.id))
      .bind(2, name)
      .bind(3, scope)
      .bind(4, std::string_view(now_text))
      .bind(5, std::string_view(now_text));
  if (auto ran = statement->run(); !ran) return std::unexpected(std::move(ran.error()));
  return row;
}

sqlite::Result<std::optional<SessionRow>> SessionDatabase::rename_session(std::string_view id,
                                                                          std::string_view name) {
  const std::string now = now_text();
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(kRenameSession);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, name).bind(2, std::string_view(now)).bind(3, id);
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::nullopt;
  auto row = session_from_row(statement->row());
  if (!row) return std::unexpected(std::move(row.error()));
  // Step to the end so the UPDATE is complete before the connection goes back.
  if (auto ran = statement->run(); !ran) return std::unexpected(std::move(ran.error()));
  return std::move(*row);
}

sqlite::Result<bool> SessionDatabase::delete_session(std::string_view id) {
  bool deleted = false;
  {
    auto connection = pool_->acquire();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto statement = (*connection)->prepare(kDeleteSession);
    if (!statement) return std::unexpected(std::move(statement.error()));
    statement->bind(1, id);
    if (auto ran = statement->run(); !ran) return std::unexpected(std::move(ran.error()));
    deleted = (*connection)->changes() > 0;
  }
  if (deleted) reclaim_space();
  return deleted;
}

void SessionDatabase::reclaim_space() {
  auto connection = pool_->acquire();
  auto vacuumed = connection ? (*connection)->execute("PRAGMA incremental_vacuum")
                             : Result<void>(std::unexpected(std::move(connection.error())));
  if (!vacuumed)
    sessions_log().warn("Could not reclaim session database space: {}", vacuumed.error().outermost());
}

sqlite::Result<bool> SessionDatabase::clear_entries(std::string_view id) {
  const std::string now = now_text();
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Deferred is enough: the first statement is the UPDATE, which takes the write lock.
  auto transaction = sqlite::Transaction::begin(**connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto reset = (*connection)->prepare(kResetSession);
  if (!reset) return std::unexpected(std::move(reset.error()));
  reset->bind(1, std::string_view(now)).bind(2, id);
  if (auto ran = reset->run(); !ran) return std::unexpected(std::move(ran.error()));
  const bool found = (*connection)->changes() > 0;
  if (found) {
    auto remove = (*connection)->prepare(kDeleteEntries);
    if (!remove) return std::unexpected(std::move(remove.error()));
    remove->bind(1, id);
    if (auto ran = remove->run(); !ran) return std::unexpected(std::move(ran.error()));
  }
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  return found;
}

sqlite::Result<EntriesWriteOutcome> SessionDatabase::write_entries(
    std::string_view session_id, std::span<const EntryWrite> writes,
    std::span<const std::string> remove_capture_keys, uint64_t max_entries) {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  sqlite::Connection& db = **connection;
  // The write lock comes before the first read, so two batches never read one next_sequence.
  auto transaction = sqlite::Transaction::begin(db, sqlite::Transaction::Kind::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));

  EntriesWriteOutcome outcome;
  uint64_t entry_count = 0;
  uint64_t next_sequence = 0;
  {
    auto counters = db.prepare(kSessionCounters);
    if (!counters) return std::unexpected(std::move(counters.error()));
    counters->bind(1, session_id);
    auto has_row = counters->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) {
      if (auto rolled = transaction->rollback(); !rolled) return std::unexpected(std::move(rolled.error()));
      return outcome;
    }
    auto count = counters->row().integer("entry_count");
    if (!count) return std::unexpected(std::move(count.error()));
    auto next = counters->row().integer("next_sequence");
    if (!next) return std::unexpected(std::move(next.error()));
    entry_count = sqlite::to_usize(*count);
    next_sequence = sqlite::to_usize(*next);
  }

  auto insert = db.prepare(kInsertEntry);
  if (!insert) return std::unexpected(std::move(insert.error()));
  auto update = db.prepare(kUpdateEntry);
  if (!update) return std::unexpected(std::move(update.error()));
  for (const EntryWrite& write : writes) {
    const EncodedEntry entry = EncodedEntry::encode(*write.details);
    if (entry_count < max_entries) {
      std::string id = base::new_uuid_v4();
      insert->reset();
      insert->bind(1, std::string_view(id))
          .bind(2, session_id)
          .bind(3, std::string_view(write.capture_key))
          .bind(4, sqlite::capped(next_sequence));
      bind_entry_values(*insert, 5, entry);
      if (auto ran = insert->run(); !ran) return std::unexpected(std::move(ran.error()));
      if (db.changes() > 0) {
        outcome.written.push_back(WrittenEntry{std::move(id), write.capture_key, next_sequence});
        ++entry_count;
        ++next_sequence;
        continue;
      }
    }
    // Already stored (or the session is full): update in place, keeping its id and sequence.
    update->reset();
    bind_entry_values(*update, 1, entry);
    update->bind(6, session_id).bind(7, std::string_view(write.capture_key));
    auto has_row = update->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) {
      ++outcome.skipped;
      continue;
    }
    auto id = update->row().text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto sequence = update->row().integer("sequence");
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    if (auto ran = update->run(); !ran) return std::unexpected(std::move(ran.error()));
    outcome.written.push_back(WrittenEntry{std::move(*id), write.capture_key, sqlite::to_usize(*sequence)});
  }

  auto remove = db.prepare(kRemoveEntry);
  if (!remove) return std::unexpected(std::move(remove.error()));
  for (const std::string& key : remove_capture_keys) {
    remove->reset();
    remove->bind(1, session_id).bind(2, std::string_view(key));
    auto has_row = remove->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) continue;
    auto id = remove->row().text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto ran = remove->run(); !ran) return std::unexpected(std::move(ran.error()));
    outcome.removed_ids.push_back(std::move(*id));
    if (entry_count > 0) --entry_count;
  }

  if (!outcome.written.empty() || !outcome.removed_ids.empty()) {
    const std::string now = now_text();
    auto counters = db.prepare(kUpdateCounters);
    if (!counters) return std::unexpected(std::move(counters.error()));
    counters->bind(1, sqlite::capped(entry_count))
        .bind(2, sqlite::capped(next_sequence))
        .bind(3, std::string_view(now))
        .bind(4, session_id);
    if (auto ran = counters->run(); !ran) return std::unexpected(std::move(ran.error()));
  }
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  outcome.session_found = true;
  outcome.entry_count = entry_count;
  return outcome;
}

sqlite::Result<std::vector<StoredEntry>> SessionDatabase::list_entries(std::string_view session_id) {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(kListEntries);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, session_id);
  return collect_entries(*statement, false, true);
}

sqlite::Result<std::vector<StoredEntry>> SessionDatabase::list_entries_window(std::string_view session_id,
                                                                              bool newest_first,
                                                                              uint64_t limit,
                                                                              uint64_t offset) {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(newest_first ? kWindowNewestFirst : kWindowOldestFirst);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, session_id).bind(2, sqlite::capped(limit)).bind(3, sqlite::capped(offset));
  return collect_entries(*statement, false, true);
}

sqlite::Result<std::vector<StoredEntry>> SessionDatabase::list_entries_page(
    std::string_view session_id, uint64_t after_sequence, uint64_t limit,
    std::optional<uint64_t> body_budget_bytes) {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(kEntriesPage);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, session_id).bind(2, sqlite::capped(after_sequence)).bind(3, sqlite::capped(limit));
  return collect_entries(*statement, true, false, body_budget_bytes);
}

sqlite::Result<std::optional<StoredEntry>> SessionDatabase::get_entry_with_limits(
    std::string_view entry_id, std::optional<uint64_t> request_limit,
    std::optional<uint64_t> response_limit) {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = (*connection)->prepare(kEntryWithLimits);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, sqlite::capped(request_limit.value_or(UINT64_MAX)))
      .bind(2, sqlite::capped(response_limit.value_or(UINT64_MAX)))
      .bind(3, entry_id);
  auto entries = collect_entries(*statement, true, false);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) return std::nullopt;
  return std::move(entries->front());
}

sqlite::Result<std::optional<StoredEntry>> SessionDatabase::get_entry(std::string_view entry_id,
                                                                      std::optional<uint64_t> limit) {
  return get_entry_with_limits(entry_id, limit, limit);
}

// --- SessionRepository ---

namespace {

// The blocking operation on the pool; the database handle travels with the job so it outlives it.
template <class F>
auto on_pool(base::BlockingPool& pool, std::shared_ptr<SessionDatabase> database, F operation)
    -> boost::asio::awaitable<std::invoke_result_t<F, SessionDatabase&>> {
  auto job =
      base::run_blocking(pool, [database = std::move(database), operation = std::move(operation)]() mutable {
        return operation(*database);
      });
  co_return co_await std::move(job);
}

}  // namespace

SessionRepository::Async<std::vector<SessionRow>> SessionRepository::list_sessions() const {
  return on_pool(*pool_, database_, [](SessionDatabase& db) { return db.list_sessions(); });
}

SessionRepository::Async<std::optional<SessionRow>> SessionRepository::get_session(std::string id) const {
  return on_pool(*pool_, database_, [id = std::move(id)](SessionDatabase& db) { return db.get_session(id); });
}

SessionRepository::Async<SessionRow> SessionRepository::create_session(std::string name,
                                                                       std::string scope) const {
  return on_pool(*pool_, database_, [name = std::move(name), scope = std::move(scope)](SessionDatabase& db) {
    return db.create_session(name, scope);
  });
}

SessionRepository::Async<std::optional<SessionRow>> SessionRepository::rename_session(
    std::string id, std::string name) const {
  return on_pool(*pool_, database_, [id = std::move(id), name = std::move(name)](SessionDatabase& db) {
    return db.rename_session(id, name);
  });
}

SessionRepository::Async<bool> SessionRepository::delete_session(std::string id) const {
  return on_pool(*pool_, database_,
                 [id = std::move(id)](SessionDatabase& db) { return db.delete_session(id); });
}

boost::asio::awaitable<void> SessionRepository::reclaim_space() const {
  auto job = on_pool(*pool_, database_, [](SessionDatabase& db) {
    db.reclaim_space();
    return true;
  });
  co_await std::move(job);
}

SessionRepository::Async<bool> SessionRepository::clear_entries(std::string id) const {
  return on_pool(*pool_, database_,
                 [id = std::move(id)](SessionDatabase& db) { return db.clear_entries(id); });
}

SessionRepository::Async<EntriesWriteOutcome> SessionRepository::write_entries(
    std::string session_id, std::vector<EntryWrite> writes, std::vector<std::string> remove_capture_keys,
    uint64_t max_entries) const {
  return on_pool(*pool_, database_,
                 [session_id = std::move(session_id), writes = std::move(writes),
                  remove = std::move(remove_capture_keys), max_entries](SessionDatabase& db) {
                   return db.write_entries(session_id, writes, remove, max_entries);
                 });
}

SessionRepository::Async<std::vector<StoredEntry>> SessionRepository::list_entries(
    std::string session_id) const {
  return on_pool(*pool_, database_,
                 [id = std::move(session_id)](SessionDatabase& db) { return db.list_entries(id); });
}

SessionRepository::Async<std::vector<StoredEntry>> SessionRepository::list_entries_window(
    std::string session_id, bool newest_first, uint64_t limit, uint64_t offset) const {
  return on_pool(*pool_, database_,
                 [id = std::move(session_id), newest_first, limit, offset](SessionDatabase& db) {
                   return db.list_entries_window(id, newest_first, limit, offset);
                 });
}

SessionRepository::Async<std::vector<StoredEntry>> SessionRepository::list_entries_page(
    std::string session_id, uint64_t after_sequence, uint64_t limit,
    std::optional<uint64_t> body_budget_bytes) const {
  return on_pool(*pool_, database_,
                 [id = std::move(session_id), after_sequence, limit, body_budget_bytes](SessionDatabase& db) {
                   return db.list_entries_page(id, after_sequence, limit, body_budget_bytes);
                 });
}

SessionRepository::Async<std::optional<StoredEntry>> SessionRepository::get_entry_with_limits(
    std::string entry_id, std::optional<uint64_t> request_limit,
    std::optional<uint64_t> response_limit) const {
  return on_pool(*pool_, database_,
                 [id = std::move(entry_id), request_limit, response_limit](SessionDatabase& db) {
                   return db.get_entry_with_limits(id, request_limit, response_limit);
                 });
}

SessionRepository::Async<std::optional<StoredEntry>> SessionRepository::get_entry(
    std::string entry_id, std::optional<uint64_t> limit) const {
  return on_pool(*pool_, database_,
                 [id = std::move(entry_id), limit](SessionDatabase& db) { return db.get_entry(id, limit); });
}

}  // namespace corvane::storage
