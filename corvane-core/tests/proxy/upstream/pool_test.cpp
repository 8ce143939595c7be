// The upstream connection pool: which entry a caller gets, the size bound, shared HTTP/2 sessions,
// keys, sweeps of stale entries, and a reaper that ends with its pool.
#include "proxy/upstream/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

namespace corvane::proxy::pool {
namespace {

using namespace std::chrono_literals;

// A connection whose state the test sets. `gone` is what only a look at the socket shows: the
// origin closed the connection while its own state still says idle.
class FakeChannel final : public SenderChannel {
 public:
  boost::asio::awaitable<SendResult> send(UpstreamRequest) override { co_return UpstreamResponse{}; }
  bool is_ready() const override {
    if (on_look) on_look();
    return ready && !gone;
  }
  bool is_closed() const override { return closed || gone; }
  bool can_send_now() const override { return ready && !closed; }
  bool runs_on_this_thread() const override { return here; }
  bool watch_idle(const std::weak_ptr<ConnectionPool>& pool, const PoolKey& key) override {
    if (ended) return false;
    watcher = pool;
    watched_key = key;
    return true;
  }
  // The origin ends the idle connection: its driver tells the pool that watches it.
  void end() {
    ended = true;
    if (auto p = watcher.lock()) p->drop_ended(*watched_key, this);
  }
  bool ready = true;
  bool here = false;   // runs on the caller's loop
  bool ended = false;  // the connection ended while idle
  std::weak_ptr<ConnectionPool> watcher;
  std::optional<PoolKey> watched_key;
  bool closed = false;
  bool gone = false;
  std::function<void()> on_look;  // called where the socket would be looked at
};

// A connection whose close (the end of its last handle) calls `on_close`.
class ClosingChannel final : public SenderChannel {
 public:
  explicit ClosingChannel(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  ~ClosingChannel() override { on_close_(); }
  boost::asio::awaitable<SendResult> send(UpstreamRequest) override { co_return UpstreamResponse{}; }
  bool is_ready() const override { return true; }
  bool is_closed() const override { return false; }

 private:
  std::function<void()> on_close_;
};

struct Conn {
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  UpstreamSender h1() const { return UpstreamSender::http1(channel); }
  UpstreamSender h2() const { return UpstreamSender::http2(channel); }
};

class PoolTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  ConnectionPool pool{90s, 8, clock};
  PoolKey key{PoolScheme::Https, "example.com", 443, 0};
  PeerAddr addr{boost::asio::ip::make_address("127.0.0.1"), 443};
};

TEST_F(PoolTest, NothingForAnUnknownKey) {
  EXPECT_FALSE(pool.checkout(key));
}

TEST_F(PoolTest, Http1NewestFirstSkippingStaleAndClosed) {
  Conn t1, t2, t3;
  pool.checkin(key, t1.h1(), addr);
  clock.advance(10s);
  pool.checkin(key, t2.h1(), addr);
  clock.advance(10s);
  pool.checkin(key, t3.h1(), addr);

  auto first = pool.checkout(key);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->sender.same_connection(t3.h1()));

  // t2 has closed meanwhile; t1 is exactly at the idle timeout, which counts as stale.
  pool.checkin(key, std::move(first->sender), addr);
  t3.channel->ready = false;
  t2.channel->ready = false;
  clock.advance(70s);
  EXPECT_FALSE(pool.checkout(key));
  EXPECT_EQ(pool.idle_http1_count(key), 0u);
}

// With none of the caller's own loop, the newest live entry serves whatever loop it was made on:
// any loop may drive any connection.
TEST_F(PoolTest, TheNewestLiveEntryServesAndTheBucketOutlivesItsLastEntry) {
  Conn older, newer;
  pool.checkin(key, older.h1(), addr);
  pool.checkin(key, newer.h1(), addr);
  newer.channel->gone = true;
  auto got = pool.checkout(key);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->sender.same_connection(older.h1()));
  EXPECT_EQ(pool.idle_http1_count(key), 0u);
}

