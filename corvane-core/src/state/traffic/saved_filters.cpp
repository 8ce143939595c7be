// The saved filter list: its edits, its events and "saved_filters.json".

#include "state/traffic/saved_filters.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "base/clock.h"
#include "base/log_url.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "filter/evaluator.h"
#include "models/json_text_read.h"
#include "state/events.h"
#include "storage/persistence/save.h"

namespace corvane::state {

namespace jf = models::json_form;
using filter::types::QueryRuleGroup;

namespace {

constexpr std::string_view kLabel = "saved filters";
constexpr std::string_view kNotFound = "Saved filter not found";

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<void, std::string> write_json(std::string& out, const std::vector<SavedFilter>& filters) {
  jf::append_compact(out, filters);
  return {};
}

std::string saved_filters_file_text(const std::vector<SavedFilter>& filters) {
  return jf::write_pretty(filters);
}

std::expected<std::vector<SavedFilter>, std::string> read_saved_filters_file(std::string_view text) {
  return jf::from_json_text<std::vector<SavedFilter>>(text);
}

std::expected<void, std::string> validate_name(std::string_view name) {
  if (name.empty()) return refuse("Saved filter name cannot be empty");
  if (base::count_scalar_values(name) > kSavedFilterNameMaxChars)
    return std::unexpected(
        fmt::format("Saved filter name cannot exceed {} characters", kSavedFilterNameMaxChars));
  if (base::has_control_character(name)) return refuse("Saved filter name cannot contain control characters");
  return {};
}

std::expected<std::string, std::string> validate_saved_filter_input(std::string_view name,
                                                                    const QueryRuleGroup& query) {
  const std::string_view trimmed = base::trim_white_space(name);
  if (auto valid = validate_name(trimmed); !valid) return std::unexpected(std::move(valid.error()));
  if (!filter::types::holds_any_rule(query)) return refuse("A saved filter must contain at least one rule");
  if (auto checked = filter::evaluator::check_regex_patterns(query); !checked)
    return std::unexpected(std::move(checked.error()));
  return std::string(trimmed);
}

std::expected<void, std::string> ensure_unique_name(const std::vector<SavedFilter>& filters,
                                                    std::string_view name,
                                                    std::optional<std::string_view> editing) {
  const std::string lowered = base::to_lowercase(name);
  for (const auto& filter : filters) {
    if (editing && *editing == filter.id) continue;
    if (base::to_lowercase(filter.name) == lowered)
      return refuse("A saved filter with this name already exists");
  }
  return {};
}

SavedFilters::SavedFilters(const Events& events, const base::Clock& clock, std::filesystem::path data_dir)
    : events_(events), clock_(clock), data_dir_(std::move(data_dir)) {}

std::vector<SavedFilter> SavedFilters::get_saved_filters() const {
  std::shared_lock lock(list_mu_);
  return filters_;
}

SavedFilter SavedFilters::make_filter(std::string name, QueryRuleGroup query) const {
  const base::Timestamp now = base::Timestamp::now(clock_);
  return SavedFilter{base::new_uuid_v4(), std::move(name), std::move(query), now, now};
}

std::expected<void, std::string> SavedFilters::commit(std::vector<SavedFilter> next) {
  auto written = storage::persistence::write_json_sync(
      file(), next, kLabel, [](const std::vector<SavedFilter>& list) -> storage::persistence::Serialized {
        return saved_filters_file_text(list);
      });
  if (!written) return written;
  {
    std::unique_lock lock(list_mu_);
    filters_.swap(next);
  }
  events_.emit_with("saved-filters:updated", [this] { return get_saved_filters(); });
  return {};
}

std::expected<SavedFilter, std::string> SavedFilters::create_saved_filter(std::string_view name,
                                                                          QueryRuleGroup query) {
  auto trimmed = validate_saved_filter_input(name, query);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  std::lock_guard edit(write_lock_);
  auto next = get_saved_filters();
  if (auto unique = ensure_unique_name(next, *trimmed); !unique)
    return std::unexpected(std::move(unique.error()));
  next.push_back(make_filter(std::move(*trimmed), std::move(query)));
  SavedFilter created = next.back();
  if (auto done = commit(std::move(next)); !done) return std::unexpected(std::move(done.error()));
  return created;
}

std::expected<SavedFilter, std::string> SavedFilters::update_saved_filter(std::string_view id,
                                                                          std::string_view name,
                                                                          QueryRuleGroup query) {
  auto trimmed = validate_saved_filter_input(name, query);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  std::lock_guard edit(write_lock_);
  auto next = get_saved_filters();
  if (auto unique = ensure_unique_name(next, *trimmed, id); !unique)
    return std::unexpected(std::move(unique.error()));
  auto it = std::find_if(next.begin(), next.end(), [&](const SavedFilter& f) { return f.id == id; });
  if (it == next.end()) return refuse(kNotFound);
  it->name = std::move(*trimmed);
  it->query = std::move(query);
  it->updated_at = base::Timestamp::now(clock_);
  SavedFilter updated = *it;
  if (auto done = commit(std::move(next)); !done) return std::unexpected(std::move(done.error()));
  return updated;
}

std::expected<SavedFilter, std::string> SavedFilters::clone_saved_filter(std::string_view id,
                                                                         std::string_view name) {
  std::lock_guard edit(write_lock_);
  auto next = get_saved_filters();
  auto source = std::find_if(next.begin(), next.end(), [&](const SavedFilter& f) { return f.id == id; });
  if (source == next.end()) return refuse(kNotFound);
  auto trimmed = validate_saved_filter_input(name, source->query);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  if (auto unique = ensure_unique_name(next, *trimmed); !unique)
    return std::unexpected(std::move(unique.error()));
  QueryRuleGroup query = source->query;
  next.push_back(make_filter(std::move(*trimmed), std::move(query)));
  SavedFilter created = next.back();
  if (auto done = commit(std::move(next)); !done) return std::unexpected(std::move(done.error()));
  return created;
}

std::expected<bool, std::string> SavedFilters::remove_saved_filter(std::string_view id) {
  std::lock_guard edit(write_lock_);
  auto next = get_saved_filters();
  if (std::erase_if(next, [&](const SavedFilter& f) { return f.id == id; }) == 0) return false;
  if (auto done = commit(std::move(next)); !done) return std::unexpected(std::move(done.error()));
  return true;
}

void SavedFilters::load(std::vector<SavedFilter> filters) {
  std::lock_guard edit(write_lock_);
  std::unique_lock lock(list_mu_);
  filters_ = std::move(filters);
}

std::unique_lock<std::mutex> SavedFilters::empty_for_reset() {
  std::unique_lock edit(write_lock_);
  std::unique_lock lock(list_mu_);
  filters_.clear();
  return edit;
}

std::vector<SavedFilter> accept_stored_saved_filters(std::vector<SavedFilter> stored) {
  std::vector<SavedFilter> kept;
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> names;
  for (auto& filter : stored) {
    filter.name = std::string(base::trim_white_space(filter.name));
    // Each test runs only when the ones before it passed, so a filter dropped for its name has
    // already claimed its id.
    const bool accepted = validate_name(filter.name).has_value() &&
                          filter::types::holds_any_rule(filter.query) &&
                          !base::trim_white_space(filter.id).empty() && ids.insert(filter.id).second &&
                          names.insert(base::to_lowercase(filter.name)).second;
    if (!accepted) {
      spdlog::warn("Skipping invalid or duplicate saved filter '{}'", base::LogText{filter.name});
      continue;
    }
    kept.push_back(std::move(filter));
  }
  return kept;
}

}  // namespace corvane::state
