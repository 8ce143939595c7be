// Name resolution for the dialers.

#include "network/resolver.h"

#include <ares.h>
#include <fmt/format.h>
#include <netdb.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/run_blocking.h"
#include "network/shared_outcome.h"

namespace corvane::network::resolver {
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The built-in stub resolver: one c-ares channel whose sockets and timeouts are watched by the
// runtime through c-ares's socket-state callback, so no thread waits on a lookup. Every use of the
// channel happens on one strand, since c-ares channels are not thread-safe.

class BuiltinResolver : public std::enable_shared_from_this<BuiltinResolver> {
 public:
  static std::expected<std::shared_ptr<BuiltinResolver>, std::string> create(
      asio::any_io_executor executor, const std::optional<std::string>& servers);
  ~BuiltinResolver();

  asio::awaitable<ResolveResult> resolve(std::string host);

 private:
  // Watches one socket that c-ares owns. The descriptor would close its fd on destruction, so
  // release() has to come before a Watch goes away. want_read and want_write hold what c-ares last
  // asked for; reading and writing mark a wait already outstanding, which keeps it to one wait per
  // direction.
  struct Watch {
    explicit Watch(const asio::strand<asio::any_io_executor>& strand, int fd) : descriptor(strand, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
  };
  // Travels through c-ares as the raw callback argument; on_answer takes ownership back and frees
  // it.
  struct Query {
    std::string host;
    std::shared_ptr<SharedOutcome<ResolveResult>> outcome;
  };

  explicit BuiltinResolver(asio::any_io_executor executor)
      : strand_(asio::make_strand(executor)), timer_(strand_) {}

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable);
  static void on_answer(void* arg, int status, int timeouts, ares_addrinfo* result);
  void arm(int fd);
  void on_ready(int fd, bool read, const boost::system::error_code& ec);
  void rearm_timer();

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  ares_channel channel_ = nullptr;
  // Set first in the destructor, so socket-state calls made while ares_destroy closes the sockets
  // return before touching watches_.
  bool destroying_ = false;
  std::unordered_map<int, std::unique_ptr<Watch>> watches_;
};

std::expected<std::shared_ptr<BuiltinResolver>, std::string> BuiltinResolver::create(
    asio::any_io_executor executor, const std::optional<std::string>& servers) {
  static const int library_status = ares_library_init(ARES_LIB_INIT_ALL);
  if (library_status != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(library_status)));
  // The constructor is private, so make_shared cannot reach it. Shared ownership has to exist
  // before arm or rearm_timer runs, since both call weak_from_this.
  std::shared_ptr<BuiltinResolver> self(new BuiltinResolver(std::move(executor)));
  ares_options options{};
  options.sock_state_cb = &BuiltinResolver::on_socket_state;
  // A raw pointer is enough: the destructor destroys the channel, so no callback comes after the
  // object is gone.
  options.sock_state_cb_data = self.get();
  const int status = ares_init_options(&self->channel_, &options, ARES_OPT_SOCK_STATE_CB);
  if (status != ARES_SUCCESS) {
    self->channel_ = nullptr;
    return std::unexpected(std::string(ares_strerror(status)));
  }
  if (servers) {
    const int set = ares_set_servers_ports_csv(self->channel_, servers->c_str());
    if (set != ARES_SUCCESS) return std::unexpected(std::string(ares_strerror(set)));
  }
  return self;
}

BuiltinResolver::~BuiltinResolver() {
  destroying_ = true;
  // The sockets belong to c-ares: stop watching them without closing, then let it close them
  // (and fail what is still pending).
  for (auto& [fd, watch] : watches_) watch->descriptor.release();
  watches_.clear();
  if (channel_ != nullptr) ares_destroy(channel_);
}

// c-ares calls this when its interest in a socket changes, from inside calls such as
// ares_getaddrinfo and ares_process_fd. Neither flag set means it is done with the socket; the
// watch goes at once, because the same fd number may come back for a new socket.
void BuiltinResolver::on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
  auto* self = static_cast<BuiltinResolver*>(data);
  if (self->destroying_) return;
  if (!readable && !writable) {
    if (auto it = self->watches_.find(fd); it != self->watches_.end()) {
      it->second->descriptor.release();
      self->watches_.erase(it);
    }
    return;
  }
  auto& watch = self->watches_[fd];
  if (!watch) watch = std::make_unique<Watch>(self->strand_, fd);
  watch->want_read = readable != 0;
  watch->want_write = writable != 0;
  self->arm(fd);
}