// A connection of the caller's own loop serves before another loop's, newest such first; with none
// left, the newest of any loop. One of the caller's that the origin closed is dropped and the search
// goes on; a stale one is never taken over a fresh one of another loop.
TEST_F(PoolTest, ConnectionsOfTheCallersLoopServeFirst) {
  Conn mine_old, theirs_old, mine_new, theirs_new;
  mine_old.channel->here = mine_new.channel->here = true;
  for (const auto* c : {&mine_old, &theirs_old, &mine_new, &theirs_new}) pool.checkin(key, c->h1(), addr);
  for (const auto* expected : {&mine_new, &mine_old, &theirs_new, &theirs_old}) {
    auto got = pool.checkout(key);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->sender.same_connection(expected->h1()));
  }

  Conn mine_stale, theirs, mine_gone;
  mine_stale.channel->here = mine_gone.channel->here = true;
  pool.checkin(key, mine_stale.h1(), addr);
  clock.advance(60s);
  pool.checkin(key, theirs.h1(), addr);
  pool.checkin(key, mine_gone.h1(), addr);
  mine_gone.channel->gone = true;
  clock.advance(30s);
  auto got = pool.checkout(key);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->sender.same_connection(theirs.h1()));
  EXPECT_EQ(pool.idle_http1_count(key), 1u);
  EXPECT_FALSE(pool.checkout(key));
}

// A pool watches the idle connections it takes in: one whose connection ends while pooled leaves
// at once, the others stay; one that ended before the pool could watch it is not taken in.
TEST(PoolWatch, AnIdleConnectionThatEndsLeavesThePool) {
  auto pool = ConnectionPool::create(90s, 8);
  const PoolKey key{PoolScheme::Http, "example.com", 80, 0};
  const PeerAddr addr{boost::asio::ip::make_address("127.0.0.1"), 80};
  Conn ends, stays, ended_before;
  pool->checkin(key, ends.h1(), addr);
  pool->checkin(key, stays.h1(), addr);
  ends.channel->end();
  EXPECT_EQ(pool->idle_http1_count(key), 1u);
  auto got = pool->checkout(key);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->sender.same_connection(stays.h1()));
  stays.channel->end();  // taken: nothing to drop

  ended_before.channel->ended = true;
  pool->checkin(key, ended_before.h1(), addr);
  EXPECT_EQ(pool->idle_http1_count(key), 0u);
}

// The look at a candidate is a system call, made while other loops check connections in and out:
// it holds no lock of the pool's, and the candidate passed over is gone from the queue meanwhile.
TEST_F(PoolTest, ACandidateIsLookedAtOutsideThePoolsLock) {
  Conn live, gone;
  pool.checkin(key, live.h1(), addr);
  pool.checkin(key, gone.h1(), addr);
  gone.channel->gone = true;
  std::optional<std::size_t> seen;
  std::thread other;
  gone.channel->on_look = [&] {
    std::promise<std::size_t> counted;
    auto count = counted.get_future();
    other = std::thread(
        [&, counted = std::move(counted)]() mutable { counted.set_value(pool.idle_http1_count(key)); });
    if (count.wait_for(5s) == std::future_status::ready) seen = count.get();
  };
  auto got = pool.checkout(key);
  other.join();
  EXPECT_EQ(seen, std::optional<std::size_t>(1)) << "the pool's lock was held through the look";
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->sender.same_connection(live.h1()));
  EXPECT_EQ(pool.idle_http1_count(key), 0u);
}

// Closing a socket is a system call too: every way the pool drops a connection closes it after the
// lock is released, while other loops may take and return theirs.
TEST_F(PoolTest, DroppedConnectionsAreClosedOutsideThePoolsLock) {
  std::vector<std::string> held;    // the drops that found the lock taken
  std::vector<std::thread> others;  // joined once the pool's call has returned and let go of it
  auto closing = [&](std::string what) {
    return UpstreamSender::http1(std::make_shared<ClosingChannel>([&, what] {
      auto looked = std::make_shared<std::promise<void>>();
      auto done = looked->get_future();
      others.emplace_back([&, looked] {
        (void)pool.holds_http2(key);
        looked->set_value();
      });
      if (done.wait_for(5s) != std::future_status::ready) held.push_back(what);
    }));
  };

  pool.checkin(key, closing("stale at checkout"), addr);
  clock.advance(90s);
  EXPECT_FALSE(pool.checkout(key));

  for (int i = 0; i < 8; ++i) pool.checkin(key, closing("evicted by the ninth"), addr);
  pool.checkin(key, closing("kept"), addr);
  pool.clear();

  pool.checkin(key, closing("replaced by a session"), addr);
  Conn session;
  pool.checkin(key, session.h2(), addr);
  for (auto& t : others) t.join();
  EXPECT_EQ(held, std::vector<std::string>{});
}

