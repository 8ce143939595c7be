// The pool of idle upstream connections and its senders.

#include "proxy/upstream/pool.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "base/spawn.h"
#include "proxy/upstream/log.h"

namespace corvane::proxy::pool {
namespace {

TransportError not_ready() {
  TransportError e;
  e.kind = TransportError::Kind::Canceled;
  e.message = "connection was not ready";
  return e;
}

boost::asio::awaitable<void> reaper(std::weak_ptr<ConnectionPool> weak,
                                    std::shared_ptr<boost::asio::steady_timer> timer) {
  while (true) {
    timer->expires_after(ConnectionPool::kReapPeriod);
    auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    auto pool = weak.lock();
    if (!pool) {
      upstream::pool_logger()->debug("connection pool dropped, stopping reaper");
      co_return;
    }
    pool->reap_expired();
  }
}

}  // namespace

std::string debug_text(const PoolKey& key) {
  return fmt::format("{}", LogKey{key});
}

boost::asio::awaitable<SendResult> UpstreamSender::send_request(UpstreamRequest request) {
  const bool usable = channel_ && (kind_ == Kind::Http1 ? channel_->can_send_now() : !channel_->is_closed());
  if (!usable) {
    TransportError refused = not_ready();
    // Not a byte of the request went out: a session that ended (a GOAWAY came) or an HTTP/1.1
    // connection whose driver heard the origin end it, since it was handed out, never saw it.
    refused.unprocessed = true;
    co_return std::unexpected(std::move(refused));
  }
  auto result = co_await channel_->send(std::move(request));
  co_return result;
}

ConnectionPool::ConnectionPool(std::chrono::steady_clock::duration idle_timeout, std::size_t max_idle_per_key,
                               const base::Clock& clock)
    : idle_timeout_(idle_timeout), max_idle_per_key_(max_idle_per_key), clock_(clock) {}

std::shared_ptr<ConnectionPool> ConnectionPool::create(std::chrono::steady_clock::duration idle_timeout,
                                                       std::size_t max_idle_per_key,
                                                       std::optional<boost::asio::any_io_executor> executor,
                                                       const base::Clock& clock) {
  auto pool = std::make_shared<ConnectionPool>(idle_timeout, max_idle_per_key, clock);
  if (executor) spawn_reaper(pool, *executor);
  return pool;
}

void ConnectionPool::spawn_reaper(const std::shared_ptr<ConnectionPool>& pool,
                                  const boost::asio::any_io_executor& executor) {
  // The reaper and its stop share a strand: the timer is never cancelled while the reaper uses it.
  auto strand = boost::asio::make_strand(executor);
  auto timer = std::make_shared<boost::asio::steady_timer>(strand);
  pool->stop_reaper_ = [strand, weak = std::weak_ptr(timer)] {
    boost::asio::post(strand, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  };
  boost::asio::co_spawn(strand, reaper(pool, std::move(timer)),
                        base::LogTaskFailure{"connection pool reaper"});
}

ConnectionPool::~ConnectionPool() {
  if (stop_reaper_) stop_reaper_();
}

std::optional<PooledConnection> ConnectionPool::checkout(const PoolKey& key) {
  // Neither the look at a candidate's socket nor the close of an entry passed over (system calls
  // both) happens under the lock every loop takes. An entry taken from the queue belongs to this
  // call alone; the next one is taken afresh under the lock.
  std::vector<UpstreamSender> dropped;
  std::unique_lock lock(mu_);
  while (true) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    const auto now = clock_.monotonic_now();
    if (auto* queue = std::get_if<std::deque<H1Entry>>(&it->second)) {
      // Newest first; each stale or closed entry passed over is dropped here, its socket closed
      // with it.
      if (queue->empty()) {
        entries_.erase(it);
        return std::nullopt;
      }
      if (now - queue->back().returned_at >= idle_timeout_) {
        upstream::pool_logger()->debug("dropping stale pooled h1 connection (idle timeout) key={}",
                                       LogKey{key});
        dropped.push_back(std::move(queue->back().sender));
        queue->pop_back();
        continue;
      }
      auto pick = std::prev(queue->end());
      // A connection of this thread's own loop takes the request without a hop to another thread.
      // Entries are in the order they came back, so the first stale one ends the search.
      for (auto e = queue->rbegin(); e != queue->rend() && now - e->returned_at < idle_timeout_; ++e) {
        if (e->sender.runs_on_this_thread()) {
          pick = std::prev(e.base());
          break;
        }
      }
      H1Entry entry = std::move(*pick);
      queue->erase(pick);
      lock.unlock();
      if (entry.sender.is_ready()) return PooledConnection{entry.peer_addr, std::move(entry.sender)};
      upstream::pool_logger()->debug("dropping closed pooled h1 connection key={}", LogKey{key});
      dropped.push_back(std::move(entry.sender));
      lock.lock();
      continue;
    }
    auto& session = std::get<H2Entry>(it->second);
    const bool stale = now - session.last_used >= idle_timeout_;
    if (stale || session.sender.is_closed()) {
      upstream::pool_logger()->debug("dropping dead pooled h2 session key={} stale={}", LogKey{key}, stale);
      dropped.push_back(std::move(session.sender));
      entries_.erase(it);
      return std::nullopt;
    }
    return PooledConnection{session.peer_addr, session.sender.clone()};
  }
}

void ConnectionPool::checkin(PoolKey key, UpstreamSender sender, PeerAddr peer_addr) {
  if (!sender.is_http2()) {
    checkin_http1(std::move(key), std::move(sender), peer_addr);
    return;
  }
  if (sender.is_closed()) return;
  // What the session replaces is closed after the lock is released.
  std::optional<Bucket> replaced;
  std::lock_guard lock(mu_);
  Bucket bucket(H2Entry{peer_addr, std::move(sender), clock_.monotonic_now()});
  if (auto it = entries_.find(key); it != entries_.end()) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(bucket);
  } else {
    entries_.emplace(std::move(key), std::move(bucket));
  }
}

