// The saved-request tools.

#include "mcp/tools/saved_requests.h"

#include <spdlog/spdlog.h>

#include "mcp/tools/response.h"
#include "models/mcp_types.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "storage/saved_request_repository.h"

namespace corvane::mcp::tools::saved_requests {

namespace {

// Turns saved-request tool calls into AppState repository operations and shapes the results into
// the answer records. Each handler is a coroutine that reads the privacy flag or prepares its
// output, awaits one storage operation, then maps failure to an error text and success to a filled
// record. save and list build their rows through SavedRequestInfo::make, while get_request and
// get_response share load_saved and leave the shaping to the traffic helpers. Storage failures
// outside the known refusals are logged in detail and answered with a fixed, general sentence.
bool privacy_flag(const state::AppState& state) {
  return state.get_mcp_privacy_settings().hide_sensitive_data;
}

}  // namespace

// Takes the summary by value so its strings can be moved into the entry; `row` is a reference into
// that local copy.
SavedRequestInfo SavedRequestInfo::make(models::SavedRequestSummary summary, bool hide_sensitive,
                                        bool compact) {
  models::RequestSummary& row = summary.row;
  SavedRequestInfo out;
  out.id = std::move(row.id);
  out.method = std::move(row.method);
  // The URL is passed to shown_url instead of being moved straight across, so the privacy setting
  // applies in the compact view too.
  out.url = traffic::shown_url(row.url, hide_sensitive);
  out.status_code = row.status;
  // Must stay below the four fields the compact view keeps. The optionals assigned further down
  // remain empty, and their WhenPresent mode then keeps the keys out of the JSON.
  if (compact) return out;
  out.original_request_id = std::move(summary.original_request_id);
  out.original_request_key = std::move(summary.original_request_key);
  out.saved_at = mcp_time_text(summary.saved_at);
  out.request_status = row.request_status;
  // Sizes, duration, content type and the like are not assigned in this function but left to this
  // helper. It runs after `id` and `method` were moved out of `row`, so it must not rely on those
  // two.
  traffic::stored_row_facts(out, row);
  return out;
}

boost::asio::awaitable<SaveRequestOutput> save(std::shared_ptr<state::AppState> state,
                                               SaveRequestInput input) {
  SaveRequestOutput out;
  // Read before the first suspension and reused for the row below, so the flag reported and the
  // URL shown agree even if the setting changes while the save is running.
  out.sensitive_data_hidden = privacy_flag(*state);
  auto saving = state->save_saved_request(std::move(input.request_id));
  // An awaitable is move-only and can be awaited once, hence the move.
  auto saved = co_await std::move(saving);
  if (!saved) {
    const std::string& error = saved.error();
    // These refusals tell the caller what to change, so they pass through word for word. The match
    // is on the exact text: if the state layer rewords one, it falls into the branch below and the
    // caller sees only the general message.
    if (error == "Request not found" || error == "Only HTTPS requests can be saved" ||
        error == "SSL interception is not enabled for this request") {
      out.error = error;
    } else {
      spdlog::error("Failed to save request through MCP error={}", error);
      out.error = "Failed to save request";
    }
    co_return out;
  }
  out.success = true;
  out.request = SavedRequestInfo::make(std::move(*saved), out.sensitive_data_hidden, false);
  co_return out;
}

boost::asio::awaitable<ListSavedRequestsOutput> list(std::shared_ptr<state::AppState> state,
                                                     ListSavedRequestsInput input) {
  ListSavedRequestsOutput out;
  // Runs before any storage work, so refused input never reaches the database. The privacy flag
  // goes in here too, and the rows below read it back from `out.sensitive_data_hidden`.
  const auto opened = out.open(input, privacy_flag(*state));
  if (!opened) co_return out;
  const McpListView view = *opened;
  auto reading = state->get_saved_requests_page(input.limit, input.offset);
  auto page = co_await std::move(reading);
  if (!page) {
    spdlog::error("Failed to list saved requests for MCP error={}", page.error());
    out.error = "Failed to list saved requests";
    co_return out;
  }
  out.requests.reserve(page->summaries.size());
  for (auto& summary : page->summaries)
    out.requests.push_back(
        SavedRequestInfo::make(std::move(summary), out.sensitive_data_hidden, view == McpListView::Compact));
  out.total_count = page->total;
  // Needs the total from the line above; computed earlier it would work from the default count.
  out.has_more = page_has_more(input.offset, input.limit, out.total_count);
  out.success = true;
  co_return out;
}

namespace {

// The saved exchange for one of the read tools, or the refusal that tool answers with; `side` names
// what is read in the log line and the error text.
boost::asio::awaitable<std::expected<models::RequestDetails, std::string>> load_saved(
    const state::AppState& state, const GetSavedTrafficInput& input, std::string_view side) {
  // Checked before the read, so an oversized limit costs no database work. A value equal to the
  // maximum passes; one byte more is refused.
  if (input.body_size_limit > traffic::kMaxBodySizeLimit)
    co_return std::unexpected(std::string(traffic::kBodySizeLimitError));
  auto reading = state.get_saved_request_details(input.id);
  auto details = co_await std::move(reading);
  // Two layers are unpacked: the outer expected holds a storage failure, which is logged, and the
  // inner optional is empty when the id is unknown, which is an ordinary answer and is not logged.
  if (!details) {
    spdlog::error("Failed to load saved {} for MCP error={}", side, details.error());
    co_return std::unexpected(fmt::format("Failed to load saved {}", side));
  }
  if (!*details) co_return std::unexpected(fmt::format("Saved request '{}' was not found", input.id));
  co_return std::move(**details);
}

}  // namespace

// load_saved takes the state and input by reference. That holds because this coroutine's frame
// owns both and stays alive until the co_await finishes.
boost::asio::awaitable<GetSavedRequestOutput> get_request(std::shared_ptr<state::AppState> state,
                                                          GetSavedTrafficInput input) {
  const bool hide_sensitive = privacy_flag(*state);
  auto details = co_await load_saved(*state, input, "request");
  // The expected is handed over whole, so a refusal from load_saved travels the same way as a
  // loaded exchange.
  co_return traffic::request_side<GetSavedRequestOutput>(std::move(details), input.body_size_limit,
                                                         hide_sensitive);
}

boost::asio::awaitable<GetSavedResponseOutput> get_response(std::shared_ptr<state::AppState> state,
                                                            GetSavedTrafficInput input) {
  const bool hide_sensitive = privacy_flag(*state);
  auto details = co_await load_saved(*state, input, "response");
  // A snapshot may have been saved without a response; the callback supplies the error text for
  // that case and quotes the id, which is why `input.id` must not be moved out earlier.
  co_return traffic::response_side<GetSavedResponseOutput>(
      std::move(details), input.body_size_limit, hide_sensitive,
      [&](auto) { return fmt::format("Saved request '{}' does not have a response", input.id); });
}

boost::asio::awaitable<RemoveSavedRequestOutput> remove(std::shared_ptr<state::AppState> state,
                                                        RemoveSavedRequestInput input) {
  RemoveSavedRequestOutput out;
  // Copied before the move below, so the answer names the id on failure as well as on success.
  out.id = input.id;
  auto removing = state->remove_saved_request(std::move(input.id));
  auto removed = co_await std::move(removing);
  if (!removed) {
    // An unknown id is the caller's to correct and is passed on unlogged; any other failure is
    // logged and generalised.
    if (removed.error() == "Saved request not found") {
      out.error = removed.error();
    } else {
      spdlog::error("Failed to remove saved request through MCP error={}", removed.error());
      out.error = "Failed to remove saved request";
    }
    co_return out;
  }
  out.success = true;
  co_return out;
}

}  // namespace corvane::mcp::tools::saved_requests
