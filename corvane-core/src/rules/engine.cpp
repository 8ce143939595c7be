// The rule engine: the rules of the five tools and the snapshots the proxy path matches against.

#include "rules/engine.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "base/ascii.h"
#include "base/path_input.h"
#include "base/unicode.h"
#include "base/url.h"
#include "rules/map_local.h"

namespace corvane::rules {

using models::RuleKind;

namespace engine {

std::optional<std::string_view> host_segment(std::string_view text) {
  if (const size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos)
    text.remove_prefix(scheme_end + 3);
  const std::string_view segment = text.substr(0, text.find_first_of("/?:#"));
  if (segment.empty()) return std::nullopt;
  return segment;
}

std::optional<std::string> url_host_lower(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return std::nullopt;
  const auto segment = host_segment(url);
  if (!segment) return std::nullopt;
  return base::ascii_lowercase(*segment);
}

std::optional<std::string> extract_host_hint(std::string_view pattern) {
  if (const size_t scheme_end = pattern.find("://"); scheme_end != std::string_view::npos)
    pattern.remove_prefix(scheme_end + 3);
  // Unlike a request URL's host, a pattern's host part runs on over "?": there it is a wildcard.
  const std::string_view host = pattern.substr(0, pattern.find_first_of("/:#"));
  if (host.empty() || host.find_first_of("*?[") != std::string_view::npos) return std::nullopt;
  return base::ascii_lowercase(host);
}

bool method_matches(const std::optional<std::string>& rule_method, std::string_view method) {
  return !rule_method || base::equals_ignore_ascii_case(*rule_method, method);
}

}  // namespace engine

namespace {

template <class Entry>
const models::RuleCommon& common_of(const Entry& entry) {
  return entry.rule.common;
}

// The rule a store holds: map local's as written, every other kind's inside its entry.
const models::MapLocalRule& rule_of(const models::MapLocalRule& rule) {
  return rule;
}
template <class Entry>
const auto& rule_of(const std::shared_ptr<const Entry>& entry) {
  return entry->rule;
}

// Calls fn(std::type_identity<Rule>{}) for the four kinds the engine compiles, in RuleKind order.
template <class Fn>
void for_each_compiled_kind(Fn&& fn) {
  models::for_each_rule_kind([&]<class Rule>(std::type_identity<Rule> kind) {
    if constexpr (models::RuleKindTraits<Rule>::kCompiled) fn(kind);
  });
}

template <class Entry>
bool match_order(const std::shared_ptr<const Entry>& a, const std::shared_ptr<const Entry>& b) {
  const models::RuleCommon& x = common_of(*a);
  const models::RuleCommon& y = common_of(*b);
  const int32_t px = x.priority.value_or(0);
  const int32_t py = y.priority.value_or(0);
  if (px != py) return px > py;
  if (x.created_at != y.created_at) return x.created_at < y.created_at;
  return x.id < y.id;
}

struct CompiledUrl {
  GlobPattern glob;
  std::optional<std::string> host_hint;
};

std::expected<CompiledUrl, std::string> compile_url(std::string_view pattern) {
  if (auto length = check_url_pattern_length(pattern); !length) return std::unexpected(length.error());
  auto glob = GlobPattern::compile(pattern);
  if (!glob) return std::unexpected(fmt::format("Invalid glob pattern '{}': {}", pattern, glob.error()));
  return CompiledUrl{std::move(*glob), engine::extract_host_hint(pattern)};
}

// A new entry (counters at 0) for a rule whose URL pattern compiled.
template <class Entry, class Rule>
std::shared_ptr<Entry> make_entry(Rule rule, CompiledUrl url) {
  auto entry = std::make_shared<Entry>();
  entry->rule = std::move(rule);
  entry->url_glob = std::move(url.glob);
  entry->host_hint = std::move(url.host_hint);
  return entry;
}

// The tests every tool shares, cheapest first; the glob, the only costly one, comes last in the
// callers.
template <class Entry>
bool passes_method_and_host(const Entry& entry, std::string_view method,
                            const std::optional<std::string>& host) {
  if (!engine::method_matches(common_of(entry).method, method)) return false;
  return !entry.host_hint || (host && *host == *entry.host_hint);
}

bool is_token_char(unsigned char c) {
  if (base::is_ascii_alnum(static_cast<char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty() || name.size() > 65535) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != 0x09) || c == 0x7F;
  });
}