// Starts a wait for each wanted direction that has none. A wait fires once, so on_ready calls this
// again after an event. The handlers hold a weak pointer: a pending wait neither keeps the
// resolver alive nor touches it once it is gone.
void BuiltinResolver::arm(int fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  Watch& watch = *it->second;
  std::weak_ptr<BuiltinResolver> weak = weak_from_this();
  if (watch.want_read && !watch.reading) {
    watch.reading = true;
    watch.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::bind_executor(strand_, [weak, fd](const boost::system::error_code& ec) {
                                  if (auto self = weak.lock()) self->on_ready(fd, true, ec);
                                }));
  }
  if (watch.want_write && !watch.writing) {
    watch.writing = true;
    watch.descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                asio::bind_executor(strand_, [weak, fd](const boost::system::error_code& ec) {
                                  if (auto self = weak.lock()) self->on_ready(fd, false, ec);
                                }));
  }
}

void BuiltinResolver::on_ready(int fd, bool read, const boost::system::error_code& ec) {
  // An aborted wait belongs to a released watch, and a new watch may already sit under the same
  // fd. Other errors go on to c-ares, which meets them when it uses the socket.
  if (ec == asio::error::operation_aborted || destroying_) return;
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  (read ? it->second->reading : it->second->writing) = false;
  // Names only the ready direction. In here c-ares may close the socket, which erases this watch,
  // so the iterator must not be used afterwards; arm looks the fd up again.
  ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
  arm(fd);
  rearm_timer();
}

// Keeps one timer on the earliest deadline among pending queries, so it has to run after calls
// that may start, advance or finish a query. Setting a new expiry cancels the previous wait, whose
// handler then returns on its error code. A timeval of 1 s and 500000 us gives a wait of 1.5 s.
void BuiltinResolver::rearm_timer() {
  timeval tv{};
  if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  std::weak_ptr<BuiltinResolver> weak = weak_from_this();
  timer_.async_wait(asio::bind_executor(strand_, [weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->destroying_) return;
    // With no socket named, this only handles queries that have timed out: c-ares retries them or
    // fails them through on_answer.
    ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    self->rearm_timer();
  }));
}

// Runs once per query, possibly before ares_getaddrinfo returns, and with a failure status for
// queries still pending in ares_destroy. Addresses are copied out before the list is freed.
// Success may still carry no addresses; DnsResolver::resolve turns that into an error.
void BuiltinResolver::on_answer(void* arg, int status, int, ares_addrinfo* result) {
  std::unique_ptr<Query> query(static_cast<Query*>(arg));
  if (status != ARES_SUCCESS) {
    query->outcome->set(std::unexpected(
        Error{fmt::format("built-in DNS lookup for {} failed", query->host), ares_strerror(status)}));
    if (result) ares_freeaddrinfo(result);
    return;
  }
  IpAddrs addrs;
  for (ares_addrinfo_node* node = result ? result->nodes : nullptr; node; node = node->ai_next) {
    if (node->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      addrs.emplace_back(asio::ip::address_v4(bytes));
    } else if (node->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      addrs.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  if (result) ares_freeaddrinfo(result);
  query->outcome->set(std::move(addrs));
}

// The caller may be on another thread, so the channel is touched only in the handler dispatched to
// the strand, and the answer comes back through the shared outcome. The handler holds self, so the
// channel still exists when it runs.
asio::awaitable<ResolveResult> BuiltinResolver::resolve(std::string host) {
  auto outcome = SharedOutcome<ResolveResult>::make();
  auto self = shared_from_this();
  asio::dispatch(strand_, [self, host, outcome] {
    auto* query = new Query{host, outcome};
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NOSORT;  // keep the answer's order
    ares_getaddrinfo(self->channel_, query->host.c_str(), nullptr, &hints, &BuiltinResolver::on_answer,
                     query);
    self->rearm_timer();
  });
  co_return co_await outcome->wait();
}

asio::awaitable<ResolveResult> resolve_via_builtin(std::shared_ptr<BuiltinResolver> builtin,
                                                   std::string host) {
  co_return co_await builtin->resolve(std::move(host));
}

// ---------------------------------------------------------------------------------------------
// The operating-system route.

ResolveResult getaddrinfo_host_query(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return std::unexpected(Error{fmt::format("lookup_host({}:{}) failed", host, port),
                                 rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)});
  }
  IpAddrs addrs;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    asio::ip::tcp::endpoint ep;
    // An address larger than the endpoint's storage would overrun it in the copy below, so it is
    // skipped without failing the lookup.
    if (it->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), it->ai_addr, it->ai_addrlen);
    ep.resize(it->ai_addrlen);
    addrs.push_back(ep.address());
  }
  ::freeaddrinfo(list);
  return addrs;
}

