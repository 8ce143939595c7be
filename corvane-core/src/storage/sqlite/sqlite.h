#pragma once
// A thin RAII layer over the SQLite C API for the program's databases: connections, prepared
// statements with positional binds, rows read by column name, a transaction guard and a small
// blocking connection pool. Everything here blocks; callers run it on the blocking pool.
//
// Statements are fixed texts of the repositories; input only ever reaches SQLite as a bound value.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::storage::sqlite {

// A failure with its causes, outermost first: {"failed to open the session database", "unable to
// open database file"}. The driver's own text is always sqlite3_errmsg of the connection.
struct Error {
  std::vector<std::string> chain;

  static Error of(std::string message) { return Error{{std::move(message)}}; }
  // The same failure seen from a caller that adds what it was doing.
  Error context(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
  }
  const std::string& outermost() const { return chain.front(); }
  // Every cause joined to the previous by ": ".
  std::string full() const;
};

template <class T>
using Result = std::expected<T, Error>;

// The largest value an INTEGER column holds: unsigned counts are capped at it before they are bound.
inline constexpr int64_t kMaxInteger = INT64_MAX;
inline int64_t capped(uint64_t value) {
  return value > static_cast<uint64_t>(kMaxInteger) ? kMaxInteger : static_cast<int64_t>(value);
}
// Integers read back as counts or sizes: negative values read as 0.
inline uint64_t to_usize(int64_t value) {
  return value < 0 ? 0 : static_cast<uint64_t>(value);
}

class Statement;

// One open database connection; closed when destroyed.
class Connection {
 public:
  // Opens (and with `create`, creates) the file read-write.
  static Result<Connection> open(const std::string& path, bool create = true);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs fixed SQL text that returns no rows needed (pragmas, schema, BEGIN).
  Result<void> execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The single integer the statement returns (a pragma's value, a COUNT(*)).
  Result<int64_t> query_integer(std::string_view sql);
  Result<std::string> query_text(std::string_view sql);
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // An error carrying sqlite3_errmsg.
  Error error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Which columns a row holds, by name; built once per statement.
using ColumnMap = std::unordered_map<std::string, int>;

// The current row of a stepping statement. Column reads fail with a clear error for a missing column,
// a NULL in a required one or a value of another type; SQLite never converts one type to another here.
class Row {
 public:
  Result<std::string> text(std::string_view column) const;
  Result<std::optional<std::string>> optional_text(std::string_view column) const;
  Result<int64_t> integer(std::string_view column) const;
  Result<std::optional<int64_t>> optional_integer(std::string_view column) const;
  // A BLOB; an empty BLOB gives empty bytes, NULL gives none.
  Result<std::optional<std::vector<uint8_t>>> optional_blob(std::string_view column) const;
  bool has_column(std::string_view column) const;

 private:
  friend class Statement;
  explicit Row(const Statement& statement) : statement_(statement) {}
  Result<int> index_of(std::string_view column) const;
  const Statement& statement_;
};

// A prepared statement; binds are positional and numbered from 1.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind_null(int index);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<int64_t>& value);
  // Bytes are not copied: they must outlive the statement's next step. An empty span binds an empty
  // BLOB, never NULL; none binds NULL.
  Statement& bind_blob(int index, std::span<const uint8_t> bytes);
  Statement& bind_blob(int index, const std::optional<std::vector<uint8_t>>* bytes);

  // True when a row is ready; false once the statement is done. A bind that failed shows here.
  Result<bool> step();
  // Steps to the end, for statements whose rows are not wanted.
  Result<void> run();
  // Ready to run again, with every parameter back to NULL.
  void reset();
  Row row() const { return Row(*this); }

 private:
  friend class Connection;
  friend class Row;
  Statement(Connection& connection, sqlite3_stmt* stmt);
  void check_bind(int rc);

  Connection* connection_;
  sqlite3_stmt* stmt_;
  ColumnMap columns_;
  std::optional<Error> bind_error_;
};

// BEGIN (deferred) or BEGIN IMMEDIATE; rolled back when destroyed uncommitted.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static Result<Transaction> begin(Connection& connection, Kind kind = Kind::Deferred);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();
  // Ends the transaction now; a failure is the result.
  Result<void> rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

struct PoolOptions {
  std::string path;
  std::size_t max_connections = 4;
  // How long acquire() waits for a free connection; waiters are served in arrival order.
  std::chrono::milliseconds acquire_timeout{30'000};
  // A connection unused for this long, or open for this long, is closed rather than handed out
  // again; zero keeps it.
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds max_lifetime{0};
  // Runs a trivial query on a kept connection before handing it out.
  bool check_before_acquire = false;
  std::chrono::milliseconds busy_timeout{0};
  // Applied to every new connection after the busy time-out (pragmas, in their order).
  std::function<Result<void>(Connection&)> setup;
  // The pool's clock, for idle and lifetime checks.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class Pool;

// A connection borrowed from a pool; given back when destroyed. A connection left inside a
// transaction is closed instead of being kept.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();
  Connection& operator*() { return *connection_; }
  Connection* operator->() { return connection_.get(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection,
                   std::chrono::steady_clock::time_point opened_at);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
  std::chrono::steady_clock::time_point opened_at_;
};

// At most max_connections open at once, none kept as a minimum. Thread-safe; acquire() blocks.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> make(PoolOptions options);
  ~Pool();
  Result<PooledConnection> acquire();
  // Closes the kept connections and refuses later acquires; borrowed ones close when given back.
  void close();
  // For tests and logs.
  std::size_t open_connections() const;
  std::size_t connections_opened() const;
  std::size_t waiting() const;

 private:
  friend class PooledConnection;
  struct State;
  explicit Pool(PoolOptions options);
  Result<std::unique_ptr<Connection>> open_one();
  void give_back(std::unique_ptr<Connection> connection, std::chrono::steady_clock::time_point opened_at);

  PoolOptions options_;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::storage::sqlite