bool blank(std::string_view text) {
  return base::trim_white_space(text).empty();
}

}  // namespace

const ActiveRuleIds::IdSet& ActiveRuleIds::of(RuleKind kind) const {
  switch (kind) {
    case RuleKind::MapLocal:
      return map_local;
    case RuleKind::Breakpoints:
      return breakpoints;
    case RuleKind::BlockList:
      return block_list;
    case RuleKind::NetworkConditioning:
      return network_conditioning;
    case RuleKind::Scripting:
      return scripting;
  }
  return scripting;
}

// ---- construction ----

std::shared_ptr<RuleEngine> RuleEngine::create(const base::Clock& clock) {
  return build(MapLocalManager::build(true, clock), std::make_shared<const script::ScriptRunner>(), clock);
}

std::shared_ptr<RuleEngine> RuleEngine::detached(std::shared_ptr<const script::ScriptRunner> runner,
                                                 const base::Clock& clock) {
  auto engine = build(MapLocalManager::build(false, clock), std::move(runner), clock);
  ActiveRuleIds none;
  none.restricted = true;
  engine->active_rule_ids_.store(std::move(none));
  return engine;
}

std::shared_ptr<RuleEngine> RuleEngine::build(std::shared_ptr<MapLocalManager> manager,
                                              std::shared_ptr<const script::ScriptRunner> runner,
                                              const base::Clock& clock) {
  return std::make_shared<RuleEngine>(std::move(manager), std::move(runner), clock);
}

RuleEngine::RuleEngine(std::shared_ptr<MapLocalManager> manager,
                       std::shared_ptr<const script::ScriptRunner> runner, const base::Clock& clock)
    : map_local_manager_(std::move(manager)), script_runner_(std::move(runner)), clock_(clock) {}

RuleEngine::~RuleEngine() = default;

int64_t RuleEngine::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count();
}

// ---- validation ----

std::expected<void, std::string> RuleEngine::validate_url_pattern(std::string_view pattern) {
  auto compiled = compile_url(pattern);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return {};
}

std::expected<void, std::string> RuleEngine::validate_map_local_rule(const models::MapLocalRule& rule) {
  using Error = std::unexpected<std::string>;
  if (auto ok = validate_url_pattern(rule.common.url_pattern); !ok) return ok;
  switch (rule.source_type) {
    case models::MapLocalSourceType::LocalFile:
      if (blank(rule.local_path)) return Error("Map Local local file path cannot be empty");
      if (auto plain = base::check_path_input(rule.local_path, "Map Local local file"); !plain) return plain;
      break;
    case models::MapLocalSourceType::RemoteUrl: {
      if (!rule.remote_url || blank(*rule.remote_url)) return Error("Map Local remote URL cannot be empty");
      const auto url = base::parse_url(*rule.remote_url);
      if (!url) return Error("Map Local remote URL is invalid");
      if (url->scheme() != "http" && url->scheme() != "https")
        return Error("Map Local remote URL must use HTTP or HTTPS");
      break;
    }
    case models::MapLocalSourceType::Inline:
      break;
  }
  if (rule.status_code && (*rule.status_code < 100 || *rule.status_code > 599))
    return Error(fmt::format("Map Local status code must be between 100 and 599, got {}", *rule.status_code));
  for (const auto& header : rule.response_headers) {
    if (blank(header.name)) return Error("Map Local response header name cannot be empty");
    if (!is_valid_header_name(header.name))
      return Error(fmt::format("Map Local response header name is invalid: {}", header.name));
    if (!is_valid_header_value(header.value))
      return Error(fmt::format("Map Local response header value is invalid: {}", header.name));
  }
  if (rule.match) {
    for (const auto* list : {&rule.match->query_params, &rule.match->headers})
      for (const auto& condition : *list)
        if (blank(condition.name)) return Error("Map Local match condition name cannot be empty");
    if (has_conditions(*rule.match)) {
      auto compiled = CompiledMatch::compile(*rule.match);
      if (!compiled) return Error(std::move(compiled.error()));
    }
  }
  return {};
}

