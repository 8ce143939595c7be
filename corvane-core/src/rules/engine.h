#pragma once
// The rule engine: the rules of the five tools of the active workspace, and for block,
// breakpoint, throttle and script rules an immutable snapshot of the enabled, active rules in match
// order. The proxy path reads snapshots without waiting for writers; first match wins and each
// counted match adds a hit to the entry itself. Map-local rules are matched by the MapLocalManager,
// which the engine owns and keeps in step with its own map-local store.
//
// Lock order: a tool's writer lock, then a store shard, then the map-local manager's lock. No
// operation holds two writer locks; those that touch every tool take them in the order
// breakpoints, block list, network conditioning, scripts, map local.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/sharded_map.h"
#include "base/snapshot.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/exchange.h"
#include "models/map_local.h"
#include "models/per_rule_kind.h"
#include "models/rule_common.h"
#include "models/rule_kind.h"
#include "models/scenario_tools.h"
#include "models/workspace.h"
#include "rules/client_target.h"
#include "rules/glob.h"
#include "rules/hit_stats.h"
#include "script/runner.h"

namespace corvane::rules {

class MapLocalManager;

// Which stored rules are active. Unrestricted, every rule is; restricted, only the listed ids (an
// empty set makes no rule of that tool active).
struct ActiveRuleIds {
  using IdSet = std::unordered_set<std::string, base::StringHash, std::equal_to<>>;
  IdSet map_local;
  IdSet breakpoints;
  IdSet block_list;
  IdSet network_conditioning;
  IdSet scripting;
  bool restricted = false;

  const IdSet& of(models::RuleKind kind) const;
  bool is_active(models::RuleKind kind, std::string_view id) const {
    return !restricted || of(kind).contains(id);
  }
};

// The two counters of a compiled entry; the only part of an entry that changes after it is built.
struct HitCounters {
  mutable std::atomic<uint64_t> hits{0};
  mutable std::atomic<int64_t> last_hit_ms{0};  // milliseconds since the Unix epoch; 0 = never

  void record(int64_t now_ms) const {
    hits.fetch_add(1, std::memory_order_relaxed);
    last_hit_ms.store(now_ms, std::memory_order_relaxed);
  }
  void reset() const {
    hits.store(0, std::memory_order_relaxed);
    last_hit_ms.store(0, std::memory_order_relaxed);
  }
  RuleHits read() const {
    return {hits.load(std::memory_order_relaxed), last_hit_time(last_hit_ms.load(std::memory_order_relaxed))};
  }
};

struct BreakpointRuleCompiled : HitCounters {
  models::BreakpointRule rule;
  GlobPattern url_glob;
  std::optional<std::string> host_hint;
};

struct BlockRuleCompiled : HitCounters {
  models::BlockRule rule;
  GlobPattern url_glob;
  std::optional<std::string> host_hint;
  std::optional<CompiledClientTarget> client_target;
};

struct ThrottleRuleCompiled : HitCounters {
  models::ThrottleRule rule;
  GlobPattern url_glob;
  std::optional<std::string> host_hint;
};

struct CompiledScriptEntry : HitCounters {
  models::ScriptRule rule;            // the whole record: method, phases, external key
  script::ScriptRuleCompiled script;  // what the script runner runs
  GlobPattern url_glob;
  std::optional<std::string> host_hint;
};

// A tool's rules in match order. Immutable; the entries are those of the store.
template <class Entry>
using RuleSnapshot = std::vector<std::shared_ptr<const Entry>>;

struct BlockDecision {
  models::BlockAction action;
  std::string rule_id;
};

struct ThrottleDelays {
  uint64_t request_delay_ms = 0;
  uint64_t response_delay_ms = 0;
  friend bool operator==(const ThrottleDelays&, const ThrottleDelays&) = default;
};

// A rule found by its external key.
struct ExternalKeyMatch {
  std::string rule_id;
  models::RuleKind kind = models::RuleKind::MapLocal;
  std::string name;
};

// The compiled entry the proxy path matches for each kind but map local.
template <class Rule>
struct CompiledRuleOf;
template <>
struct CompiledRuleOf<models::BreakpointRule> {
  using type = BreakpointRuleCompiled;
};
template <>
struct CompiledRuleOf<models::BlockRule> {
  using type = BlockRuleCompiled;
};
template <>
struct CompiledRuleOf<models::ThrottleRule> {
  using type = ThrottleRuleCompiled;
};
template <>
struct CompiledRuleOf<models::ScriptRule> {
  using type = CompiledScriptEntry;
};
template <class Rule>
using CompiledRule = typename CompiledRuleOf<Rule>::type;

// One kind's stored rules: the store, the snapshot of its enabled, active entries in match order,
// and the writer lock.
template <class Rule>
struct RuleList {
  using Entry = CompiledRule<Rule>;
  base::ShardedMap<std::string, std::shared_ptr<const Entry>> store;
  base::Snapshot<RuleSnapshot<Entry>> snapshot;
  std::mutex lock;
};
// Map-local rules are stored as written; the MapLocalManager keeps the matching form.
template <>
struct RuleList<models::MapLocalRule> {
  base::ShardedMap<std::string, models::MapLocalRule> store;
  std::mutex lock;
};

namespace engine {

// The host part of a request URL: after the first "://" (or from the start) up to the first "/",
// "?", ":" or "#". None when empty.
std::optional<std::string_view> host_segment(std::string_view text);
// The host segment in ASCII lower case; none for a URL without "://".
std::optional<std::string> url_host_lower(std::string_view url);
// The literal host of a URL pattern, lower-cased; none when its host part is empty or holds a
// wildcard ("*", "?" or "[").
std::optional<std::string> extract_host_hint(std::string_view pattern);
// Whether a rule's method filter accepts a request method (ASCII case ignored; absent accepts all).
bool method_matches(const std::optional<std::string>& rule_method, std::string_view method);

}  // namespace engine

class RuleEngine {
 public:
  // The live engine: a live map-local manager (remote client, file watching) and its own runner.
  static std::shared_ptr<RuleEngine> create(const base::Clock& clock = base::real_clock());
  // A scratch engine for staging another workspace's rules: nothing it stores ever becomes active.
  static std::shared_ptr<RuleEngine> detached(std::shared_ptr<const script::ScriptRunner> runner,
                                              const base::Clock& clock = base::real_clock());
  static std::shared_ptr<RuleEngine> build(std::shared_ptr<MapLocalManager> manager,
                                           std::shared_ptr<const script::ScriptRunner> runner,
                                           const base::Clock& clock = base::real_clock());

