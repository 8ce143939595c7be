#pragma once
// Saved filters: named filter queries the request list offers, kept in insertion order in memory
// and in "saved_filters.json". Every change writes the whole list on the calling thread first and
// only then replaces the list in memory and announces it ("saved-filters:updated"), so a failed
// write leaves file, memory and front end as they were.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "filter/types.h"
#include "models/json_form.h"

namespace corvane::base {
class Clock;
}

namespace corvane::state {

class Events;

inline constexpr std::string_view kSavedFiltersFile = "saved_filters.json";
inline constexpr std::size_t kSavedFilterNameMaxChars = 100;

struct SavedFilter {
  std::string id;    // UUID v4
  std::string name;  // trimmed, 1 to 100 characters, unique ignoring case
  filter::types::QueryRuleGroup query;
  base::Timestamp created_at;
  base::Timestamp updated_at;  // last change of name or query

  static constexpr std::string_view kName = "SavedFilter";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"query"}, self.query);
    visit(Field{"createdAt"}, self.created_at);
    visit(Field{"updatedAt"}, self.updated_at);
  }
  friend bool operator==(const SavedFilter&, const SavedFilter&) = default;
};

std::expected<void, std::string> write_json(std::string& out, const std::vector<SavedFilter>& filters);

// The file's text (pretty), and its reader: the whole list or one message with its position.
std::string saved_filters_file_text(const std::vector<SavedFilter>& filters);
std::expected<std::vector<SavedFilter>, std::string> read_saved_filters_file(std::string_view text);

// `name` is already trimmed.
std::expected<void, std::string> validate_name(std::string_view name);
// The trimmed name, or why the input is refused; the name is checked before the query.
std::expected<std::string, std::string> validate_saved_filter_input(
    std::string_view name, const filter::types::QueryRuleGroup& query);
// Refuses a name another filter has, compared in lower case; `editing` is skipped.
std::expected<void, std::string> ensure_unique_name(const std::vector<SavedFilter>& filters,
                                                    std::string_view name,
                                                    std::optional<std::string_view> editing = std::nullopt);

// The start-up load's checks of a stored list, in file order: the name trimmed and valid, a query
// holding a rule, a non-blank id not seen before, a name not seen before in lower case. A filter
// that fails one is dropped with a warning naming it; the file is not written back.
std::vector<SavedFilter> accept_stored_saved_filters(std::vector<SavedFilter> stored);

class SavedFilters {
 public:
  SavedFilters(const Events& events, const base::Clock& clock, std::filesystem::path data_dir);

  std::vector<SavedFilter> get_saved_filters() const;
  std::expected<SavedFilter, std::string> create_saved_filter(std::string_view name,
                                                              filter::types::QueryRuleGroup query);
  std::expected<SavedFilter, std::string> update_saved_filter(std::string_view id, std::string_view name,
                                                              filter::types::QueryRuleGroup query);
  std::expected<SavedFilter, std::string> clone_saved_filter(std::string_view id, std::string_view name);
  // False when no filter has the id; then nothing is written or announced.
  std::expected<bool, std::string> remove_saved_filter(std::string_view id);

  // The start-up load: the list as read, without a write or an event.
  void load(std::vector<SavedFilter> filters);
  // The reset of persisted data: takes the edit lock, empties the list and hands the lock back held,
  // so a change that arrives meanwhile waits until the reset has removed the file, then finds the
  // list empty.
  [[nodiscard]] std::unique_lock<std::mutex> empty_for_reset();
  // Serialises every change of the list.
  std::mutex& write_lock() { return write_lock_; }

  std::filesystem::path file() const { return data_dir_ / kSavedFiltersFile; }

 private:
  // Writes `next`, then swaps it in and announces it. Called with the edit lock held.
  std::expected<void, std::string> commit(std::vector<SavedFilter> next);
  SavedFilter make_filter(std::string name, filter::types::QueryRuleGroup query) const;

  const Events& events_;
  const base::Clock& clock_;
  std::filesystem::path data_dir_;
  std::mutex write_lock_;  // serialises every change, across its file write
  mutable std::shared_mutex list_mu_;
  std::vector<SavedFilter> filters_;
};

}  // namespace corvane::state