asio::awaitable<ResolveResult> resolve_via_os(const ResolverDeps& deps, std::string host, uint16_t port) {
  // "[v6]:port" is already a socket address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    // "[::1]" gives ::1 without a query. Bracketed text that does not parse, or that carries a
    // scope, goes on to the system query with its brackets.
    if (!ec && v6.scope_id() == 0) co_return IpAddrs{asio::ip::address(v6)};
  }
  if (deps.pool == nullptr) {
    co_return std::unexpected(
        Error{fmt::format("lookup_host({}:{}) failed", host, port), "no blocking pool"});
  }
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  auto work = [query = deps.os_query, host = std::move(host), port]() -> ResolveResult {
    try {
      return query(host, port);
    } catch (const std::exception& e) {
      return std::unexpected(Error{fmt::format("lookup_host({}:{}) failed", host, port), e.what()});
    }
  };
  co_return co_await base::run_blocking(*deps.pool, std::move(work));
}

// ---------------------------------------------------------------------------------------------
// The answer cache.

namespace {

// Hosts are spread by hash, so lookups of hosts in different shards do not wait on each other.
constexpr std::size_t kShards = 16;

struct CachedAddrs {
  IpAddrs addrs;  // empty for a negative entry
  SteadyClock::time_point expiry;
};

// now + ttl without overflowing the clock: lifetimes in the settings have no upper bound.
SteadyClock::time_point saturating_expiry(SteadyClock::time_point now, config::Seconds ttl) {
  // Whole seconds left on the clock. With 100 s left, a lifetime of 100 s or more gives the
  // maximum time point, while 99 s is added normally. Past this test the lifetime is below the
  // room left, so the cast to int64_t cannot overflow.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::time_point::max() - now);
  if (ttl.count() >= static_cast<uint64_t>(room.count())) return SteadyClock::time_point::max();
  return now + std::chrono::seconds(static_cast<int64_t>(ttl.count()));
}

bool is_ip_literal(const std::string& host, asio::ip::address& out) {
  // A host with a zone suffix does not count as a literal and goes through the cache and a lookup
  // instead.
  if (host.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  out = asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct DnsResolver::Inner {
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, CachedAddrs> entries;
  };

  ResolverDeps deps;
  std::shared_ptr<BuiltinResolver> builtin;
  config::Seconds positive_ttl;
  config::Seconds negative_ttl;
  std::array<Shard, kShards> shards;
  std::mutex insert_mutex;

  Shard& shard_for(std::string_view host) { return shards[std::hash<std::string_view>{}(host) % kShards]; }

  // insert_mutex makes writers take turns from insertion to the end of pruning, so no new entry
  // appears while entries are being counted. Lookups take only a shard lock. A lifetime of 0 s
  // gives an expiry that pruning removes at once, so nothing stays cached.
  void insert(std::string_view host, IpAddrs addrs, config::Seconds ttl) {
    std::lock_guard insert_lock(insert_mutex);
    const auto expiry = saturating_expiry(deps.clock->monotonic_now(), ttl);
    {
      Shard& shard = shard_for(host);
      std::unique_lock lock(shard.mutex);
      shard.entries.insert_or_assign(std::string(host), CachedAddrs{std::move(addrs), expiry});
    }
    // The shard lock must be released by now: pruning locks each shard, this one included, and
    // shared_mutex is not recursive.
    prune_after_insert();
  }

  // Called with the insert lock held.
  void prune_after_insert() {
    const auto now = deps.clock->monotonic_now();
    std::size_t count = 0;
    for (Shard& shard : shards) {
      std::unique_lock lock(shard.mutex);
      std::erase_if(shard.entries, [now](const auto& entry) { return entry.second.expiry <= now; });
      count += shard.entries.size();
    }
    // Live entries go by earliest expiry, not by last use. Since insertions are serialized, 4097
    // live entries lose the one that expires soonest and 4096 stay.
    while (count > kMaxCachedHosts) {
      Shard* oldest_shard = nullptr;
      std::string oldest_key;
      SteadyClock::time_point oldest = SteadyClock::time_point::max();
      for (Shard& shard : shards) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, entry] : shard.entries) {
          // The null test takes the first entry outright. An expiry at the maximum time point is
          // not less than the starting value of oldest, so without it a cache full of such entries
          // could not shrink.
          if (oldest_shard == nullptr || entry.expiry < oldest) {
            oldest_shard = &shard;
            oldest_key = key;
            oldest = entry.expiry;
          }
        }
      }
      if (oldest_shard == nullptr) break;
      std::unique_lock lock(oldest_shard->mutex);
      oldest_shard->entries.erase(oldest_key);
      --count;
    }
  }
};