  RuleEngine(std::shared_ptr<MapLocalManager> manager, std::shared_ptr<const script::ScriptRunner> runner,
             const base::Clock& clock);
  RuleEngine(const RuleEngine&) = delete;
  RuleEngine& operator=(const RuleEngine&) = delete;
  ~RuleEngine();

  // Validation (no engine needed). "Invalid glob pattern '{}': {}".
  static std::expected<void, std::string> validate_url_pattern(std::string_view pattern);
  static std::expected<void, std::string> validate_map_local_rule(const models::MapLocalRule& rule);
  // A hang must hold for more than 0 ms and at most models::kMaxBlockHoldMs.
  static std::expected<void, std::string> validate_block_action(const models::BlockAction& action);

  // The operations every kind shares. An add replaces a rule stored under the same id (its counters
  // start again at 0) and answers why a rule was refused; an update answers whether a rule with the
  // id was stored (nothing is inserted otherwise); a removal answers the rule it took out. Lookups
  // and lists copy stored rules, enabled or not, active or not; lists come in no particular order
  // (rule-file saves sort them themselves).
  template <class Rule>
  std::expected<void, std::string> add(Rule rule);
  template <class Rule>
  std::expected<bool, std::string> update(Rule rule);
  template <class Rule>
  std::optional<Rule> remove(std::string_view id);
  template <class Rule>
  std::optional<Rule> get(std::string_view id) const;
  template <class Rule>
  std::vector<Rule> list() const;

  // Stored rules of the five tools together, without copying any.
  std::size_t rule_count() const;

  // externalKey -> (tool, id); with a key used twice the later tool wins (map local, breakpoints,
  // block list, network conditioning, scripts).
  std::unordered_map<std::string, std::pair<models::RuleKind, std::string>> external_key_index() const;
  // The first rule carrying the key, tools in the same order (so here the earlier tool wins).
  std::optional<ExternalKeyMatch> find_by_external_key(std::string_view key) const;

  // Installs the active scenario's rule ids (a tool switched off gets none), resets every hit
  // counter of every tool and rebuilds every snapshot and the map-local manager.
  void set_active_rule_refs(const models::ScenarioRuleRefs& refs, const models::ScenarioToolStates& tools);
  std::shared_ptr<const ActiveRuleIds> active_rule_ids() const { return active_rule_ids_.load(); }

  // Empties every store; the active rule ids stay.
  void clear_all();

  // Runs `step` once with every snapshot rebuild deferred, then rebuilds each snapshot once and
  // reloads the map-local manager, whatever the step returned. Returns the step's result.
  template <class Step>
  std::invoke_result_t<Step&> bulk_load(Step&& step);

