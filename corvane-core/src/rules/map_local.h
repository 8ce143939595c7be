#pragma once
// The map-local half of the rule engine: the compiled map-local rules in match order, with their
// hit counters. The rule engine is the only writer and calls the writers under its map-local lock,
// after it validated and stored the record. Readers pick the first matching rule under the list's
// shared lock and work on the shared compiled rule afterwards.
//
// A manager owns its answer sources from construction: the local-file cache with its watcher and
// the remote cache with its fetch locks and HTTP client. Only a live manager watches files and
// has a client; a scratch engine's manager has neither.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/timestamp.h"
#include "http/body.h"
#include "models/map_local.h"
#include "platform/file_watcher.h"
#include "rules/glob.h"
#include "rules/hit_stats.h"
#include "rules/map_local_match.h"

namespace corvane::rules {

inline constexpr std::string_view kInlineJsonContentType = "application/json";
inline constexpr std::string_view kInlineTextContentType = "text/plain; charset=utf-8";

struct MapLocalSource {
  struct LocalFile {
    std::string path;
    friend bool operator==(const LocalFile&, const LocalFile&) = default;
  };
  struct RemoteUrl {
    std::string url;
    friend bool operator==(const RemoteUrl&, const RemoteUrl&) = default;
  };
  struct Inline {
    http::SharedBytes body;         // shared by every answer, never copied
    std::string_view content_type;  // one of the two kInline... texts
    friend bool operator==(const Inline&, const Inline&) = default;
  };
  std::variant<LocalFile, RemoteUrl, Inline> value;
  friend bool operator==(const MapLocalSource&, const MapLocalSource&) = default;
};

struct ResponseOverrides {
  std::optional<uint16_t> status;
  std::vector<models::MapLocalHeader> headers;
};

struct MapLocalRuleCompiled {
  std::string id;
  GlobPattern pattern;
  std::optional<std::string> method;
  std::optional<CompiledMatch> conditions;  // absent when the rule has no extra condition
  MapLocalSource source;
  ResponseOverrides overrides;
  std::optional<std::string> external_key;
  std::optional<int32_t> priority;
  base::Timestamp created_at;
  base::Timestamp updated_at;
  mutable std::atomic<uint64_t> hits{0};
  mutable std::atomic<int64_t> last_hit_ms{0};  // 0 = never
  bool enabled = true;

  // Absent when the rule cannot be compiled; the reason is logged.
  static std::optional<MapLocalRuleCompiled> from_rule(models::MapLocalRule rule);
  MapLocalRuleCompiled() = default;
  MapLocalRuleCompiled(MapLocalRuleCompiled&& other) noexcept;

  // Enabled, method and URL pattern: everything but the extra conditions.
  bool matches_request_line(std::string_view url, std::string_view method) const;
  bool matches(RequestFacts& facts) const;
  void record_hit(int64_t now_ms) const {
    hits.fetch_add(1, std::memory_order_relaxed);
    last_hit_ms.store(now_ms, std::memory_order_relaxed);
  }
};

class LocalFileSource;
class RemoteSource;
struct ResponseContent;

// How a manager's sources are made; the defaults are the real ones. Tests shorten the remote
// time-outs and hand in a recording file watcher.
struct MapLocalSourceOptions {
  // Makes the file watcher of a live manager when the first file is watched; empty: inotify.
  std::function<std::expected<std::unique_ptr<platform::FileWatcher>, std::string>(
      platform::FileWatcher::Callback)>
      make_watcher;
  std::chrono::milliseconds remote_connect_timeout{5000};
  std::chrono::milliseconds remote_total_timeout{20000};
  // Where remote answers are stored and aged; real time when absent.
  const base::Clock* remote_cache_clock = nullptr;
};

class MapLocalManager {
 public:
  // A live manager may watch files and fetch remote URLs; a scratch engine's is not live.
  static std::shared_ptr<MapLocalManager> build(bool live, const base::Clock& clock = base::real_clock(),
                                                MapLocalSourceOptions options = {});
  MapLocalManager(bool live, const base::Clock& clock, MapLocalSourceOptions options = {});
  ~MapLocalManager();

  bool live() const { return live_; }

  void add_rule(models::MapLocalRule rule);     // beside any compiled rule with that id
  void upsert_rule(models::MapLocalRule rule);  // replaces the first compiled rule with that id
  bool remove_rule(std::string_view id);        // every compiled rule with that id
  void reload_rules(std::vector<models::MapLocalRule> rules);
  void clear();
  // Watches the folder of a live local-file rule's path, so a change there drops its cached answer;
  // folders no rule reads from any more are let go at the same time. Nothing on a scratch manager.
  void watch_file(const std::string& path) const;

  // Whether some rule passes enabled, method and URL pattern (extra conditions not evaluated).
  bool has_match(std::string_view url, std::string_view method) const;
  // The first rule that matches the request, all conditions included, its hit counted.
  std::shared_ptr<const MapLocalRuleCompiled> select(RequestFacts& facts) const;

  // The sources. Each gives the response or none, having logged why.
  boost::asio::awaitable<std::optional<ResponseContent>> read_local_file(std::string path) const;
  boost::asio::awaitable<std::optional<ResponseContent>> fetch_remote_url(std::string rule_id,
                                                                          std::string url) const;
  const LocalFileSource& local_files() const { return *files_; }
  const RemoteSource& remote() const { return *remote_; }

  HitStats hit_stats() const;
  void reset_hit_counters() const;
  std::size_t rule_count() const;
  std::vector<std::string> rule_ids() const;  // in match order

 private:
  using RuleList = std::vector<std::shared_ptr<MapLocalRuleCompiled>>;
  static void insert_rule_by_priority(RuleList& list, std::shared_ptr<MapLocalRuleCompiled> rule);
  void invalidate_source_cache(const MapLocalSource& source) const;
  void clear_source_caches() const;
  // Watches the requested paths and lets go of folders no compiled rule reads from any more.
  void sync_watches(const std::vector<std::string>& requested) const;

  const bool live_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  RuleList rules_;
  std::shared_ptr<LocalFileSource> files_;
  std::shared_ptr<RemoteSource> remote_;
};

}  // namespace corvane::rules
