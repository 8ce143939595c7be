#pragma once
// Host lookups through the operating system's resolver: IPv6 and IPv4 asked as two system queries
// at once, the first useful answer handed back early and the slower family passed on as late
// addresses. Overlapping queries for one name and family share one system call.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking_pool.h"
#include "network/shared_outcome.h"

namespace corvane::network::os_lookup {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

enum class Family { Ipv6, Ipv4 };
// "Ipv6" or "Ipv4".
std::string_view debug_text(Family family);

struct LookupError {
  enum class Kind {
    NotFound,  // the family has no address
    Other,     // the blocking call could not run to its end
    System,    // the resolver failed; `code` is its EAI_* value
  };
  Kind kind = Kind::Other;
  int code = 0;
  std::string message;
  bool operator==(const LookupError&) const = default;
};

using LookupResult = std::expected<Endpoints, LookupError>;

// The blocking system query for one family: addresses in the order returned, ports 0.
using SystemQuery = std::function<LookupResult(const std::string& host, Family family)>;
// getaddrinfo with the family, stream sockets, protocol 0 and flags 0.
LookupResult getaddrinfo_query(const std::string& host, Family family);

// Yields, once, the addresses of the family that had not answered yet (empty when it failed).
using LateSource = boost::asio::awaitable<Endpoints>;

struct Answer {
  Endpoints addrs;  // never empty
  std::optional<LateSource> late;
};

// How long an IPv4 answer waits for IPv6 before the connect starts on IPv4 alone.
inline constexpr std::chrono::milliseconds kIpv6Grace{50};

// One family's lookup, started or joined when it was made; awaiting it only waits.
class PendingLookup {
 public:
  PendingLookup(std::shared_ptr<SharedOutcome<LookupResult>> shared, std::string host, uint16_t port,
                Family family)
      : shared_(std::move(shared)), host_(std::move(host)), port_(port), family_(family) {}
  bool ready() const { return shared_->ready(); }
  // The addresses with this caller's port, or the failure (logged at debug level).
  boost::asio::awaitable<LookupResult> wait() const;
  // The result when the query has already finished.
  std::optional<LookupResult> try_result() const;

 private:
  LookupResult finish(LookupResult shared) const;
  std::shared_ptr<SharedOutcome<LookupResult>> shared_;
  std::string host_;
  uint16_t port_;
  Family family_;
};

// An empty list becomes the "not found" failure "no addresses".
LookupResult with_addrs(LookupResult result);
// The lookup as a late source: its list, or an empty list when it fails.
LateSource into_late(PendingLookup pending);

// The address a host names literally ("127.0.0.1", "::1", "[::1]"), which needs no lookup; a
// zone-scoped form is not taken.
std::optional<boost::asio::ip::address> literal_address(std::string_view host);

// The resolver front: the in-flight table, the pool the system calls run on and the query they
// make. One instance serves the whole process; tests make their own with a scripted query.
class OsLookup {
 public:
  explicit OsLookup(base::BlockingPool& pool, SystemQuery query = getaddrinfo_query,
                    std::chrono::steady_clock::duration ipv6_grace = kIpv6Grace);
  ~OsLookup();

  boost::asio::awaitable<std::expected<Answer, LookupError>> lookup(std::string_view host, uint16_t port);
  PendingLookup lookup_family(std::string_view host, uint16_t port, Family family);
  // Queries running now.
  std::size_t in_flight() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::network::os_lookup