  // Questions of the proxy path. They take no writer lock and change nothing but hit counters.
  std::optional<BlockDecision> should_block(std::string_view url, std::string_view method,
                                            const ClientContext& client) const;
  std::optional<ThrottleDelays> get_throttle_delays(std::string_view url, std::string_view method) const;
  // Counts nothing.
  std::shared_ptr<const BreakpointRuleCompiled> find_breakpoint(std::string_view url, std::string_view method,
                                                                models::BreakpointPhase phase) const;
  // The id of the first matching breakpoint rule, its hit counted.
  std::optional<std::string> should_break(std::string_view url, std::string_view method,
                                          models::BreakpointPhase phase) const;
  // Whether the breakpoint rule that stopped a request stands in the breakpoint snapshot and
  // breaks at the response. URL and method are not tested again.
  bool has_response_breakpoint(std::string_view rule_id) const;
  // Every matching script rule in match order, each hit counted.
  std::vector<std::shared_ptr<const CompiledScriptEntry>> match_scripts(std::string_view url,
                                                                        std::string_view method,
                                                                        models::ScriptPhase phase) const;
  // Whether match_scripts would give any rule; counts nothing.
  bool any_matching_script(std::string_view url, std::string_view method, models::ScriptPhase phase) const;
  // Whether a map-local rule would answer (enabled, method and URL; its extra conditions are not
  // looked at, since they may need the body that this answer decides to buffer).
  bool has_map_local_match(std::string_view url, std::string_view method) const;

  HitStats hit_stats(models::RuleKind kind) const;

  // The tool snapshots as they stand now.
  template <class Rule>
  std::shared_ptr<const RuleSnapshot<CompiledRule<Rule>>> snapshot() const {
    return lists<Rule>().snapshot.load();
  }

  const std::shared_ptr<MapLocalManager>& map_local_manager() const { return map_local_manager_; }
  const std::shared_ptr<const script::ScriptRunner>& script_runner() const { return script_runner_; }
  bool is_bulk_loading() const { return bulk_loading_.load(); }

  // Rebuilds the map-local manager from the store; takes the map-local writer lock itself.
  void rebuild_map_local_manager();

 private:
  template <class Rule>
  RuleList<Rule>& lists() {
    return std::get<RuleList<Rule>>(lists_);
  }
  template <class Rule>
  const RuleList<Rule>& lists() const {
    return std::get<RuleList<Rule>>(lists_);
  }
  // The snapshot rebuilds; the caller holds the kind's writer lock. They do nothing while a bulk
  // load runs.
  template <class Rule>
  void rebuild_locked();
  template <class Rule>
  void rebuild();
  void rebuild_all();
  void finish_bulk_load();
  int64_t now_ms() const;

  std::expected<std::shared_ptr<const BreakpointRuleCompiled>, std::string> compile(
      models::BreakpointRule rule) const;
  std::expected<std::shared_ptr<const BlockRuleCompiled>, std::string> compile(models::BlockRule rule) const;
  std::expected<std::shared_ptr<const ThrottleRuleCompiled>, std::string> compile(
      models::ThrottleRule rule) const;
  std::expected<std::shared_ptr<const CompiledScriptEntry>, std::string> compile(
      models::ScriptRule rule) const;

  std::tuple<RuleList<models::MapLocalRule>, RuleList<models::BreakpointRule>, RuleList<models::BlockRule>,
             RuleList<models::ThrottleRule>, RuleList<models::ScriptRule>>
      lists_;
  base::Snapshot<ActiveRuleIds> active_rule_ids_;
  std::shared_ptr<MapLocalManager> map_local_manager_;
  std::shared_ptr<const script::ScriptRunner> script_runner_;
  const base::Clock& clock_;
  std::atomic<bool> bulk_loading_{false};
};

// The five rule lists of a workspace, each in file order.
struct StagedRules : models::RuleLists {};

// Told of each rule the staging refused: its kind, its place in that kind's list, the engine's message.
using StagingRefusal =
    std::function<void(models::RuleKind kind, std::size_t index, const std::string& error)>;

// Fills a scratch engine with another workspace's rules in one bulk load, tools in the order map
// local, breakpoints, block list, network conditioning, scripts. A rule its try-add refuses is
// skipped with "Skipping unloadable rule '{}' while staging Workspace {}: {}", given to `warn`
// (logged as a warning when empty), and then to `refused`. Never fails.
void stage_rules(RuleEngine& engine, std::string_view workspace_id, const models::RuleLists& rules,
                 const std::function<void(const std::string&)>& warn = {},
                 const StagingRefusal& refused = {});

template <class Step>
std::invoke_result_t<Step&> RuleEngine::bulk_load(Step&& step) {
  // A plain flag, not a count: overlapping bulk loads end the deferral when the first finishes.
  bulk_loading_.store(true);
  if constexpr (std::is_void_v<std::invoke_result_t<Step&>>) {
    try {
      step();
    } catch (...) {
      bulk_loading_.store(false);
      throw;
    }
    finish_bulk_load();
  } else {
    std::optional<std::invoke_result_t<Step&>> result;
    try {
      result.emplace(step());
    } catch (...) {
      bulk_loading_.store(false);
      throw;
    }
    finish_bulk_load();
    return std::move(*result);
  }
}

}  // namespace corvane::rules