void ConnectionPool::checkin_http1(PoolKey key, UpstreamSender sender, PeerAddr peer_addr) {
  // Closed, then ready, in one look at the socket: a connection that the origin closed or wrote
  // into since its answer is no use to the next exchange.
  if (!sender.is_open_and_ready()) return;
  // Closed after the lock is released: an entry evicted, or the sender itself when its connection
  // ended before the pool could watch it.
  std::optional<UpstreamSender> evicted;
  std::optional<UpstreamSender> ended;
  std::lock_guard lock(mu_);
  const auto now = clock_.monotonic_now();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    it = entries_.emplace(std::move(key), Bucket(std::deque<H1Entry>())).first;
  } else if (!std::holds_alternative<std::deque<H1Entry>>(it->second)) {
    upstream::pool_logger()->debug("discarding h1 sender to avoid evicting cached h2 session key={}",
                                   LogKey{key});
    return;
  }
  // Watched from now on: an origin that ends the idle connection takes it out of the pool then. It
  // is watched under the lock, so that an end either comes before (and the sender goes here) or
  // finds the entry.
  if (!sender.watch_idle(weak_from_this(), it->first)) {
    upstream::pool_logger()->debug("dropping closed pooled h1 connection key={}", LogKey{it->first});
    ended.emplace(std::move(sender));
    if (std::get<std::deque<H1Entry>>(it->second).empty()) entries_.erase(it);
    return;
  }
  auto& queue = std::get<std::deque<H1Entry>>(it->second);
  if (queue.size() >= max_idle_per_key_ && !queue.empty()) {
    evicted.emplace(std::move(queue.front().sender));
    queue.pop_front();
  }
  queue.push_back(H1Entry{peer_addr, std::move(sender), now});
}

void ConnectionPool::drop_ended(const PoolKey& key, const SenderChannel* channel) {
  std::optional<UpstreamSender> dropped;  // closed after the lock is released
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto* queue = std::get_if<std::deque<H1Entry>>(&it->second);
  if (!queue) return;
  auto entry =
      std::find_if(queue->begin(), queue->end(), [&](const H1Entry& e) { return e.sender.holds(channel); });
  if (entry == queue->end()) return;
  upstream::pool_logger()->debug("dropping closed pooled h1 connection key={}", LogKey{key});
  dropped.emplace(std::move(entry->sender));
  queue->erase(entry);
  if (queue->empty()) entries_.erase(it);
}

void ConnectionPool::clear() {
  decltype(entries_) dropped;  // closed after the lock is released
  std::lock_guard lock(mu_);
  dropped.swap(entries_);
}

void ConnectionPool::reap_expired() {
  const auto now = clock_.monotonic_now();
  std::vector<UpstreamSender> dropped;  // closed after the lock is released
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool remove = false;
    if (auto* queue = std::get_if<std::deque<H1Entry>>(&it->second)) {
      std::erase_if(*queue, [&](H1Entry& e) {
        if (now - e.returned_at < idle_timeout_) return false;
        dropped.push_back(std::move(e.sender));
        return true;
      });
      remove = queue->empty();
    } else {
      auto& session = std::get<H2Entry>(it->second);
      remove = now - session.last_used >= idle_timeout_ || session.sender.is_closed();
      if (remove) dropped.push_back(std::move(session.sender));
    }
    it = remove ? entries_.erase(it) : std::next(it);
  }
}

std::size_t ConnectionPool::idle_http1_count(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  auto* queue = std::get_if<std::deque<H1Entry>>(&it->second);
  return queue ? queue->size() : 0;
}

bool ConnectionPool::holds_http2(const PoolKey& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && std::holds_alternative<H2Entry>(it->second);
}

}  // namespace corvane::proxy::pool