std::expected<void, std::string> RuleEngine::validate_block_action(const models::BlockAction& action) {
  const auto* hang = std::get_if<models::BlockAction::Hang>(&action.value);
  if (hang == nullptr) return {};
  if (hang->hold_ms == 0)
    return std::unexpected(std::string(
        "Block hold must be greater than 0 ms; use the closeConnection action to drop the connection "
        "immediately"));
  if (hang->hold_ms > models::kMaxBlockHoldMs)
    return std::unexpected(
        fmt::format("Block hold must be at most {} ms, got {}", models::kMaxBlockHoldMs, hang->hold_ms));
  return {};
}

// ---- compilation ----

std::expected<std::shared_ptr<const BreakpointRuleCompiled>, std::string> RuleEngine::compile(
    models::BreakpointRule rule) const {
  auto url = compile_url(rule.common.url_pattern);
  if (!url) return std::unexpected(std::move(url.error()));
  return make_entry<BreakpointRuleCompiled>(std::move(rule), std::move(*url));
}

std::expected<std::shared_ptr<const BlockRuleCompiled>, std::string> RuleEngine::compile(
    models::BlockRule rule) const {
  if (auto hold = validate_block_action(rule.action); !hold) return std::unexpected(std::move(hold.error()));
  auto url = compile_url(rule.common.url_pattern);
  if (!url) return std::unexpected(std::move(url.error()));
  auto target = client_target::compile(rule.client);
  if (!target) return std::unexpected(std::move(target.error()));
  auto entry = make_entry<BlockRuleCompiled>(std::move(rule), std::move(*url));
  entry->client_target = std::move(*target);
  return entry;
}

std::expected<std::shared_ptr<const ThrottleRuleCompiled>, std::string> RuleEngine::compile(
    models::ThrottleRule rule) const {
  auto url = compile_url(rule.common.url_pattern);
  if (!url) return std::unexpected(std::move(url.error()));
  return make_entry<ThrottleRuleCompiled>(std::move(rule), std::move(*url));
}

std::expected<std::shared_ptr<const CompiledScriptEntry>, std::string> RuleEngine::compile(
    models::ScriptRule rule) const {
  auto url = compile_url(rule.common.url_pattern);
  if (!url) return std::unexpected(std::move(url.error()));
  auto compiled = script_runner_->compile({rule.common.id, rule.common.name, rule.script});
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  auto entry = make_entry<CompiledScriptEntry>(std::move(rule), std::move(*url));
  entry->script = std::move(*compiled);
  return entry;
}

// ---- snapshots ----

template <class Rule>
void RuleEngine::rebuild_locked() {
  if (bulk_loading_.load()) return;
  using Entry = CompiledRule<Rule>;
  auto& kind = lists<Rule>();
  const auto active = active_rule_ids_.load();
  RuleSnapshot<Entry> list;
  kind.store.for_each([&](const std::string& id, const std::shared_ptr<const Entry>& entry) {
    if (common_of(*entry).enabled && active->is_active(models::kind_of<Rule>, id)) list.push_back(entry);
  });
  // The store's order is arbitrary; the three keys fix the order whatever it was.
  std::stable_sort(list.begin(), list.end(), match_order<Entry>);
  kind.snapshot.store(std::move(list));
}

template <class Rule>
void RuleEngine::rebuild() {
  std::lock_guard lock(lists<Rule>().lock);
  rebuild_locked<Rule>();
}

void RuleEngine::rebuild_all() {
  rebuild<models::BreakpointRule>();
  rebuild<models::BlockRule>();
  rebuild<models::ThrottleRule>();
  rebuild<models::ScriptRule>();
}

void RuleEngine::rebuild_map_local_manager() {
  auto& kind = lists<models::MapLocalRule>();
  std::lock_guard lock(kind.lock);
  const auto active = active_rule_ids_.load();
  std::vector<models::MapLocalRule> rules;
  kind.store.for_each([&](const std::string& id, const models::MapLocalRule& rule) {
    if (active->is_active(RuleKind::MapLocal, id)) rules.push_back(rule);
  });
  map_local_manager_->reload_rules(std::move(rules));
}

void RuleEngine::finish_bulk_load() {
  bulk_loading_.store(false);
  rebuild_all();
  rebuild_map_local_manager();
}

