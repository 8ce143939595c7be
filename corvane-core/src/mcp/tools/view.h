#pragma once
// How much of each entry a listing reports. "compact" keeps the fields that identify an entry and
// leaves every other one out (absent, not null or empty), so an agent can search a long listing and
// then read the one entry it picked in full.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "models/json_form.h"

namespace corvane::mcp::tools {

enum class McpListView : uint8_t { Full, Compact };

// The listing inputs' `view`: optional, and null reads as full like an absent key.
inline constexpr std::string_view kListViewInputDoc[] = {
    "How much of each entry to report. Defaults to `full`."};
// The listing outputs echo `view` only when it is compact.
inline constexpr std::string_view kListViewOutputDoc[] = {
    "Echoed only when it is not `full`, so an entry missing a field is read as",
    "trimmed rather than as unset."};

inline McpListView view_or_full(const std::optional<McpListView>& view) {
  return view.value_or(McpListView::Full);
}

// The echo of an output record: the view when compact, nothing for full.
inline std::optional<McpListView> echoed_view(McpListView view) {
  if (view == McpListView::Compact) return view;
  return std::nullopt;
}

// The part of an entry only the full view carries: `produce` runs for full and is not run for compact.
template <class F>
std::optional<std::invoke_result_t<F>> detail(McpListView view, F&& produce) {
  if (view == McpListView::Compact) return std::nullopt;
  return std::forward<F>(produce)();
}

}  // namespace corvane::mcp::tools

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::McpListView> {
  static constexpr std::string_view kName = "McpListView";
  static constexpr std::array<std::string_view, 2> kSpellings = {"full", "compact"};
  static constexpr std::string_view kDoc[] = {
      "How much of each entry a listing reports.", "",
      "`full` (the default) returns every field. `compact` returns only the fields",
      "that identify an entry, so you can pick one and fetch the whole record by",
      "id; every other field is absent rather than empty."};
  static constexpr std::string_view kFullDoc[] = {
      "Every field of every entry. What a listing has always returned."};
  static constexpr std::string_view kCompactDoc[] = {"Identifying fields only."};
  static constexpr std::array<Lines, 2> kValueDocs = {kFullDoc, kCompactDoc};
};