TEST_F(PoolTest, NinthCheckinDropsTheOldest) {
  std::vector<Conn> conns(9);
  for (auto& c : conns) pool.checkin(key, c.h1(), addr);
  EXPECT_EQ(pool.idle_http1_count(key), 8u);
  for (int i = 8; i >= 1; --i) {
    auto got = pool.checkout(key);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->sender.same_connection(conns[i].h1()));
  }
  EXPECT_FALSE(pool.checkout(key));
}

TEST_F(PoolTest, ClosedOrBusySendersAreNotTakenBack) {
  Conn closed, busy, gone;
  closed.channel->closed = true;
  busy.channel->ready = false;
  gone.channel->gone = true;  // idle by its state, but the origin has closed it
  pool.checkin(key, closed.h1(), addr);
  pool.checkin(key, busy.h1(), addr);
  pool.checkin(key, gone.h1(), addr);
  pool.checkin(key, closed.h2(), addr);
  pool.checkin(key, gone.h2(), addr);
  EXPECT_EQ(pool.idle_http1_count(key), 0u);
  EXPECT_FALSE(pool.holds_http2(key));
}

TEST_F(PoolTest, Http2SessionIsSharedAndWinsOverHttp1) {
  Conn h1a, h1b, session, later_h1;
  pool.checkin(key, h1a.h1(), addr);
  pool.checkin(key, h1b.h1(), addr);
  pool.checkin(key, session.h2(), addr);
  EXPECT_TRUE(pool.holds_http2(key));
  EXPECT_EQ(pool.idle_http1_count(key), 0u);

  pool.checkin(key, later_h1.h1(), addr);  // discarded: the key keeps its session
  auto a = pool.checkout(key);
  auto b = pool.checkout(key);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->sender.is_http2());
  EXPECT_TRUE(a->sender.same_connection(b->sender));
  EXPECT_TRUE(pool.holds_http2(key));

  Conn second;
  pool.checkin(key, second.h2(), addr);
  EXPECT_TRUE(pool.checkout(key)->sender.same_connection(second.h2()));
}

TEST_F(PoolTest, Http2IdleClockRestartsOnlyAtCheckin) {
  Conn session;
  pool.checkin(key, session.h2(), addr);
  clock.advance(89s);
  ASSERT_TRUE(pool.checkout(key));
  clock.advance(1s);
  EXPECT_FALSE(pool.checkout(key));
  EXPECT_FALSE(pool.holds_http2(key));

  pool.checkin(key, session.h2(), addr);
  session.channel->closed = true;
  EXPECT_FALSE(pool.checkout(key));
}

TEST_F(PoolTest, KeysDifferByHostCaseAndGeneration) {
  Conn c;
  pool.checkin(key, c.h1(), addr);
  PoolKey upper = key;
  upper.host = "Example.com";
  PoolKey next = key;
  next.network_generation = 1;
  EXPECT_FALSE(pool.checkout(upper));
  EXPECT_FALSE(pool.checkout(next));
  EXPECT_TRUE(pool.checkout(key));
}

TEST_F(PoolTest, SweepRemovesStaleAndClosedEntries) {
  Conn old_h1, fresh_h1, session;
  PoolKey other = key;
  other.port = 8443;
  pool.checkin(key, old_h1.h1(), addr);
  clock.advance(60s);
  pool.checkin(key, fresh_h1.h1(), addr);
  pool.checkin(other, session.h2(), addr);
  clock.advance(30s);
  pool.reap_expired();
  EXPECT_EQ(pool.idle_http1_count(key), 1u);
  EXPECT_TRUE(pool.holds_http2(other));
  session.channel->closed = true;
  pool.reap_expired();
  EXPECT_FALSE(pool.holds_http2(other));
  pool.clear();
  EXPECT_EQ(pool.idle_http1_count(key), 0u);
}

// The reaper waits on a timer of the pool's runtime; once the pool is gone nothing of it may be left
// there, or a runtime that outlives the pool (the process's own) runs it while the process ends.
TEST(PoolReaper, EndsWithItsPool) {
  boost::asio::io_context io;
  auto pool = ConnectionPool::create(90s, 8, io.get_executor());
  io.poll();  // the reaper starts its first wait
  EXPECT_FALSE(io.stopped());
  pool.reset();
  io.run_for(5s);  // returns at once when the reaper has ended; the bound is only for a failure
  EXPECT_TRUE(io.stopped());
}

TEST(PoolKeyText, DebugForm) {
  EXPECT_EQ(debug_text({PoolScheme::Https, "a.test", 443, 7}),
            "PoolKey { scheme: Https, host: \"a.test\", port: 443, network_generation: 7 }");
}

}  // namespace
}  // namespace corvane::proxy::pool