// ---- the operations of every kind ----

template <class Rule>
std::expected<void, std::string> RuleEngine::add(Rule rule) {
  auto& kind = lists<Rule>();
  if constexpr (!models::RuleKindTraits<Rule>::kCompiled) {
    if (auto ok = validate_map_local_rule(rule); !ok) return ok;
    std::lock_guard lock(kind.lock);
    const bool active = active_rule_ids_.load()->is_active(RuleKind::MapLocal, rule.common.id);
    const bool replaced = kind.store.insert_or_assign(rule.common.id, rule).has_value();
    // A replaced rule must leave the manager too, or its pattern keeps answering beside the new one.
    if (active && replaced)
      map_local_manager_->upsert_rule(std::move(rule));
    else if (active)
      map_local_manager_->add_rule(std::move(rule));
  } else {
    auto entry = compile(std::move(rule));
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::lock_guard lock(kind.lock);
    std::string id = common_of(**entry).id;
    kind.store.insert_or_assign(std::move(id), std::move(*entry));
    rebuild_locked<Rule>();
  }
  return {};
}

template <class Rule>
std::expected<bool, std::string> RuleEngine::update(Rule rule) {
  auto& kind = lists<Rule>();
  if constexpr (!models::RuleKindTraits<Rule>::kCompiled) {
    if (auto ok = validate_map_local_rule(rule); !ok) return std::unexpected(std::move(ok.error()));
    std::lock_guard lock(kind.lock);
    const bool active = active_rule_ids_.load()->is_active(RuleKind::MapLocal, rule.common.id);
    return kind.store.modify(rule.common.id, [&](models::MapLocalRule& stored) {
      stored = rule;
      if (active)
        map_local_manager_->upsert_rule(std::move(rule));
      else
        map_local_manager_->remove_rule(rule.common.id);
    });
  } else {
    auto entry = compile(std::move(rule));
    if (!entry) return std::unexpected(std::move(entry.error()));
    const bool found = kind.store.modify(
        common_of(**entry).id, [&](std::shared_ptr<const CompiledRule<Rule>>& stored) { stored = *entry; });
    if (found) rebuild<Rule>();
    return found;
  }
}

template <class Rule>
std::optional<Rule> RuleEngine::remove(std::string_view id) {
  auto& kind = lists<Rule>();
  if constexpr (!models::RuleKindTraits<Rule>::kCompiled) {
    std::lock_guard lock(kind.lock);
    auto removed = kind.store.remove(id);
    map_local_manager_->remove_rule(id);
    return removed;
  } else {
    auto removed = kind.store.remove(id);
    if (!removed) return std::nullopt;
    rebuild<Rule>();
    return (*removed)->rule;
  }
}

template <class Rule>
std::optional<Rule> RuleEngine::get(std::string_view id) const {
  if constexpr (!models::RuleKindTraits<Rule>::kCompiled) {
    return lists<Rule>().store.get(id);
  } else {
    std::optional<Rule> out;
    lists<Rule>().store.read(id, [&](const auto& entry) { out = entry->rule; });
    return out;
  }
}

template <class Rule>
std::vector<Rule> RuleEngine::list() const {
  std::vector<Rule> out;
  lists<Rule>().store.for_each(
      [&](const std::string&, const auto& stored) { out.push_back(rule_of(stored)); });
  return out;
}

#define CORVANE_RULE_OPERATIONS(Rule)                                         \
  template std::expected<void, std::string> RuleEngine::add(Rule);            \
  template std::expected<bool, std::string> RuleEngine::update(Rule);         \
  template std::optional<Rule> RuleEngine::remove<Rule>(std::string_view);    \
  template std::optional<Rule> RuleEngine::get<Rule>(std::string_view) const; \
  template std::vector<Rule> RuleEngine::list<Rule>() const;
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_RULE_OPERATIONS)
#undef CORVANE_RULE_OPERATIONS

// ---- across kinds ----

std::unordered_map<std::string, std::pair<RuleKind, std::string>> RuleEngine::external_key_index() const {
  std::unordered_map<std::string, std::pair<RuleKind, std::string>> index;
  models::for_each_rule_kind([&]<class Rule>(std::type_identity<Rule>) {
    lists<Rule>().store.for_each([&](const std::string&, const auto& stored) {
      const models::RuleCommon& common = rule_of(stored).common;
      if (common.external_key)
        index.insert_or_assign(*common.external_key, std::pair{models::kind_of<Rule>, common.id});
    });
  });
  return index;
}

