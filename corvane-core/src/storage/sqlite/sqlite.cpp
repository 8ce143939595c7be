// A thin RAII layer over the SQLite C API for the program's databases.

#include "storage/sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace corvane::storage::sqlite {

std::string Error::full() const {
  std::string out;
  for (const auto& part : chain) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

// --- Connection ---

Result<Connection> Connection::open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle exists (and carries the message) unless memory ran out.
    Error error = Error::of(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Connection::error() const {
  return Error::of(sqlite3_errmsg(db_));
}

Result<void> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error());
  }
  if (stmt == nullptr) return std::unexpected(Error::of("empty SQL statement"));
  return Statement(*this, stmt);
}

Result<int64_t> Connection::query_integer(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::unexpected(Error::of("the query returned no row"));
  return sqlite3_column_int64(statement->stmt_, 0);
}

Result<std::string> Connection::query_text(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::unexpected(Error::of("the query returned no row"));
  const auto* text = sqlite3_column_text(statement->stmt_, 0);
  return std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(statement->stmt_, 0)));
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

// --- Statement ---

Statement::Statement(Connection& connection, sqlite3_stmt* stmt) : connection_(&connection), stmt_(stmt) {
  const int count = sqlite3_column_count(stmt_);
  columns_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The first of two columns with one name wins, as a reader by name would expect.
    if (const char* name = sqlite3_column_name(stmt_, i)) columns_.emplace(name, i);
  }
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      columns_(std::move(other.columns_)),
      bind_error_(std::move(other.bind_error_)) {}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = connection_->error();
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text stays an empty text.
  check_bind(sqlite3_bind_text64(stmt_, index, text.data() != nullptr ? text.data() : "", text.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  // sqlite3_bind_blob takes a null pointer (an empty vector's data()) as NULL.
  if (bytes.empty()) {
    check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  } else {
    check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC));
  }
  return *this;
}

Statement& Statement::bind_blob(int index, const std::optional<std::vector<uint8_t>>* bytes) {
  if (bytes == nullptr || !bytes->has_value()) return bind_null(index);
  return bind_blob(index, std::span<const uint8_t>(**bytes));
}

Result<bool> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(connection_->error());
}

Result<void> Statement::run() {
  for (;;) {
    auto has_row = step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

// --- Row ---

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

Error mismatch(std::string_view column, int found, std::string_view expected) {
  return Error::of(fmt::format("column \"{}\" holds {}, expected {}", column, type_name(found), expected));
}

}  // namespace

bool Row::has_column(std::string_view column) const {
  return statement_.columns_.contains(std::string(column));
}

Result<int> Row::index_of(std::string_view column) const {
  const auto it = statement_.columns_.find(std::string(column));
  if (it == statement_.columns_.end())
    return std::unexpected(Error::of(fmt::format("no column \"{}\" in the row", column)));
  return it->second;
}

Result<std::optional<std::string>> Row::optional_text(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(std::move(index.error()));
  sqlite3_stmt* stmt = statement_.stmt_;
  const int type = sqlite3_column_type(stmt, *index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) return std::unexpected(mismatch(column, type, "TEXT"));
  const auto* text = sqlite3_column_text(stmt, *index);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, *index));
  return std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "", size);
}

Result<std::string> Row::text(std::string_view column) const {
  auto value = optional_text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(mismatch(column, SQLITE_NULL, "TEXT"));
  return std::move(**value);
}

Result<std::optional<int64_t>> Row::optional_integer(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(std::move(index.error()));
  const int type = sqlite3_column_type(statement_.stmt_, *index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column, type, "INTEGER"));
  return sqlite3_column_int64(statement_.stmt_, *index);
}

Result<int64_t> Row::integer(std::string_view column) const {
  auto value = optional_integer(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(mismatch(column, SQLITE_NULL, "INTEGER"));
  return **value;
}

Result<std::optional<std::vector<uint8_t>>> Row::optional_blob(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(std::move(index.error()));
  sqlite3_stmt* stmt = statement_.stmt_;
  // column_blob gives null for NULL and for an empty BLOB alike; the type tells them apart.
  const int type = sqlite3_column_type(stmt, *index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) return std::unexpected(mismatch(column, type, "BLOB"));
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, *index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, *index));
  if (data == nullptr) return std::vector<uint8_t>{};
  return std::vector<uint8_t>(data, data + size);
}

// --- Transaction ---

Result<Transaction> Transaction::begin(Connection& connection, Kind kind) {
  auto begun = connection.execute(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)rollback();
}

Result<void> Transaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return std::unexpected(Error::of("the transaction has ended"));
  auto committed = connection->execute("COMMIT");
  // A failed COMMIT can leave the transaction open (SQLITE_BUSY); end it so nothing half-done stays.
  if (!committed && sqlite3_get_autocommit(connection->handle()) == 0) (void)connection->execute("ROLLBACK");
  return committed;
}

