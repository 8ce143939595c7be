// The bodies of the saved-filter commands.

#include "commands/saved_filters.h"

#include "state/traffic/app_state_traffic.h"
#include "state/traffic/saved_filters.h"

namespace corvane::commands::saved_filters {

namespace {

state::AppStateTraffic& captured(const State& state) {
  return state::part_of<state::AppStateTraffic>(*state);
}

}  // namespace

std::vector<SavedFilter> get_saved_filters(const State& state) {
  return captured(state).get_saved_filters();
}

std::expected<SavedFilter, std::string> create_saved_filter(const State& state, const std::string& name,
                                                            const filter::types::QueryRuleGroup& query) {
  return captured(state).create_saved_filter(name, query);
}

std::expected<SavedFilter, std::string> update_saved_filter(const State& state, const std::string& id,
                                                            const std::string& name,
                                                            const filter::types::QueryRuleGroup& query) {
  return captured(state).update_saved_filter(id, name, query);
}

std::expected<SavedFilter, std::string> clone_saved_filter(const State& state, const std::string& id,
                                                           const std::string& name) {
  return captured(state).clone_saved_filter(id, name);
}

std::expected<bool, std::string> remove_saved_filter(const State& state, const std::string& id) {
  return captured(state).remove_saved_filter(id);
}

}  // namespace corvane::commands::saved_filters