std::optional<ExternalKeyMatch> RuleEngine::find_by_external_key(std::string_view key) const {
  std::optional<ExternalKeyMatch> found;
  models::for_each_rule_kind_while([&]<class Rule>(std::type_identity<Rule>) {
    return lists<Rule>().store.for_each_while([&](const std::string&, const auto& stored) {
      const models::RuleCommon& common = rule_of(stored).common;
      if (!common.external_key || *common.external_key != key) return true;
      found = ExternalKeyMatch{common.id, models::kind_of<Rule>, common.name};
      return false;
    });
  });
  return found;
}

void RuleEngine::set_active_rule_refs(const models::ScenarioRuleRefs& refs,
                                      const models::ScenarioToolStates& tools) {
  const auto to_set = [](bool on, const std::vector<std::string>& ids) {
    return on ? ActiveRuleIds::IdSet(ids.begin(), ids.end()) : ActiveRuleIds::IdSet{};
  };
  ActiveRuleIds next;
  next.map_local = to_set(tools.map_local, refs.map_local);
  next.breakpoints = to_set(tools.breakpoints, refs.breakpoints);
  next.block_list = to_set(tools.block_list, refs.block_list);
  next.network_conditioning = to_set(tools.network_conditioning, refs.network_conditioning);
  next.scripting = to_set(tools.scripting, refs.scripting);
  next.restricted = true;
  active_rule_ids_.store(std::move(next));

  // Applying a scenario starts every count again, also for rules whose state did not change.
  for_each_compiled_kind([&]<class Rule>(std::type_identity<Rule>) {
    lists<Rule>().store.for_each([](const std::string&, const auto& entry) { entry->reset(); });
  });
  map_local_manager_->reset_hit_counters();

  rebuild_all();
  rebuild_map_local_manager();
}

std::size_t RuleEngine::rule_count() const {
  std::size_t count = 0;
  models::for_each_rule_kind(
      [&]<class Rule>(std::type_identity<Rule>) { count += lists<Rule>().store.size(); });
  return count;
}

void RuleEngine::clear_all() {
  {
    auto& map_local = lists<models::MapLocalRule>();
    std::lock_guard lock(map_local.lock);
    map_local.store.clear();
    map_local_manager_->clear();
  }
  for_each_compiled_kind([&]<class Rule>(std::type_identity<Rule>) { lists<Rule>().store.clear(); });
  rebuild_all();
}

// ---- matching ----

std::optional<BlockDecision> RuleEngine::should_block(std::string_view url, std::string_view method,
                                                      const ClientContext& client) const {
  const auto snapshot = lists<models::BlockRule>().snapshot.load();
  if (snapshot->empty()) return std::nullopt;
  const auto host = engine::url_host_lower(url);
  for (const auto& entry : *snapshot) {
    if (!passes_method_and_host(*entry, method, host)) continue;
    if (entry->client_target && !entry->client_target->matches(client)) continue;
    if (!entry->url_glob.matches(url)) continue;
    entry->record(now_ms());
    return BlockDecision{entry->rule.action, entry->rule.common.id};
  }
  return std::nullopt;
}

std::optional<ThrottleDelays> RuleEngine::get_throttle_delays(std::string_view url,
                                                              std::string_view method) const {
  const auto snapshot = lists<models::ThrottleRule>().snapshot.load();
  if (snapshot->empty()) return std::nullopt;
  const auto host = engine::url_host_lower(url);
  for (const auto& entry : *snapshot) {
    if (!passes_method_and_host(*entry, method, host) || !entry->url_glob.matches(url)) continue;
    entry->record(now_ms());
    return ThrottleDelays{entry->rule.request_delay_ms, entry->rule.response_delay_ms};
  }
  return std::nullopt;
}