DnsResolver DnsResolver::from_config(const config::NetworkConfig& config, ResolverDeps deps) {
  auto inner = std::make_shared<Inner>();
  if (config.use_builtin_resolver) {
    // Reads deps, so it has to come before the move below. On failure builtin stays null, which
    // sends lookups to the operating system.
    auto builtin = BuiltinResolver::create(deps.executor, deps.builtin_servers);
    if (builtin) {
      inner->builtin = std::move(*builtin);
    } else {
      spdlog::warn("Built-in DNS resolver could not be set up ({}); using the system resolver instead",
                   builtin.error());
    }
  }
  inner->deps = std::move(deps);
  inner->positive_ttl = config.dns_positive_ttl_max;
  inner->negative_ttl = config.dns_negative_ttl;
  return DnsResolver(std::move(inner));
}

bool DnsResolver::has_builtin() const {
  return inner_->builtin != nullptr;
}

// A hit needs only the shared lock; the exclusive one is taken just to drop an expired entry. An
// entry is live strictly before its expiry, the same boundary pruning uses. The host is matched
// exactly, so spellings that differ in case are separate entries.
std::optional<IpAddrs> DnsResolver::lookup_cache(std::string_view host) const {
  auto& shard = inner_->shard_for(host);
  {
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(std::string(host));
    if (it == shard.entries.end()) return std::nullopt;
    if (inner_->deps.clock->monotonic_now() < it->second.expiry) return it->second.addrs;
  }
  std::unique_lock lock(shard.mutex);
  auto it = shard.entries.find(std::string(host));
  // Another resolution may have refreshed the entry between the two locks.
  if (it != shard.entries.end() && !(inner_->deps.clock->monotonic_now() < it->second.expiry))
    shard.entries.erase(it);
  return std::nullopt;
}

void DnsResolver::cache_positive(std::string_view host, const IpAddrs& addrs) const {
  inner_->insert(host, addrs, inner_->positive_ttl);
}

void DnsResolver::cache_negative(std::string_view host) const {
  inner_->insert(host, {}, inner_->negative_ttl);
}

// Shards are counted one after another, so under concurrent changes the sum is not a snapshot.
// Expired entries not yet removed count too.
std::size_t DnsResolver::cache_size() const {
  std::size_t count = 0;
  for (auto& shard : inner_->shards) {
    std::shared_lock lock(shard.mutex);
    count += shard.entries.size();
  }
  return count;
}

// The port is not part of the cache key, so an answer found for port 80 also serves port 443.
// Concurrent misses for one host each run their own lookup, and the last to finish sets the entry.
asio::awaitable<ResolveResult> DnsResolver::resolve(std::string host, uint16_t port) const {
  asio::ip::address literal;
  if (is_ip_literal(host, literal)) co_return IpAddrs{literal};
  if (auto cached = lookup_cache(host)) {
    if (cached->empty())
      co_return std::unexpected(Error{fmt::format("dns: cached negative response for {}", host), {}});
    co_return std::move(*cached);
  }
  auto inner = inner_;  // the lookup may outlive the caller's handle
  // Two statements rather than a conditional expression: g++ 12 mishandles co_await inside ?:.
  ResolveResult result;
  if (inner->builtin) {
    result = co_await resolve_via_builtin(inner->builtin, host);
  } else {
    result = co_await resolve_via_os(inner->deps, host, port);
  }
  // A failure of whatever kind is remembered, not just a missing name. Until that entry expires,
  // callers get the cached-negative error without the detail returned here.
  if (!result) {
    cache_negative(host);
    co_return result;
  }
  if (result->empty()) {
    cache_negative(host);
    co_return std::unexpected(Error{fmt::format("dns: no records for {}", host), {}});
  }
  cache_positive(host, *result);
  co_return result;
}

}  // namespace corvane::network::resolver
