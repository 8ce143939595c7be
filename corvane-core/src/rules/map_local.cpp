// The map-local half of the rule engine.

#include "rules/map_local.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/log_url.h"
#include "rules/engine.h"
#include "rules/map_local_answer.h"
#include "rules/map_local_file.h"
#include "rules/map_local_remote.h"

namespace corvane::rules {
namespace {

// Priority descending (absent as 0), then createdAt ascending, then id byte by byte.
template <class A, class B>
bool sorts_before(const A& a_priority, const base::Timestamp& a_created, std::string_view a_id,
                  const B& b_priority, const base::Timestamp& b_created, std::string_view b_id) {
  const int32_t pa = a_priority.value_or(0);
  const int32_t pb = b_priority.value_or(0);
  if (pa != pb) return pa > pb;
  if (a_created != b_created) return a_created < b_created;
  return a_id < b_id;
}

bool sorts_before(const MapLocalRuleCompiled& a, const MapLocalRuleCompiled& b) {
  return sorts_before(a.priority, a.created_at, a.id, b.priority, b.created_at, b.id);
}

bool is_json_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view inline_content_type(std::string_view body) {
  const auto first = std::find_if_not(body.begin(), body.end(), [](char c) { return is_json_space(c); });
  if (first != body.end() && (*first == '[' || *first == '{') &&
      nlohmann::json::accept(body.begin(), body.end()))
    return kInlineJsonContentType;
  return kInlineTextContentType;
}

std::optional<std::string> local_path_of(const models::MapLocalRule& rule) {
  if (rule.source_type != models::MapLocalSourceType::LocalFile) return std::nullopt;
  return rule.local_path;
}

}  // namespace

MapLocalRuleCompiled::MapLocalRuleCompiled(MapLocalRuleCompiled&& other) noexcept
    : id(std::move(other.id)),
      pattern(std::move(other.pattern)),
      method(std::move(other.method)),
      conditions(std::move(other.conditions)),
      source(std::move(other.source)),
      overrides(std::move(other.overrides)),
      external_key(std::move(other.external_key)),
      priority(other.priority),
      created_at(other.created_at),
      updated_at(other.updated_at),
      hits(other.hits.load()),
      last_hit_ms(other.last_hit_ms.load()),
      enabled(other.enabled) {}

std::optional<MapLocalRuleCompiled> MapLocalRuleCompiled::from_rule(models::MapLocalRule rule) {
  auto pattern = GlobPattern::compile(rule.common.url_pattern);
  if (!pattern) {
    spdlog::error("Invalid glob pattern '{}': {}", base::LogText{rule.common.url_pattern}, pattern.error());
    return std::nullopt;
  }
  MapLocalRuleCompiled out;
  switch (rule.source_type) {
    case models::MapLocalSourceType::LocalFile:
      out.source.value = MapLocalSource::LocalFile{std::move(rule.local_path)};
      break;
    case models::MapLocalSourceType::RemoteUrl:
      if (!rule.remote_url) {
        spdlog::error("Map Local rule has no usable response source (rule_id={})", rule.common.id);
        return std::nullopt;
      }
      out.source.value = MapLocalSource::RemoteUrl{std::move(*rule.remote_url)};
      break;
    case models::MapLocalSourceType::Inline: {
      http::SharedBytes body(rule.body ? std::move(*rule.body) : std::string());
      const std::string_view type = inline_content_type(body.view());
      out.source.value = MapLocalSource::Inline{std::move(body), type};
      break;
    }
  }
  if (rule.match && has_conditions(*rule.match)) {
    auto conditions = CompiledMatch::compile(*rule.match);
    if (!conditions) {
      spdlog::error("Invalid Map Local match condition: {} (rule_id={})", conditions.error(), rule.common.id);
      return std::nullopt;
    }
    out.conditions = std::move(*conditions);
  }
  out.id = std::move(rule.common.id);
  out.pattern = std::move(*pattern);
  out.method = std::move(rule.common.method);
  out.overrides = {rule.status_code, std::move(rule.response_headers)};
  out.external_key = std::move(rule.common.external_key);
  out.priority = rule.common.priority;
  out.created_at = rule.common.created_at;
  out.updated_at = rule.common.updated_at;
  out.enabled = rule.common.enabled;
  return out;
}

bool MapLocalRuleCompiled::matches_request_line(std::string_view url, std::string_view request_method) const {
  return enabled && engine::method_matches(method, request_method) && pattern.matches(url);
}

bool MapLocalRuleCompiled::matches(RequestFacts& facts) const {
  return matches_request_line(facts.url, facts.method) && (!conditions || conditions->matches(facts));
}

std::shared_ptr<MapLocalManager> MapLocalManager::build(bool live, const base::Clock& clock,
                                                        MapLocalSourceOptions options) {
  return std::make_shared<MapLocalManager>(live, clock, std::move(options));
}

MapLocalManager::MapLocalManager(bool live, const base::Clock& clock, MapLocalSourceOptions options)
    : live_(live),
      clock_(clock),
      files_(std::make_shared<LocalFileSource>(live, std::move(options.make_watcher))),
      remote_(std::make_shared<RemoteSource>(
          live, RemoteSettings{options.remote_connect_timeout, options.remote_total_timeout},
          options.remote_cache_clock ? *options.remote_cache_clock : base::real_clock())) {}

MapLocalManager::~MapLocalManager() = default;

boost::asio::awaitable<std::optional<ResponseContent>> MapLocalManager::read_local_file(
    std::string path) const {
  auto files = files_;
  auto reading = files->read(std::move(path));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<std::optional<ResponseContent>> MapLocalManager::fetch_remote_url(
    std::string rule_id, std::string url) const {
  auto remote = remote_;
  auto fetching = remote->fetch(std::move(rule_id), std::move(url));
  co_return co_await std::move(fetching);
}

void MapLocalManager::invalidate_source_cache(const MapLocalSource& source) const {
  if (const auto* file = std::get_if<MapLocalSource::LocalFile>(&source.value))
    files_->invalidate(file->path);
  if (const auto* remote = std::get_if<MapLocalSource::RemoteUrl>(&source.value))
    remote_->invalidate(remote->url);
}

void MapLocalManager::clear_source_caches() const {
  files_->clear();
  remote_->clear();
}

void MapLocalManager::sync_watches(const std::vector<std::string>& requested) const {
  if (!live_) return;
  std::vector<std::string> live_paths;
  {
    std::shared_lock lock(mu_);
    for (const auto& rule : rules_)
      if (const auto* file = std::get_if<MapLocalSource::LocalFile>(&rule->source.value))
        live_paths.push_back(file->path);
  }
  files_->sync_watches(live_paths, requested);
}

void MapLocalManager::watch_file(const std::string& path) const {
  sync_watches({path});
}

void MapLocalManager::insert_rule_by_priority(RuleList& list, std::shared_ptr<MapLocalRuleCompiled> rule) {
  // After every rule that does not sort after the new one: a full tie goes last.
  auto at = std::upper_bound(list.begin(), list.end(), rule,
                             [](const auto& a, const auto& b) { return sorts_before(*a, *b); });
  list.insert(at, std::move(rule));
}

void MapLocalManager::add_rule(models::MapLocalRule rule) {
  const auto path = local_path_of(rule);
  auto compiled = MapLocalRuleCompiled::from_rule(std::move(rule));
  if (!compiled) return;
  {
    std::unique_lock lock(mu_);
    insert_rule_by_priority(rules_, std::make_shared<MapLocalRuleCompiled>(std::move(*compiled)));
  }
  if (path)
    watch_file(*path);
  else
    sync_watches({});
}

void MapLocalManager::upsert_rule(models::MapLocalRule rule) {
  const auto path = local_path_of(rule);
  auto compiled = MapLocalRuleCompiled::from_rule(std::move(rule));
  if (!compiled) return;
  auto fresh = std::make_shared<MapLocalRuleCompiled>(std::move(*compiled));
  std::optional<MapLocalSource> stale_source;
  bool source_changed = true;
  {
    std::unique_lock lock(mu_);
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const auto& r) { return r->id == fresh->id; });
    if (it == rules_.end()) {
      insert_rule_by_priority(rules_, std::move(fresh));
    } else {
      source_changed = !((*it)->source == fresh->source);
      if (source_changed) stale_source = (*it)->source;
      if ((*it)->priority == fresh->priority && (*it)->created_at == fresh->created_at) {
        *it = std::move(fresh);
      } else {
        rules_.erase(it);
        insert_rule_by_priority(rules_, std::move(fresh));
      }
    }
  }
  if (stale_source) invalidate_source_cache(*stale_source);
  if (source_changed && path)
    watch_file(*path);
  else
    sync_watches({});
}

