#pragma once
// The map-local half of the rule engine: the compiled map-local rules in match order, with their
// hit counters. The rule engine is the only writer and calls the writers under its map-local lock,
// after it validated and stored the record. Readers pick the first matching rule under the list's
// shared lock and work on the shared compiled rule afterwards.
//
// The answer sources (file cache, remote cache, file watching) live with the answer builder; it
// plugs its cache invalidation and file watching in through SourceHooks.

#include <atomic>
#include <cstdint>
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
#include "models/map_local.h"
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
    std::shared_ptr<const std::vector<uint8_t>> body;  // never null
    std::string_view content_type;                     // one of the two kInline... texts
    friend bool operator==(const Inline& a, const Inline& b) {
      return *a.body == *b.body && a.content_type == b.content_type;
    }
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

// Cache upkeep and file watching of the answer sources; each hook may be empty.
struct SourceHooks {
  std::function<void(const MapLocalSource&)> invalidate;
  std::function<void()> clear;
  std::function<void(const std::string&)> watch_file;  // called only by a live manager
};

class MapLocalManager {
 public:
  // A live manager may watch files and fetch remote URLs; a scratch engine's is not live.
  static std::shared_ptr<MapLocalManager> build(bool live, const base::Clock& clock = base::real_clock());
  MapLocalManager(bool live, const base::Clock& clock) : live_(live), clock_(clock) {}

  bool live() const { return live_; }
  void set_source_hooks(SourceHooks hooks);

  void add_rule(models::MapLocalRule rule);     // beside any compiled rule with that id
  void upsert_rule(models::MapLocalRule rule);  // replaces the first compiled rule with that id
  bool remove_rule(std::string_view id);        // every compiled rule with that id
  void reload_rules(std::vector<models::MapLocalRule> rules);
  void clear();

  // Whether some rule passes enabled, method and URL pattern (extra conditions not evaluated).
  bool has_match(std::string_view url, std::string_view method) const;
  // The first rule that matches the request, all conditions included, its hit counted.
  std::shared_ptr<const MapLocalRuleCompiled> select(RequestFacts& facts) const;

  HitStats hit_stats() const;
  void reset_hit_counters() const;
  std::size_t rule_count() const;
  std::vector<std::string> rule_ids() const;  // in match order

 private:
  using RuleList = std::vector<std::shared_ptr<MapLocalRuleCompiled>>;
  static void insert_rule_by_priority(RuleList& list, std::shared_ptr<MapLocalRuleCompiled> rule);
  void invalidate_source_cache(const MapLocalSource& source) const;
  void clear_source_caches() const;
  void watch_file(const std::string& path) const;

  const bool live_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  RuleList rules_;
  mutable std::mutex hooks_mu_;
  std::shared_ptr<const SourceHooks> hooks_;
};

}  // namespace corvane::rules
