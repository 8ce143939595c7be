// What every bundle import and export does with rules.

#include "state/bundles/rule_bundles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/limits.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "models/bundle_rules.h"
#include "models/exchange.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/hosts/passthrough.h"
#include "state/scenarios/scenarios.h"
#include "state/traffic/breakpoints.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/workspace_rules.h"
#include "storage/persistence/file_ops.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/private_paths.h"

namespace corvane::state::rule_bundles {
namespace {

namespace persistence = storage::persistence;
using models::RuleKind;

std::size_t index_of(RuleKind kind) {
  return static_cast<std::size_t>(kind);
}

// Reads errno, so it has to run directly after the failed call. That is why the error paths below
// save its result before ::close, which may overwrite errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

// The rule record inside a bundle entry.
const models::RuleCommon& common_of(const models::ScenarioBundleMapLocalRule& entry) {
  return entry.rule.common;
}
template <class Rule>
const models::RuleCommon& common_of(const Rule& rule) {
  return rule.common;
}

// The order rules are imported in: higher priority first, then older, then by id so that the
// result does not depend on chance. A missing priority counts as 0, so priorities 5, unset and -1
// come out in that order.
bool import_before(const models::RuleCommon& a, const models::RuleCommon& b) {
  const int32_t pa = a.priority.value_or(0);
  const int32_t pb = b.priority.value_or(0);
  if (pa != pb) return pa > pb;
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.id < b.id;  // std::string compares bytes as unsigned
}

// The validate_rule overloads give every rule type the same signature, so the generic loop in
// validate_bundle_rules picks the right check from the element's type. The state is passed to all
// of them, though only the block and script checks use it.
std::expected<void, std::string> validate_rule(const AppState&,
                                               const models::ScenarioBundleMapLocalRule& entry) {
  return rules::RuleEngine::validate_map_local_rule(entry.rule);
}
std::expected<void, std::string> validate_rule(const AppState&, const models::BreakpointRule& rule) {
  return rules::RuleEngine::validate_url_pattern(rule.common.url_pattern);
}
std::expected<void, std::string> validate_rule(const AppState& state, const models::BlockRule& rule) {
  return WorkspaceRule<models::BlockRule>::validate(rule, state);
}
std::expected<void, std::string> validate_rule(const AppState&, const models::ThrottleRule& rule) {
  // The delays are looked at only once the pattern is valid, so one rule yields at most one
  // message here.
  if (auto pattern = rules::RuleEngine::validate_url_pattern(rule.common.url_pattern); !pattern)
    return pattern;
  return check_throttle_delays(rule);
}
std::expected<void, std::string> validate_rule(const AppState& state, const models::ScriptRule& rule) {
  return WorkspaceRule<models::ScriptRule>::validate(rule, state);
}

constexpr std::string_view kBadBase64 = "not standard padded Base64";

// The embedded file's decoded bytes, or the message a preview or a staging step gives.
std::expected<std::vector<uint8_t>, std::string> decode_embedded(std::string_view base64) {
  // Tested on the text's length, before any memory is spent on decoding.
  if (base64.size() > base::kBundleLimits.embedded_base64_chars)
    return std::unexpected(std::string("Embedded Map Local file exceeds 32 MiB"));
  auto bytes = base::base64_decode(base64);
  if (!bytes) return std::unexpected(fmt::format("Invalid embedded Map Local file: {}", kBadBase64));
  // The length alone cannot settle the size, since four characters carry one to three bytes. 32
  // MiB encodes to 44,739,244 characters, and text of that length can also hold 33,554,433 bytes,
  // one too many.
  if (bytes->size() > base::kBundleLimits.embedded_file_bytes)
    return std::unexpected(std::string("Embedded Map Local file exceeds 32 MiB"));
  return std::move(*bytes);
}

std::string path_text(const fs::path& path) {
  return base::to_utf8_lossy(path.native());
}

}  // namespace

RefsSelection::RefsSelection(models::ScenarioRuleRefs refs) : refs_(std::move(refs)) {
  // Reads the member, as the parameter was moved into it. Each kind gets its own set, so an id
  // selected for one kind does not retain a rule of another kind that happens to share it.
  for (const RuleKind kind : models::kRuleKinds)
    for (const auto& id : refs_.at(kind)) ids_[index_of(kind)].insert(id);
}

bool RefsSelection::retains(RuleKind kind, std::string_view rule_id) const {
  const auto& ids = ids_[index_of(kind)];
  return ids.find(rule_id) != ids.end();
}

// Translates bundled ids to the new ones, keeping the order of first appearance and dropping
// repeats: with a mapped to x and b to y, the list a, b, a becomes x, y. One id without a mapping
// fails the whole call, so no partly translated references come back.
std::expected<models::ScenarioRuleRefs, std::string> RuleIdMaps::map_refs(
    const models::ScenarioRuleRefs& refs) const {
  models::ScenarioRuleRefs out;
  for (const RuleKind kind : models::kRuleKinds) {
    const auto& map = maps[index_of(kind)];
    auto& list = out.at(kind);
    // Holds views into refs, which stays unchanged for the whole call.
    std::set<std::string_view> seen;
    for (const auto& id : refs.at(kind)) {
      if (!seen.insert(id).second) continue;
      const auto it = map.find(id);
      if (it == map.end())
        return std::unexpected(
            fmt::format("{} reference has no bundled definition: {}", models::kind_label(kind), id));
      list.push_back(it->second);
    }
  }
  return out;
}

// Gives the rule at position index a time that many milliseconds after base, so that rules
// imported together stay in order when compared by time. With base 10.9995 s and index 2, the
// nanoseconds add up to 1,001,500,000; one second is carried over and the result is 11.0015 s.
base::Timestamp import_stamp(base::Timestamp base, uint64_t index) {
  const uint64_t capped = std::min<uint64_t>(index, static_cast<uint64_t>(INT64_MAX));
  const int64_t seconds = static_cast<int64_t>(capped / 1000);
  const uint64_t nanos = base.nanoseconds() + (capped % 1000) * 1'000'000;
  const int64_t total = base.seconds() + std::min<int64_t>(seconds, base::Timestamp::kMaxSeconds) +
                        static_cast<int64_t>(nanos / 1'000'000'000);
  // Times past the largest second are held at that second. Should from_unix still refuse the
  // value, base itself is returned, so the caller always gets a timestamp.
  const auto stamp = base::Timestamp::from_unix(std::min(total, base::Timestamp::kMaxSeconds),
                                                static_cast<uint32_t>(nanos % 1'000'000'000));
  return stamp.value_or(base);
}

template <class Rule>
void sort_import_order(std::vector<const Rule*>& rules) {
  // Sorts pointers, leaving the bundle's own list as it is. Stability keeps rules that compare
  // equal in the order the bundle gave them.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule* a, const Rule* b) { return import_before(common_of(*a), common_of(*b)); });
}

template <class Rule>
void clone_rules_with_fresh_ids(const std::vector<Rule>& rules, std::vector<Rule>& out,
                                std::unordered_map<std::string, std::string>& ids, base::Timestamp base,
                                const RuleSelection& selection, RuleKind kind) {
  // Selection and sorting come before the stamps are handed out: the position among the retained
  // rules decides the stamp, so three retained rules get base, base + 1 ms and base + 2 ms,
  // whatever was left out between them.
  std::vector<const Rule*> retained;
  for (const auto& rule : rules)
    if (selection.retains(kind, rule.common.id)) retained.push_back(&rule);
  sort_import_order(retained);
  for (std::size_t i = 0; i < retained.size(); ++i) {
    Rule copy = *retained[i];
    std::string new_id = base::new_uuid_v4();
    // Has to come before reset_identity, while the copy still carries its bundled id and new_id
    // has not been moved away. If an id occurs twice, the later rule's new id is the one
    // references will map to.
    ids.insert_or_assign(copy.common.id, new_id);
    BundleRuleTimestamps::reset_identity(copy, std::move(new_id), import_stamp(base, i));
    out.push_back(std::move(copy));
  }
}

template void clone_rules_with_fresh_ids(const std::vector<models::BreakpointRule>&,
                                         std::vector<models::BreakpointRule>&,
                                         std::unordered_map<std::string, std::string>&, base::Timestamp,
                                         const RuleSelection&, RuleKind);
template void clone_rules_with_fresh_ids(const std::vector<models::BlockRule>&,
                                         std::vector<models::BlockRule>&,
                                         std::unordered_map<std::string, std::string>&, base::Timestamp,
                                         const RuleSelection&, RuleKind);
template void clone_rules_with_fresh_ids(const std::vector<models::ThrottleRule>&,
                                         std::vector<models::ThrottleRule>&,
                                         std::unordered_map<std::string, std::string>&, base::Timestamp,
                                         const RuleSelection&, RuleKind);
template void clone_rules_with_fresh_ids(const std::vector<models::ScriptRule>&,
                                         std::vector<models::ScriptRule>&,
                                         std::unordered_map<std::string, std::string>&, base::Timestamp,
                                         const RuleSelection&, RuleKind);
template void sort_import_order(std::vector<const models::ScenarioBundleMapLocalRule*>&);

// Prepares an import without touching the managed folder: rules are copied with new ids and
// embedded files are written to staging_folder. The Map Local rules already name their final
// paths, so they are usable only after move_staged_payloads has succeeded. On an error, files
// staged up to then stay in the staging folder and their list is not returned.
std::expected<std::pair<ImportedRules, RuleIdMaps>, std::string> stage_bundle_rules(
    const models::ScenarioBundleRules& rules, const RuleSelection& selection, base::Timestamp base,
    const fs::path& staging_folder, const fs::path& managed_folder) {
  ImportedRules out;
  RuleIdMaps maps;
  std::vector<const models::ScenarioBundleMapLocalRule*> entries;
  for (const auto& entry : rules.map_local)
    if (selection.retains(RuleKind::MapLocal, entry.rule.common.id)) entries.push_back(&entry);
  sort_import_order(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = *entries[i];
    models::MapLocalRule rule = entry.rule;
    std::string new_id = base::new_uuid_v4();
    BundleRuleTimestamps::reset_identity(rule, new_id, import_stamp(base, i));
    // A path in a rule that does not serve a local file has no payload behind it, so it is not
    // carried into the import.
    if (rule.source_type != models::MapLocalSourceType::LocalFile) {
      rule.local_path.clear();
    } else {
      auto staged = stage_map_local_payload(rule, entry.file_content_base64, entry.file_extension,
                                            staging_folder, managed_folder);
      if (!staged) return std::unexpected(std::move(staged.error()));
      out.staged_payloads.push_back(std::move(*staged));
    }
    // Keyed by the entry's id, because the copy's id was already replaced. new_id was passed on by
    // copy above so that it is still whole here.
    maps.maps[index_of(RuleKind::MapLocal)].insert_or_assign(entry.rule.common.id, std::move(new_id));
    out.map_local.push_back(std::move(rule));
  }
  clone_rules_with_fresh_ids(rules.breakpoints, out.breakpoints, maps.maps[index_of(RuleKind::Breakpoints)],
                             base, selection, RuleKind::Breakpoints);
  clone_rules_with_fresh_ids(rules.block_list, out.block_list, maps.maps[index_of(RuleKind::BlockList)], base,
                             selection, RuleKind::BlockList);
  clone_rules_with_fresh_ids(rules.network_conditioning, out.network_conditioning,
                             maps.maps[index_of(RuleKind::NetworkConditioning)], base, selection,
                             RuleKind::NetworkConditioning);
  clone_rules_with_fresh_ids(rules.scripting, out.scripting, maps.maps[index_of(RuleKind::Scripting)], base,
                             selection, RuleKind::Scripting);
  // Works on the copies in out, so the bundle stays as read. A failure discards all that was
  // staged in memory.
  if (auto normal = normalize_imported_rule_annotations(out); !normal) return std::unexpected(normal.error());
  return std::pair{std::move(out), std::move(maps)};
}

// Changes the rules in place and stops at the first error; the remaining walks then return on
// their first rule. Rules ahead of the failing one are already changed by then, so the caller
// should drop the whole set on failure.
std::expected<void, std::string> normalize_imported_rule_annotations(ImportedRules& rules) {
  std::expected<void, std::string> result;
  auto walk = [&](auto& list) {
    for (auto& rule : list) {
      if (!result) return;
      result = normalize_rule_annotations(rule.common);
    }
  };
  walk(rules.map_local);
  walk(rules.breakpoints);
  walk(rules.block_list);
  walk(rules.network_conditioning);
  walk(rules.scripting);
  return result;
}

// Runs the same normalisers an import uses but keeps only their errors. Each check runs whatever
// the others found, so a preview can show all the problems at once.
void validate_declarations(const std::optional<models::ScenarioPassthrough>& passthrough,
                           const std::vector<std::string>& ssl_prerequisites,
                           const std::map<std::string, std::string>& tags, std::vector<std::string>& errors) {
  if (passthrough)
    if (auto hosts = normalize_allow_hosts(passthrough->allow_hosts); !hosts) errors.push_back(hosts.error());
  if (auto hosts = annotations::normalize_ssl_prerequisites(ssl_prerequisites); !hosts)
    errors.push_back(hosts.error());
  if (auto normal = annotations::normalize_tags(tags); !normal) errors.push_back(normal.error());
}

// Looks for each reference among the definitions of its own kind only; the same id under another
// kind does not satisfy it. Unlike map_refs, which stops at the first unresolved id, this reports
// every one.
void validate_refs_resolve(const models::ScenarioRuleRefs& refs, const models::ScenarioBundleRules& rules,
                           std::vector<std::string>& errors) {
  rules.for_each([&](RuleKind kind, const auto& list) {
    std::set<std::string_view> ids;
    for (const auto& rule : list) ids.insert(common_of(rule).id);
    for (const auto& id : refs.at(kind))
      if (!ids.contains(id))
        errors.push_back(
            fmt::format("{} reference has no bundled definition: {}", models::kind_label(kind), id));
  });
}

// One map for all kinds, because an external key is unique across the workspace and not per kind.
// The kind and name are kept for the conflict message.
ExternalKeys workspace_external_keys(const WorkspaceRulesPayload& rules) {
  ExternalKeys keys;
  auto walk = [&](RuleKind kind, const auto& list) {
    for (const auto& rule : list)
      if (rule.common.external_key)
        keys.insert_or_assign(*rule.common.external_key, std::pair{kind, rule.common.name});
  };
  rules.for_each(walk);
  return keys;
}

void validate_external_keys_available(const models::ScenarioBundleRules& rules,
                                      const RuleSelection& selection, const ExternalKeys& workspace_keys,
                                      std::vector<std::string>& errors) {
  // Filled as the walk goes on and shared by all kinds, so a block rule and a script rule with the
  // same key are found to clash.
  ExternalKeys bundle_keys;
  rules.for_each([&](RuleKind kind, const auto& list) {
    for (const auto& rule : list) {
      const models::RuleCommon& common = common_of(rule);
      // A rule that is not being imported cannot cause a conflict, so its annotations and key are
      // ignored.
      if (!selection.retains(kind, common.id)) continue;
      const auto invalid = [&](const std::string& message) {
        errors.push_back(fmt::format("Invalid annotations on the {} rule '{}': {}", models::kind_label(kind),
                                     common.name, message));
      };
      // Bad tags are reported without skipping the rule: its key is still checked below, so both
      // problems show in one pass.
      if (auto tags = annotations::normalize_tags(common.tags); !tags) invalid(tags.error());
      // Compared in normalised form, so that two spellings that normalise to the same key count as
      // the same.
      auto key = annotations::normalize_external_key(common.external_key);
      if (!key) {
        invalid(key.error());
        continue;
      }
      // The outer value says the key is valid, the inner one whether there is a key at all; a rule
      // without one cannot clash.
      if (!*key) continue;
      if (const auto first = bundle_keys.find(**key); first != bundle_keys.end()) {
        errors.push_back(fmt::format(
            "externalKey '{}' is claimed by both the {} rule '{}' and the {} rule '{}' in this bundle. "
            "External "
            "keys are unique per Workspace.",
            **key, models::kind_label(first->second.first), first->second.second, models::kind_label(kind),
            common.name));
        // The first rule with this key was already compared with the workspace, so going on would
        // repeat that message. The first claimant also stays in the map, and a third rule is
        // reported against it.
        continue;
      }
      bundle_keys.emplace(**key, std::pair{kind, common.name});
      if (const auto used = workspace_keys.find(**key); used != workspace_keys.end())
        errors.push_back(fmt::format(
            "externalKey '{}' is already used by the {} rule '{}' in this Workspace. External keys are "
            "unique per "
            "Workspace, so import this bundle into a different Workspace or clear the conflicting key first.",
            **key, models::kind_label(used->second.first), used->second.second));
    }
  });
}

void validate_bundle_rules(const AppState& state, const models::ScenarioBundleRules& rules,
                           const RuleSelection& selection, std::vector<std::string>& errors) {
  rules.for_each([&](RuleKind kind, const auto& list) {
    std::set<std::string_view> seen;
    for (const auto& rule : list) {
      const models::RuleCommon& common = common_of(rule);
      // Tested before the selection, so a repeated id is an error even when the rule is not
      // selected: references name rules by id alone and could not tell the two apart.
      if (!seen.insert(common.id).second)
        errors.push_back(kind == RuleKind::MapLocal
                             ? fmt::format("Duplicate Map Local rule id: {}", common.id)
                             : fmt::format("Duplicate {} rule id: {}", models::kind_label(kind), common.id));
      if (!selection.retains(kind, common.id)) continue;
      if (auto valid = validate_rule(state, rule); !valid) errors.push_back(valid.error());
      // Only the Map Local entry has the embedded file's fields. The branch must be resolved at
      // compile time, or the lambda would not build for the other rule types.
      if constexpr (std::is_same_v<std::decay_t<decltype(rule)>, models::ScenarioBundleMapLocalRule>) {
        if (rule.rule.source_type != models::MapLocalSourceType::LocalFile) continue;
        if (!rule.file_content_base64) {
          errors.push_back(fmt::format("Map Local rule '{}' is missing its embedded file", common.name));
          continue;
        }
        // The decoded bytes are thrown away; this finds bad or oversized payloads early, and
        // stage_map_local_payload decodes again when it writes the file.
        if (auto bytes = decode_embedded(*rule.file_content_base64); !bytes) errors.push_back(bytes.error());
      }
    }
  });
}

namespace {

// The elements of the array at the reading point; anything else is skipped and counts nothing.
uint64_t count_elements(base::JsonReader& r) {
  // Both the array path and the skip consume the value, which leaves the reader at the next key
  // for the loop in count_member_elements.
  auto kind = r.peek();
  if (!kind) return 0;
  if (*kind != base::JsonKind::Array) {
    (void)r.skip_value();
    return 0;
  }
  if (!r.begin_array()) return 0;
  uint64_t n = 0;
  for (;;) {
    auto more = r.has_next_element();
    if (!more || !*more) break;
    if (!r.skip_value()) break;
    ++n;
  }
  return n;
}

// The sum of the array sizes among the members of the object at the reading point.
uint64_t count_member_elements(base::JsonReader& r) {
  auto kind = r.peek();
  if (!kind) return 0;
  if (*kind != base::JsonKind::Object) {
    (void)r.skip_value();
    return 0;
  }
  if (!r.begin_object()) return 0;
  uint64_t n = 0;
  for (;;) {
    auto key = r.next_key();
    // Ends the loop on a read error as well as at the end of the object, keeping what was counted
    // so far.
    if (!key || !*key) break;
    n += count_elements(r);
  }
  return n;
}

}  // namespace

// Counts straight from the text, without building rule objects, so that a huge bundle can be
// refused cheaply. It does not validate: malformed text gives the count reached before the error,
// and text that is not an object gives zeros.
BundleCounts count_bundle_text(std::string_view text) {
  BundleCounts counts;
  base::JsonReader r(text);
  if (!r.begin_object()) return counts;
  for (;;) {
    auto key = r.next_key();
    if (!key || !*key) break;
    const std::string_view name = **key;
    if (name == "rules") {
      // Adds up, so a "rules" member that appears twice counts in full.
      counts.rules += count_member_elements(r);
    } else if (name == "scenarioRuleRefs" || name == "sharedRuleRefs") {
      // Takes the larger list and not the sum, as the limit applies to each list by itself: 40
      // scenario references and 70 shared ones count as 70.
      counts.refs = std::max(counts.refs, count_member_elements(r));
    } else if (!r.skip_value()) {
      break;
    }
  }
  return counts;
}

BundleCounts count_bundle(const models::ScenarioBundleRules& rules,
                          std::initializer_list<const models::ScenarioRuleRefs*> refs) {
  BundleCounts counts;
  rules.for_each([&](RuleKind, const auto& list) { counts.rules += list.size(); });
  for (const auto* list : refs) {
    uint64_t n = 0;
    for (const RuleKind kind : models::kRuleKinds) n += list->at(kind).size();
    // Follows count_bundle_text in taking the largest list, so both ways of counting mean the same
    // to ensure_rule_count.
    counts.refs = std::max(counts.refs, n);
  }
  return counts;
}

std::expected<void, std::string> ensure_rule_count(std::string_view what, const BundleCounts& counts) {
  const uint64_t limit = base::kBundleLimits.rule_count;
  // Exactly the limit passes; one more fails. Rules are tested first, so a bundle over both limits
  // is reported for its rules.
  if (counts.rules > limit)
    return std::unexpected(
        fmt::format("{} exceeds the {} rule limit: it holds {} rules", what, limit, counts.rules));
  if (counts.refs > limit)
    return std::unexpected(
        fmt::format("{} exceeds the {} rule limit: it holds {} rule references", what, limit, counts.refs));
  return {};
}

std::string safe_extension(std::optional<std::string_view> extension) {
  if (!extension) return "bin";
  return models::normalize_bundle_extension(*extension);
}

std::expected<BoundedRead, std::error_code> read_regular_file(const fs::path& path, uint64_t max_bytes,
                                                              std::string& out) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // is read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // These two codes are what read_bundle_file recognises as "not a file"; other codes become a
    // read error there.
    return std::unexpected(std::error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::system_category()));
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return BoundedRead::TooLarge;
  }
  out.clear();
  // The spare byte lets a file of unchanged size end without growing the buffer: for 10 bytes the
  // buffer is 11, the first read fills 10 and the second returns 0.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  // Up to one byte past the limit, so a file that grew since its size was read is refused too.
  while (true) {
    if (filled == out.size()) {
      if (filled > max_bytes) break;
      // Doubles, with a floor of 4096 and a ceiling of one byte past the limit. With a limit of
      // 100 and a full 11-byte buffer the new size is 101, and filling byte 101 ends the loop as
      // too large.
      out.resize(std::min<uint64_t>(max_bytes + 1, std::max<uint64_t>(out.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled > max_bytes) {
    // Emptied so that the caller cannot mistake a cut-off read for the file's content.
    out.clear();
    return BoundedRead::TooLarge;
  }
  out.resize(filled);
  return BoundedRead::Ok;
}

// A quick check by path, made without opening the file. Its answer can be outdated by the time of
// the read, so read_bundle_file tests type and size again.
std::expected<void, std::string> check_bundle_file(const fs::path& path, std::string_view shown,
                                                   const BundleFileTexts& texts) {
  const auto cannot_read = [&](std::string_view error) {
    // The texts are run-time values, so fmt cannot check them when compiling: cannot_read is given
    // the shown name and the error, not_a_file the shown name alone, and too_large is used as it
    // stands.
    return std::unexpected(fmt::format(fmt::runtime(texts.cannot_read), shown, error));
  };
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return cannot_read(ec.message());
  // Covers a missing file that status() reports by type only, without setting ec.
  if (!fs::exists(status))
    return cannot_read(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (!fs::is_regular_file(status))
    return std::unexpected(fmt::format(fmt::runtime(texts.not_a_file), shown));
  const auto size = fs::file_size(path, ec);
  if (ec) return cannot_read(ec.message());
  if (size > base::kBundleLimits.bundle_bytes) return std::unexpected(std::string(texts.too_large));
  return {};
}

std::expected<std::string, std::string> read_bundle_file(const fs::path& path, std::string_view shown,
                                                         const BundleFileTexts& texts) {
  std::string bytes;
  auto read = read_regular_file(path, base::kBundleLimits.bundle_bytes, bytes);
  if (!read) {
    // Matches EINVAL and EISDIR, the codes read_regular_file gives for anything but a regular
    // file. Comparing with std::errc works because the system category maps errno values to the
    // generic conditions.
    if (read.error() == std::errc::invalid_argument || read.error() == std::errc::is_a_directory)
      return std::unexpected(fmt::format(fmt::runtime(texts.not_a_file), shown));
    return std::unexpected(fmt::format(fmt::runtime(texts.cannot_read), shown, read.error().message()));
  }
  if (*read == BoundedRead::TooLarge) return std::unexpected(std::string(texts.too_large));
  return bytes;
}

// Rules of other source types pass through with no file and no extension. For a local file the
// content is read now, so the export fails if the file is missing, too large or unreadable.
std::expected<models::ScenarioBundleMapLocalRule, std::string> embed_map_local_rule(
    models::MapLocalRule rule) {
  if (rule.source_type != models::MapLocalSourceType::LocalFile)
    return models::ScenarioBundleMapLocalRule{std::move(rule), std::nullopt, std::nullopt};
  std::error_code ec;
  const fs::path path(rule.local_path);
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status))
    return std::unexpected(
        fmt::format("Cannot export Map Local rule '{}': {} ({})", rule.common.name, rule.local_path,
                    (ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message()));
  // Refuses an oversized file before opening it. Other file types and a failed size query fall
  // through to read_regular_file, which applies its own checks.
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(path, ec);
    if (!ec && size > base::kBundleLimits.embedded_file_bytes)
      return std::unexpected(
          fmt::format("Map Local file '{}' exceeds the 32 MiB export limit", rule.common.name));
  }
  std::string bytes;
  auto read = read_regular_file(path, base::kBundleLimits.embedded_file_bytes, bytes);
  if (!read)
    return std::unexpected(
        fmt::format("Cannot read Map Local file '{}': {}", rule.common.name, read.error().message()));
  if (*read == BoundedRead::TooLarge)
    return std::unexpected(
        fmt::format("Map Local file '{}' exceeds the 32 MiB export limit", rule.common.name));
  std::optional<std::string_view> extension;
  const std::string name = path.filename().native();
  // A name that is not valid UTF-8 gives no extension, and safe_extension then answers "bin".
  if (base::is_valid_utf8(name)) {
    const auto dot = name.rfind('.');
    // The text after the last dot, unless that dot starts the name: "data.tar.gz" gives "gz",
    // while ".env" and "README" give none.
    if (dot != std::string::npos && dot != 0) extension = std::string_view(name).substr(dot + 1);
  }
  std::string ext = safe_extension(extension);
  std::string base64 = base::base64_encode(models::as_bytes(bytes));
  return models::ScenarioBundleMapLocalRule{std::move(rule), std::move(base64), std::move(ext)};
}

// The rule must already carry its new id, as the file name is built from it. On success the
// content is in the staging folder while the rule points at the managed folder, and the returned
// pair tells move_staged_payloads how to join the two.
std::expected<StagedPayload, std::string> stage_map_local_payload(models::MapLocalRule& rule,
                                                                  const std::optional<std::string>& base64,
                                                                  const std::optional<std::string>& extension,
                                                                  const fs::path& staging_folder,
                                                                  const fs::path& managed_folder) {
  if (!base64)
    return std::unexpected(fmt::format("Map Local rule '{}' has no embedded file", rule.common.name));
  auto bytes = decode_embedded(*base64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The new id and a sanitised extension: no byte of bundle text reaches the name.
  const std::string file_name =
      fmt::format("map-local-{}.{}", rule.common.id,
                  safe_extension(extension ? std::optional<std::string_view>(*extension) : std::nullopt));
  fs::path staged = staging_folder / file_name;
  fs::path target = managed_folder / file_name;
  const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = persistence::write_atomic(staged, content); !written)
    return std::unexpected(fmt::format("Failed to stage Map Local file: {}", written.error().message()));
  // Set only after the write succeeded, so a failed staging leaves the rule's path alone.
  rule.local_path = path_text(target);
  rule.remote_url.reset();
  return StagedPayload{std::move(staged), std::move(target)};
}

// Moves all the payloads or leaves none at their targets. A failure deletes the files already
// moved, and since a rename took them out of the staging folder, the same list cannot be tried
// again.
std::expected<std::vector<fs::path>, std::string> move_staged_payloads(
    const std::vector<StagedPayload>& payloads) {
  std::vector<fs::path> moved;
  auto fail = [&](std::string message) -> std::expected<std::vector<fs::path>, std::string> {
    remove_files(moved);
    return std::unexpected(std::move(message));
  };
  for (const auto& [staged, target] : payloads) {
    const fs::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename()) return fail("Invalid managed Map Local destination");
    std::error_code ec;
    ec = persistence::create_private_folders(parent);
    if (ec) return fail(fmt::format("Failed to create managed Map Local directory: {}", ec.message()));
    // Anything at the target, a dangling link included, is left alone.
    if (fs::exists(fs::symlink_status(target, ec)))
      return fail("Managed Map Local destination already exists");
    // A true value is an error code. The rename itself refuses an existing target, which covers a
    // file that appears after the check above.
    if (auto renamed = persistence::file_ops().rename_noreplace(staged, target)) {
      if (renamed == std::errc::file_exists) return fail("Managed Map Local destination already exists");
      return fail(fmt::format("Failed to commit managed Map Local file: {}", renamed.message()));
    }
    // Added only after its rename succeeded, so the clean-up in fail never deletes a file this
    // call did not put there.
    moved.push_back(target);
  }
  return moved;
}

void remove_files(const std::vector<fs::path>& paths) {
  // Best effort: a file that cannot be removed is passed over, so the rest are still tried and the
  // caller's first error stays the one reported.
  for (const auto& path : paths) (void)persistence::file_ops().unlink(path);
}

}  // namespace corvane::state::rule_bundles