bool MapLocalManager::remove_rule(std::string_view id) {
  std::optional<MapLocalSource> source;
  bool removed = false;
  {
    std::unique_lock lock(mu_);
    auto first = std::find_if(rules_.begin(), rules_.end(), [&](const auto& r) { return r->id == id; });
    if (first != rules_.end()) source = (*first)->source;
    removed = std::erase_if(rules_, [&](const auto& r) { return r->id == id; }) > 0;
  }
  if (source) invalidate_source_cache(*source);
  sync_watches({});
  return removed;
}

void MapLocalManager::reload_rules(std::vector<models::MapLocalRule> rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
    return sorts_before(a.common.priority, a.common.created_at, a.common.id, b.common.priority,
                        b.common.created_at, b.common.id);
  });
  std::vector<std::string> paths;
  for (const auto& rule : rules)
    if (auto path = local_path_of(rule)) paths.push_back(std::move(*path));
  RuleList fresh;
  fresh.reserve(rules.size());
  for (auto& rule : rules)
    if (auto compiled = MapLocalRuleCompiled::from_rule(std::move(rule)))
      fresh.push_back(std::make_shared<MapLocalRuleCompiled>(std::move(*compiled)));
  clear_source_caches();
  RuleList old;
  {
    std::unique_lock lock(mu_);
    // A rule whose record did not change keeps its counts.
    std::unordered_map<std::string_view, const MapLocalRuleCompiled*> previous;
    for (const auto& rule : rules_) previous.try_emplace(rule->id, rule.get());
    for (const auto& rule : fresh) {
      auto it = previous.find(rule->id);
      if (it == previous.end()) continue;
      if (it->second->updated_at == rule->updated_at) {
        rule->hits.store(it->second->hits.load());
        rule->last_hit_ms.store(it->second->last_hit_ms.load());
      }
      previous.erase(it);
    }
    old = std::exchange(rules_, std::move(fresh));
  }
  sync_watches(paths);
}

