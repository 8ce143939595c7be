#pragma once
// The traffic-session database, "sessions.db" in the data directory: the only code that knows its two
// tables. Every read and write of sessions and their entries is one operation here.
//
// SessionDatabase holds the connection pool and runs each operation blocking, on the calling thread;
// SessionRepository is the shared handle the rest of the program awaits, which runs the same
// operations on the blocking pool. Copies of either share one pool. There is no application lock:
// SQLite serialises writers (WAL, BEGIN IMMEDIATE for batches, a 10 s busy time-out).
//
// Writing entries (the recorder's path): gather EntryWrite values that borrow the exchanges, call
// write_entries with the session id, the capture keys to remove and the session's entry limit, then
// announce outcome.written / outcome.removed_ids. A batch is stored whole or not at all; a session
// that is full still updates the entries it holds and counts the new ones in `skipped`.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "models/exchange.h"
#include "storage/session_entry.h"
#include "storage/sqlite/sqlite.h"

namespace corvane::base {
class BlockingPool;
class Clock;
}  // namespace corvane::base

namespace corvane::storage {

inline constexpr std::string_view kSessionDatabaseFile = "sessions.db";

struct SessionRow {
  std::string id;
  std::string name;
  std::string scope;  // the scope's JSON text as stored; never parsed here
  base::Timestamp created_at;
  base::Timestamp updated_at;
  uint64_t entry_count = 0;
  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

// One exchange to store under its capture key; `details` must outlive the write.
struct EntryWrite {
  std::string capture_key;
  const models::RequestDetails* details = nullptr;
};

struct WrittenEntry {
  std::string id;
  std::string capture_key;
  uint64_t sequence = 0;
  friend bool operator==(const WrittenEntry&, const WrittenEntry&) = default;
};

struct EntriesWriteOutcome {
  std::vector<WrittenEntry> written;     // in batch order; a key given twice shows twice
  std::vector<std::string> removed_ids;  // in the order of the removal list
  uint64_t skipped = 0;                  // new exchanges refused because the session was full
  uint64_t entry_count = 0;              // after the batch
  bool session_found = false;            // false: nothing else is set
  friend bool operator==(const EntriesWriteOutcome&, const EntriesWriteOutcome&) = default;
};

class SessionDatabase {
 public:
  // Opens (creating) data_dir/"sessions.db" with its pool and schema. Errors: the chain
  // {"failed to open the session database", driver message} when the file cannot be opened; a
  // schema failure as the driver's message alone.
  static sqlite::Result<std::shared_ptr<SessionDatabase>> open(const std::filesystem::path& data_dir,
                                                               const base::Clock& clock);
  ~SessionDatabase();

  sqlite::Result<std::vector<SessionRow>> list_sessions();
  sqlite::Result<std::optional<SessionRow>> get_session(std::string_view id);
  sqlite::Result<SessionRow> create_session(std::string_view name, std::string_view scope);
  sqlite::Result<std::optional<SessionRow>> rename_session(std::string_view id, std::string_view name);
  // Whether a session was deleted; its entries go with it and the freed pages back to the disk.
  sqlite::Result<bool> delete_session(std::string_view id);
  // Never fails: a failure is logged.
  void reclaim_space();
  // Whether the session exists; it is emptied and its next entry gets sequence 1.
  sqlite::Result<bool> clear_entries(std::string_view id);
  sqlite::Result<EntriesWriteOutcome> write_entries(std::string_view session_id,
                                                    std::span<const EntryWrite> writes,
                                                    std::span<const std::string> remove_capture_keys,
                                                    uint64_t max_entries);
  // Without bodies; unreadable rows are skipped with a warning.
  sqlite::Result<std::vector<StoredEntry>> list_entries(std::string_view session_id);
  sqlite::Result<std::vector<StoredEntry>> list_entries_window(std::string_view session_id, bool newest_first,
                                                               uint64_t limit, uint64_t offset);
  // With bodies, the entries after `after_sequence`; pass 0 first, then the last sequence received,
  // until a batch comes back empty. An unreadable row fails the call. With a body budget the batch
  // ends early, after the entry whose bodies take it past that many bytes, so a batch of large bodies
  // stays bounded; it always holds at least one entry when any is left.
  sqlite::Result<std::vector<StoredEntry>> list_entries_page(std::string_view session_id,
                                                             uint64_t after_sequence, uint64_t limit,
                                                             std::optional<uint64_t> body_budget_bytes = {});
  // Each body only when its stored size is within its limit (none: no limit).
  sqlite::Result<std::optional<StoredEntry>> get_entry_with_limits(std::string_view entry_id,
                                                                   std::optional<uint64_t> request_limit,
                                                                   std::optional<uint64_t> response_limit);
  sqlite::Result<std::optional<StoredEntry>> get_entry(std::string_view entry_id,
                                                       std::optional<uint64_t> limit);

  const std::shared_ptr<sqlite::Pool>& pool() const { return pool_; }

 private:
  SessionDatabase(std::shared_ptr<sqlite::Pool> pool, const base::Clock& clock)
      : pool_(std::move(pool)), clock_(clock) {}
  std::string now_text() const;

  std::shared_ptr<sqlite::Pool> pool_;
  const base::Clock& clock_;
};

// The async face of SessionDatabase: each operation runs on the blocking pool. Cheap to copy.
class SessionRepository {
 public:
  template <class T>
  using Async = boost::asio::awaitable<sqlite::Result<T>>;

  SessionRepository(std::shared_ptr<SessionDatabase> database, base::BlockingPool& pool)
      : database_(std::move(database)), pool_(&pool) {}

  Async<std::vector<SessionRow>> list_sessions() const;
  Async<std::optional<SessionRow>> get_session(std::string id) const;
  Async<SessionRow> create_session(std::string name, std::string scope) const;
  Async<std::optional<SessionRow>> rename_session(std::string id, std::string name) const;
  Async<bool> delete_session(std::string id) const;
  boost::asio::awaitable<void> reclaim_space() const;
  Async<bool> clear_entries(std::string id) const;
  // The exchanges `writes` points at must stay alive until the await returns.
  Async<EntriesWriteOutcome> write_entries(std::string session_id, std::vector<EntryWrite> writes,
                                           std::vector<std::string> remove_capture_keys,
                                           uint64_t max_entries) const;
  Async<std::vector<StoredEntry>> list_entries(std::string session_id) const;
  Async<std::vector<StoredEntry>> list_entries_window(std::string session_id, bool newest_first,
                                                      uint64_t limit, uint64_t offset) const;
  Async<std::vector<StoredEntry>> list_entries_page(std::string session_id, uint64_t after_sequence,
                                                    uint64_t limit,
                                                    std::optional<uint64_t> body_budget_bytes = {}) const;
  Async<std::optional<StoredEntry>> get_entry_with_limits(std::string entry_id,
                                                          std::optional<uint64_t> request_limit,
                                                          std::optional<uint64_t> response_limit) const;
  Async<std::optional<StoredEntry>> get_entry(std::string entry_id, std::optional<uint64_t> limit) const;

  // The blocking operations, for callers already on the blocking pool (the final flush at exit).
  SessionDatabase& database() const { return *database_; }
  // The same database with its operations run on `pool`.
  SessionRepository on(base::BlockingPool& pool) const { return SessionRepository(database_, pool); }

 private:
  std::shared_ptr<SessionDatabase> database_;
  base::BlockingPool* pool_;
};

}  // namespace corvane::storage