Result<void> Transaction::rollback() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return {};
  // SQLite may already have rolled back on its own (after SQLITE_FULL, for one).
  if (sqlite3_get_autocommit(connection->handle()) != 0) return {};
  return connection->execute("ROLLBACK");
}

// --- Pool ---

struct Pool::State {
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point opened_at;
    std::chrono::steady_clock::time_point idle_since;
  };
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<uint64_t> queue;  // tickets of waiting callers, in arrival order
  uint64_t next_ticket = 0;
  std::size_t open = 0;  // borrowed and idle
  std::size_t opened_total = 0;
  std::vector<Idle> idle;
  bool closed = false;
};

std::shared_ptr<Pool> Pool::make(PoolOptions options) {
  return std::shared_ptr<Pool>(new Pool(std::move(options)));
}

Pool::Pool(PoolOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {}

Pool::~Pool() = default;

Result<std::unique_ptr<Connection>> Pool::open_one() {
  auto connection = Connection::open(options_.path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (options_.busy_timeout.count() > 0) connection->set_busy_timeout(options_.busy_timeout);
  if (options_.setup) {
    if (auto set = options_.setup(*connection); !set) return std::unexpected(std::move(set.error()));
  }
  return std::make_unique<Connection>(std::move(*connection));
}

Result<PooledConnection> Pool::acquire() {
  using std::chrono::steady_clock;
  std::vector<std::unique_ptr<Connection>> retired;  // closed after the lock is let go
  std::unique_lock lock(state_->mutex);
  const uint64_t ticket = state_->next_ticket++;
  state_->queue.push_back(ticket);
  const auto deadline = steady_clock::now() + options_.acquire_timeout;
  auto leave_queue = [&] {
    std::erase(state_->queue, ticket);
    state_->changed.notify_all();
  };
  for (;;) {
    if (state_->closed) {
      leave_queue();
      return std::unexpected(Error::of("the connection pool is closed"));
    }
    if (state_->queue.front() == ticket) {
      const auto now = options_.now();
      while (!state_->idle.empty()) {
        State::Idle kept = std::move(state_->idle.back());
        state_->idle.pop_back();
        const bool idle_too_long =
            options_.idle_timeout.count() > 0 && now - kept.idle_since >= options_.idle_timeout;
        const bool too_old =
            options_.max_lifetime.count() > 0 && now - kept.opened_at >= options_.max_lifetime;
        if (idle_too_long || too_old) {
          --state_->open;
          retired.push_back(std::move(kept.connection));
          continue;
        }
        leave_queue();
        lock.unlock();
        retired.clear();
        if (!options_.check_before_acquire || kept.connection->execute("SELECT 1")) {
          return PooledConnection(shared_from_this(), std::move(kept.connection), kept.opened_at);
        }
        // A connection that fails its check is replaced in its slot by a fresh one.
        kept.connection.reset();
        auto fresh = open_one();
        if (!fresh) {
          give_back(nullptr, {});
          return std::unexpected(std::move(fresh.error()));
        }
        {
          std::lock_guard relock(state_->mutex);
          ++state_->opened_total;
        }
        return PooledConnection(shared_from_this(), std::move(*fresh), options_.now());
      }
      if (state_->open < options_.max_connections) {
        ++state_->open;
        ++state_->opened_total;
        leave_queue();
        lock.unlock();
        retired.clear();
        auto fresh = open_one();
        if (!fresh) {
          give_back(nullptr, {});
          return std::unexpected(std::move(fresh.error()));
        }
        return PooledConnection(shared_from_this(), std::move(*fresh), options_.now());
      }
    }
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        steady_clock::now() >= deadline) {
      leave_queue();
      return std::unexpected(Error::of(fmt::format("timed out after {} ms waiting for a database connection",
                                                   options_.acquire_timeout.count())));
    }
  }
}

void Pool::give_back(std::unique_ptr<Connection> connection,
                     std::chrono::steady_clock::time_point opened_at) {
  std::unique_lock lock(state_->mutex);
  if (connection == nullptr || state_->closed) {
    --state_->open;
  } else {
    state_->idle.push_back({std::move(connection), opened_at, options_.now()});
  }
  state_->changed.notify_all();
  lock.unlock();
  // A connection dropped here closes outside the lock.
}

void Pool::close() {
  std::vector<State::Idle> idle;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->open -= state_->idle.size();
    idle.swap(state_->idle);
    state_->changed.notify_all();
  }
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::size_t Pool::connections_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened_total;
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection,
                                   std::chrono::steady_clock::time_point opened_at)
    : pool_(std::move(pool)), connection_(std::move(connection)), opened_at_(opened_at) {}

PooledConnection::~PooledConnection() {
  if (pool_ == nullptr) return;
  // A connection still inside a transaction would hand that transaction to its next user.
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_->handle()) == 0) connection_.reset();
  pool_->give_back(std::move(connection_), opened_at_);
}

}  // namespace corvane::storage::sqlite
