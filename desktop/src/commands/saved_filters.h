#pragma once
// The bodies of the saved-filter commands: named filter queries kept in "saved_filters.json".
// Every failure is the operation's message; a failed write leaves the list as it was.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "filter/types.h"
#include "state/traffic/saved_filters.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::saved_filters {

using State = std::shared_ptr<state::AppState>;
using state::SavedFilter;

std::vector<SavedFilter> get_saved_filters(const State& state);
std::expected<SavedFilter, std::string> create_saved_filter(const State& state, const std::string& name,
                                                            const filter::types::QueryRuleGroup& query);
std::expected<SavedFilter, std::string> update_saved_filter(const State& state, const std::string& id,
                                                            const std::string& name,
                                                            const filter::types::QueryRuleGroup& query);
std::expected<SavedFilter, std::string> clone_saved_filter(const State& state, const std::string& id,
                                                           const std::string& name);
// False, with nothing written or announced, when no filter has the id.
std::expected<bool, std::string> remove_saved_filter(const State& state, const std::string& id);

}  // namespace corvane::commands::saved_filters
