// Host lookups through the operating system's resolver.

#include "network/os_lookup.h"

#include <netdb.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <map>
#include <mutex>

#include "base/log_url.h"
#include "network/deadline.h"

namespace corvane::network::os_lookup {
namespace asio = boost::asio;
using asio::ip::tcp;

std::string_view debug_text(Family family) {
  return family == Family::Ipv6 ? "Ipv6" : "Ipv4";
}

LookupResult getaddrinfo_query(const std::string& host, Family family) {
  addrinfo hints{};
  hints.ai_family = family == Family::Ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(LookupError{LookupError::Kind::System, rc, std::move(text)});
  }
  Endpoints out;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    tcp::endpoint ep;
    if (it->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), it->ai_addr, it->ai_addrlen);
    ep.resize(it->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

struct OsLookup::State {
  using Key = std::pair<std::string, Family>;
  base::BlockingPool& pool;
  SystemQuery query;
  SteadyClock::duration ipv6_grace;
  mutable std::mutex mutex;
  std::map<Key, std::shared_ptr<SharedOutcome<LookupResult>>> in_flight;

  State(base::BlockingPool& p, SystemQuery q, SteadyClock::duration grace)
      : pool(p), query(std::move(q)), ipv6_grace(grace) {}
};

namespace {

// Finishes a query exactly once: with its result, or with "other" when the pool dropped the work.
struct QueryCompletion {
  std::shared_ptr<OsLookup::State> state;
  OsLookup::State::Key key;
  std::shared_ptr<SharedOutcome<LookupResult>> shared;
  bool done = false;

  void complete(LookupResult result) {
    done = true;
    {
      // Leave the table before waking anyone: a lookup after this point starts afresh.
      std::lock_guard lock(state->mutex);
      state->in_flight.erase(key);
    }
    shared->set(std::move(result));
  }
  QueryCompletion(std::shared_ptr<OsLookup::State> s, OsLookup::State::Key k,
                  std::shared_ptr<SharedOutcome<LookupResult>> o)
      : state(std::move(s)), key(std::move(k)), shared(std::move(o)) {}
  QueryCompletion(QueryCompletion&& other) noexcept
      : state(std::move(other.state)),
        key(std::move(other.key)),
        shared(std::move(other.shared)),
        done(other.done) {
    other.done = true;
  }
  ~QueryCompletion() {
    if (!done)
      complete(std::unexpected(LookupError{LookupError::Kind::Other, 0, "blocking lookup did not run"}));
  }
};

}  // namespace

OsLookup::OsLookup(base::BlockingPool& pool, SystemQuery query, SteadyClock::duration ipv6_grace)
    : state_(std::make_shared<State>(pool, std::move(query), ipv6_grace)) {}

OsLookup::~OsLookup() = default;

std::size_t OsLookup::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight.size();
}

PendingLookup OsLookup::lookup_family(std::string_view host, uint16_t port, Family family) {
  State::Key key{std::string(host), family};
  std::shared_ptr<SharedOutcome<LookupResult>> shared;
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    auto& slot = state_->in_flight[key];
    if (!slot) {
      slot = SharedOutcome<LookupResult>::make();
      start = true;
    }
    shared = slot;
  }
  if (start) {
    QueryCompletion completion(state_, key, shared);
    state_->pool.post([completion = std::move(completion)]() mutable {
      LookupResult result;
      try {
        result = completion.state->query(completion.key.first, completion.key.second);
      } catch (const std::exception& e) {
        result = std::unexpected(LookupError{LookupError::Kind::Other, 0, e.what()});
      }
      completion.complete(std::move(result));
    });
  }
  return PendingLookup(std::move(shared), std::move(key.first), port, family);
}

LookupResult PendingLookup::finish(LookupResult shared) const {
  if (!shared) {
    spdlog::debug("{} lookup for {} failed: {}", debug_text(family_), base::LogText{host_},
                  base::LogText{shared.error().message});
    return shared;
  }
  for (auto& ep : *shared) ep.port(port_);
  return shared;
}

asio::awaitable<LookupResult> PendingLookup::wait() const {
  co_return finish(co_await shared_->wait());
}

std::optional<LookupResult> PendingLookup::try_result() const {
  auto value = shared_->try_get();
  if (!value) return std::nullopt;
  return finish(std::move(*value));
}

LookupResult with_addrs(LookupResult result) {
  if (result && result->empty())
    return std::unexpected(LookupError{LookupError::Kind::NotFound, 0, "no addresses"});
  return result;
}

std::optional<asio::ip::address> literal_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return addr;
}

LateSource into_late(PendingLookup pending) {
  auto result = co_await pending.wait();
  if (!result) co_return Endpoints{};
  co_return std::move(*result);
}

namespace {

// The lookup proper, run on a strand so its waits can be raced and cancelled safely.
asio::awaitable<std::expected<Answer, LookupError>> lookup_on_strand(PendingLookup v6, PendingLookup v4,
                                                                     SteadyClock::duration grace) {
  using namespace asio::experimental::awaitable_operators;
  bool v6_first = false;
  LookupResult first;
  // Completions already there are examined IPv6 first, so a tie never goes to IPv4.
  if (auto r = v6.try_result()) {
    v6_first = true;
    first = std::move(*r);
  } else if (auto r4 = v4.try_result()) {
    first = std::move(*r4);
  } else {
    auto raced = co_await (v6.wait() || v4.wait());
    v6_first = raced.index() == 0;
    first = v6_first ? std::move(std::get<0>(raced)) : std::move(std::get<1>(raced));
  }
  first = with_addrs(std::move(first));
  if (v6_first) {
    if (first) co_return Answer{std::move(*first), into_late(std::move(v4))};
    auto second = with_addrs(co_await v4.wait());
    if (!second) co_return std::unexpected(std::move(second.error()));
    co_return Answer{std::move(*second), std::nullopt};
  }
  if (first) {
    auto v6_result = co_await until(v6.wait(), SteadyClock::now() + grace);
    if (!v6_result) co_return Answer{std::move(*first), into_late(std::move(v6))};
    auto v6_addrs = with_addrs(std::move(*v6_result));
    if (!v6_addrs) co_return Answer{std::move(*first), std::nullopt};
    Endpoints all = std::move(*v6_addrs);
    all.insert(all.end(), first->begin(), first->end());
    co_return Answer{std::move(all), std::nullopt};
  }
  auto second = with_addrs(co_await v6.wait());
  if (!second) co_return std::unexpected(std::move(first.error()));
  co_return Answer{std::move(*second), std::nullopt};
}

}  // namespace

asio::awaitable<std::expected<Answer, LookupError>> OsLookup::lookup(std::string_view host_in,
                                                                     uint16_t port) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto literal = literal_address(host))
    co_return Answer{Endpoints{tcp::endpoint(*literal, port)}, std::nullopt};
  auto v6 = lookup_family(host, port, Family::Ipv6);
  auto v4 = lookup_family(host, port, Family::Ipv4);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, lookup_on_strand(std::move(v6), std::move(v4), state_->ipv6_grace));
}

}  // namespace corvane::network::os_lookup