std::shared_ptr<const BreakpointRuleCompiled> RuleEngine::find_breakpoint(
    std::string_view url, std::string_view method, models::BreakpointPhase phase) const {
  const auto snapshot = lists<models::BreakpointRule>().snapshot.load();
  if (snapshot->empty()) return nullptr;
  const auto host = engine::url_host_lower(url);
  const bool request = phase == models::BreakpointPhase::Request;
  for (const auto& entry : *snapshot) {
    if (!passes_method_and_host(*entry, method, host)) continue;
    if (!(request ? entry->rule.break_request : entry->rule.break_response)) continue;
    if (entry->url_glob.matches(url)) return entry;
  }
  return nullptr;
}

std::optional<std::string> RuleEngine::should_break(std::string_view url, std::string_view method,
                                                    models::BreakpointPhase phase) const {
  const auto entry = find_breakpoint(url, method, phase);
  if (!entry) return std::nullopt;
  entry->record(now_ms());
  return entry->rule.common.id;
}

bool RuleEngine::has_response_breakpoint(std::string_view rule_id) const {
  if (!active_rule_ids_.load()->is_active(RuleKind::Breakpoints, rule_id)) return false;
  bool answer = false;
  lists<models::BreakpointRule>().store.read(
      rule_id, [&](const auto& entry) { answer = entry->rule.common.enabled && entry->rule.break_response; });
  return answer;
}

namespace {

bool script_passes(const CompiledScriptEntry& entry, std::string_view url, std::string_view method,
                   const std::optional<std::string>& host, bool request) {
  if (!passes_method_and_host(entry, method, host)) return false;
  if (request ? !(entry.rule.run_on_request && entry.script.on_request_takes_arg)
              : !(entry.rule.run_on_response && entry.script.on_response_takes_arg))
    return false;
  return entry.url_glob.matches(url);
}

}  // namespace

std::vector<std::shared_ptr<const CompiledScriptEntry>> RuleEngine::match_scripts(
    std::string_view url, std::string_view method, models::ScriptPhase phase) const {
  std::vector<std::shared_ptr<const CompiledScriptEntry>> matched;
  {
    const auto snapshot = lists<models::ScriptRule>().snapshot.load();
    if (snapshot->empty()) return matched;
    const auto host = engine::url_host_lower(url);
    const bool request = phase == models::ScriptPhase::Request;
    for (const auto& entry : *snapshot)
      if (script_passes(*entry, url, method, host, request)) matched.push_back(entry);
  }
  const int64_t now = now_ms();
  for (const auto& entry : matched) entry->record(now);
  return matched;
}

bool RuleEngine::any_matching_script(std::string_view url, std::string_view method,
                                     models::ScriptPhase phase) const {
  const auto snapshot = lists<models::ScriptRule>().snapshot.load();
  if (snapshot->empty()) return false;
  const auto host = engine::url_host_lower(url);
  const bool request = phase == models::ScriptPhase::Request;
  return std::any_of(snapshot->begin(), snapshot->end(),
                     [&](const auto& entry) { return script_passes(*entry, url, method, host, request); });
}

bool RuleEngine::has_map_local_match(std::string_view url, std::string_view method) const {
  return map_local_manager_->has_match(url, method);
}

HitStats RuleEngine::hit_stats(RuleKind kind) const {
  if (kind == RuleKind::MapLocal) return map_local_manager_->hit_stats();
  HitStats out;
  models::visit_rule_kind(kind, [&]<class Rule>(std::type_identity<Rule>) {
    if constexpr (models::RuleKindTraits<Rule>::kCompiled)
      lists<Rule>().store.for_each(
          [&](const std::string& id, const auto& entry) { out.insert_or_assign(id, entry->read()); });
  });
  return out;
}

void stage_rules(RuleEngine& engine, std::string_view workspace_id, const models::RuleLists& rules,
                 const std::function<void(const std::string&)>& warn, const StagingRefusal& refused) {
  const auto skip = [&](const std::string& id, const std::string& error) {
    std::string line =
        fmt::format("Skipping unloadable rule '{}' while staging Workspace {}: {}", id, workspace_id, error);
    if (warn)
      warn(line);
    else
      spdlog::warn("{}", line);
  };
  engine.bulk_load([&] {
    rules.for_each([&](models::RuleKind kind, const auto& list) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto added = engine.add(list[i]); !added) {
          skip(list[i].common.id, added.error());
          if (refused) refused(kind, i, added.error());
        }
      }
    });
  });
}

}  // namespace corvane::rules
