// The SQLite wrapper: empty blobs and nulls, clear column and driver errors, transactions that roll
// back unless committed, and a pool that bounds, orders, retires and reuses its connections.
#include "storage/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "support/files.h"

namespace corvane::storage::sqlite {
namespace {

using corvane::testing::ScratchDir;

class SqliteTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name = "test.db") const { return (dir_.path() / name).string(); }
  Connection open() {
    auto connection = Connection::open(path());
    EXPECT_TRUE(connection) << connection.error().full();
    return std::move(*connection);
  }
  ScratchDir dir_;
};

TEST_F(SqliteTest, EmptyBlobStaysEmptyAndAbsentStaysNull) {
  Connection db = open();
  ASSERT_TRUE(db.execute("CREATE TABLE t (k INTEGER, b BLOB)"));
  const std::optional<std::vector<uint8_t>> empty = std::vector<uint8_t>{};
  const std::optional<std::vector<uint8_t>> absent;
  const std::optional<std::vector<uint8_t>> bytes = std::vector<uint8_t>{0, 1, 255};
  int key = 0;
  for (const auto* value : {&empty, &absent, &bytes}) {
    auto insert = db.prepare("INSERT INTO t (k, b) VALUES (?, ?)");
    ASSERT_TRUE(insert);
    insert->bind(1, int64_t{key++}).bind_blob(2, value);
    ASSERT_TRUE(insert->run());
  }
  auto types = db.prepare("SELECT typeof(b) AS type, b FROM t ORDER BY k");
  ASSERT_TRUE(types);
  std::vector<std::pair<std::string, std::optional<std::vector<uint8_t>>>> seen;
  while (types->step().value_or(false)) {
    seen.emplace_back(types->row().text("type").value(), types->row().optional_blob("b").value());
  }
  const decltype(seen) expected = {{"blob", empty}, {"null", absent}, {"blob", bytes}};
  EXPECT_EQ(seen, expected);
}

TEST_F(SqliteTest, ColumnReadsFailClearly) {
  Connection db = open();
  auto row = db.prepare("SELECT 'x' AS t, NULL AS n, 7 AS i, x'00' AS b");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->step().value_or(false));
  const Row r = row->row();
  struct Case {
    std::string name;
    Result<void> result;
    std::string message;
  };
  auto drop = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case cases[] = {
      {"missing column", drop(r.text("nope")), "no column \"nope\" in the row"},
      {"null in a required text", drop(r.text("n")), "column \"n\" holds NULL, expected TEXT"},
      {"integer read as text", drop(r.text("i")), "column \"i\" holds INTEGER, expected TEXT"},
      {"text read as integer", drop(r.integer("t")), "column \"t\" holds TEXT, expected INTEGER"},
      {"blob read as text", drop(r.optional_text("b")), "column \"b\" holds BLOB, expected TEXT"},
      {"text read as blob", drop(r.optional_blob("t")), "column \"t\" holds TEXT, expected BLOB"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().full(), c.message) << c.name;
  }
  EXPECT_EQ(r.optional_text("n").value(), std::nullopt);
  EXPECT_EQ(r.optional_integer("i").value(), 7);
}

TEST_F(SqliteTest, ErrorsCarryTheDriversMessage) {
  Connection db = open();
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "near \"SELEC\": syntax error");
  ASSERT_TRUE(db.execute("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('a')"));
  auto duplicate = db.execute("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().full(), "UNIQUE constraint failed: t.k");
  EXPECT_EQ(std::move(duplicate.error()).context("saving").full(), "saving: UNIQUE constraint failed: t.k");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection db = open();
  ASSERT_TRUE(db.execute("CREATE TABLE t (k INTEGER)"));
  {
    auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(db.query_integer("SELECT group_concat(k) = '2' FROM t").value(), 1);
}

TEST_F(SqliteTest, PoolOpensAtMostItsLimitAndReusesConnections) {
  int setups = 0;
  PoolOptions options;
  options.path = path();
  options.max_connections = 2;
  options.acquire_timeout = std::chrono::milliseconds(20);
  options.setup = [&](Connection& c) {
    ++setups;
    return c.execute("PRAGMA foreign_keys = ON");
  };
  auto pool = Pool::make(std::move(options));
  {
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->query_integer("PRAGMA foreign_keys").value(), 1);
    auto c = pool->acquire();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().full(), "timed out after 20 ms waiting for a database connection");
  }
  auto again = pool->acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(pool->connections_opened(), 2u);
  EXPECT_EQ(setups, 2);
}

TEST_F(SqliteTest, PoolServesWaitersInArrivalOrder) {
  PoolOptions options;
  options.path = path();
  options.max_connections = 1;
  auto pool = Pool::make(std::move(options));
  std::optional<Result<PooledConnection>> held(pool->acquire());
  ASSERT_TRUE(*held);
  std::mutex mutex;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto c = pool->acquire();
      std::lock_guard lock(mutex);
      if (c) served.push_back(i);
    });
    while (pool->waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
}

TEST_F(SqliteTest, PoolRetiresIdleAndOldConnections) {
  auto now = std::chrono::steady_clock::time_point{};
  PoolOptions options;
  options.path = path();
  options.idle_timeout = std::chrono::minutes(10);
  options.max_lifetime = std::chrono::minutes(30);
  options.check_before_acquire = true;
  options.now = [&] { return now; };
  auto pool = Pool::make(std::move(options));
  auto use = [&] { ASSERT_TRUE(pool->acquire()); };
  use();
  now += std::chrono::minutes(9);
  use();  // kept: idle for less than 10 minutes
  EXPECT_EQ(pool->connections_opened(), 1u);
  now += std::chrono::minutes(10);
  use();  // idle too long
  EXPECT_EQ(pool->connections_opened(), 2u);
  for (int i = 0; i < 4; ++i) {
    now += std::chrono::minutes(8);
    use();
  }
  EXPECT_EQ(pool->connections_opened(), 3u);  // the second reached 30 minutes of age
  EXPECT_EQ(pool->open_connections(), 1u);
}

TEST_F(SqliteTest, ConnectionLeftInATransactionIsNotReused) {
  PoolOptions options;
  options.path = path();
  options.max_connections = 1;
  auto pool = Pool::make(std::move(options));
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute("BEGIN"));
  }
  auto next = pool->acquire();
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->execute("BEGIN"));  // no transaction carried over
  EXPECT_EQ(pool->connections_opened(), 2u);
}

}  // namespace
}  // namespace corvane::storage::sqlite