void MapLocalManager::clear() {
  RuleList old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(rules_, {});
  }
  clear_source_caches();
  // Unlike the rules' other changes this ends every watch: no rule reads a file any more.
  sync_watches({});
}

bool MapLocalManager::has_match(std::string_view url, std::string_view method) const {
  std::shared_lock lock(mu_);
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const auto& rule) { return rule->matches_request_line(url, method); });
}

std::shared_ptr<const MapLocalRuleCompiled> MapLocalManager::select(RequestFacts& facts) const {
  std::shared_lock lock(mu_);
  for (const auto& rule : rules_) {
    if (!rule->matches(facts)) continue;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch());
    rule->record_hit(now.count());
    return rule;
  }
  return nullptr;
}

HitStats MapLocalManager::hit_stats() const {
  HitStats out;
  std::shared_lock lock(mu_);
  for (const auto& rule : rules_)
    out.insert_or_assign(rule->id,
                         RuleHits{rule->hits.load(std::memory_order_relaxed),
                                  last_hit_time(rule->last_hit_ms.load(std::memory_order_relaxed))});
  return out;
}

void MapLocalManager::reset_hit_counters() const {
  std::shared_lock lock(mu_);
  for (const auto& rule : rules_) {
    rule->hits.store(0, std::memory_order_relaxed);
    rule->last_hit_ms.store(0, std::memory_order_relaxed);
  }
}

std::size_t MapLocalManager::rule_count() const {
  std::shared_lock lock(mu_);
  return rules_.size();
}

std::vector<std::string> MapLocalManager::rule_ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& rule : rules_) out.push_back(rule->id);
  return out;
}

}  // namespace corvane::rules
