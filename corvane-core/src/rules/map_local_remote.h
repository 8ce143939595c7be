#pragma once
// The remote-URL source of map local: a GET of the rule's URL through an HTTP client of its own
// (libcurl's multi interface driven by the runtime's sockets and timers, never the proxy's pool,
// parent proxy or environment proxies), its answer kept five minutes per URL text, and one fetch
// per URL at a time: a request that finds a fetch of its URL under way waits for it and takes its
// stored answer.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/sharded_map.h"
#include "models/map_local.h"
#include "rules/map_local_answer.h"

namespace corvane::network {
class FairSemaphore;
}

namespace corvane::rules {

inline constexpr uint64_t kRemoteBodyLimitBytes = 33'554'432;
inline constexpr std::chrono::seconds kRemoteCacheTtl{300};
inline constexpr std::size_t kRemoteCacheMaxEntries = 128;
inline constexpr uint64_t kRemoteCacheMaxBytes = 67'108'864;
inline constexpr long kRemoteMaxRedirects = 10;

struct RemoteSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{20000};
};

// Answers by URL text, aged from when they were stored. Not locked: its owner holds a mutex
// around each call.
class RemoteResponseCache {
 public:
  explicit RemoteResponseCache(const base::Clock& clock) : clock_(clock) {}

  // A copy (the body shared); an entry 300 s old or older is removed and misses.
  std::optional<ResponseContent> get(std::string_view url);
  // Replaces the URL's entry, first evicting the earliest stored while 128 entries or more than
  // 64 MiB of bodies would be held. A body above 64 MiB is not stored.
  void insert(std::string url, ResponseContent content);
  void remove(std::string_view url);
  void clear();

  std::size_t size() const { return entries_.size(); }
  uint64_t total_bytes() const { return total_bytes_; }

 private:
  struct Entry {
    ResponseContent content;
    base::MonoTime stored;
  };
  const base::Clock& clock_;
  std::unordered_map<std::string, Entry, base::StringHash, std::equal_to<>> entries_;
  uint64_t total_bytes_ = 0;
};

// The three remote headers that reach an answer, in this order, names in lower case: the first
// value of each, only when every byte of it is a TAB or printable ASCII.
std::vector<models::MapLocalHeader> copy_remote_response_headers(const http::HeaderList& headers);

class HttpFetcher;

class RemoteSource : public std::enable_shared_from_this<RemoteSource> {
 public:
  // Live: makes the HTTP client (logging when it cannot). Not live: no client, nothing logged.
  RemoteSource(bool live, RemoteSettings settings, const base::Clock& cache_clock);
  ~RemoteSource();

  boost::asio::awaitable<std::optional<ResponseContent>> fetch(std::string rule_id, std::string url);
  void invalidate(std::string_view url);
  void clear();

  std::size_t cached_entries() const;
  // How many fetches of the URL wait behind the one under way.
  std::size_t waiting_fetches(const std::string& url) const;
  bool has_client() const { return fetcher_ != nullptr; }

 private:
  std::shared_ptr<network::FairSemaphore> fetch_lock(const std::string& url);

  mutable std::mutex cache_mu_;
  RemoteResponseCache cache_;
  base::ShardedMap<std::string, std::shared_ptr<network::FairSemaphore>> fetch_locks_;
  std::shared_ptr<HttpFetcher> fetcher_;
};

}  // namespace corvane::rules
