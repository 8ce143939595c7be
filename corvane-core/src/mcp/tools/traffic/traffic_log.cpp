// The traffic log tools.

#include "mcp/tools/traffic/traffic_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "filter/evaluator.h"
#include "mcp/tools/traffic/privacy.h"
#include "models/request_summary.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/request_markers.h"
#include "state/traffic/traffic_store.h"

namespace corvane::mcp::tools::traffic {

namespace {

std::optional<uint64_t> as_id_number(std::string_view id) {
  // A lone "+" is left empty by this and refused on the next line.
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 18446744073709551615 passes, while a
    // final digit of 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool privacy_flag(const state::AppState& state) {
  return state.get_mcp_privacy_settings().hide_sensitive_data;
}

// The body limit checked, then a copy of the record of an id the store holds.
std::expected<models::RequestDetails, std::string> checked_lookup(const state::AppState& state,
                                                                  const GetCapturedTrafficInput& input) {
  // Checked before the lookup, so an oversized limit is reported even for an unknown id. Zero
  // passes, and so does the maximum itself.
  if (input.body_size_limit > kMaxBodySizeLimit) return std::unexpected(std::string(kBodySizeLimitError));
  auto details = state.traffic().get_request_details(input.id);
  if (!details) return std::unexpected(fmt::format("Captured request '{}' was not found", input.id));
  return std::move(*details);
}

}  // namespace

std::optional<std::string> limit_refusal(uint64_t limit) {
  // The limit is unsigned, so the lower bound refuses just 0.
  if (limit >= 1 && limit <= kMaxListLimit) return std::nullopt;
  return fmt::format("limit must be between 1 and {}", kMaxListLimit);
}

std::strong_ordering compare_request_ids(std::string_view a, std::string_view b) {
  const auto na = as_id_number(a);
  const auto nb = as_id_number(b);
  // Compares values, not spellings: "7", "+7" and "007" are equal here.
  if (na && nb) return *na <=> *nb;
  // Byte order: compare as unsigned characters, the shorter prefix first.
  const int c = a.compare(b);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

ListCapturedRequestsOutput list_captured_requests(const state::AppState& state,
                                                  const ListCapturedRequestsInput& input) {
  ListCapturedRequestsOutput out;
  // The privacy flag is read once here and kept in `out`; the filter and the rows below both take
  // it from there, so a setting changed midway cannot split one answer.
  const auto opened = out.open(input, privacy_flag(state));
  // open() has already set the error, and success is still false.
  if (!opened) return out;
  const McpListView view = *opened;
  if (input.filter) {
    // Operator names and regex patterns are checked before any row is tested, so a bad filter
    // gives an error instead of an empty page.
    if (auto known = filter::evaluator::check_operator_names(*input.filter); !known) {
      out.error = std::move(known.error());
      return out;
    }
    if (auto checked = filter::evaluator::check_regex_patterns(*input.filter); !checked) {
      out.error = std::move(checked.error());
      return out;
    }
  }

  // Sorted and paged by key, so only the page's rows are built: a head in the spool is read back for
  // a row it returns, or one at a time while the filter tests it.
  const state::TrafficStore& traffic = state.traffic();
  // With privacy on, the filter tests the redacted texts; otherwise the null pointer selects the
  // captured ones.
  std::vector<state::TrafficStore::RowKey> keys = traffic.get_filtered_row_keys(
      input.filter ? &*input.filter : nullptr, privacy::filter_texts(out.sensitive_data_hidden));
  const bool newest_first = input.order.value_or(types::CapturedRequestOrder::NewestFirst) ==
                            types::CapturedRequestOrder::NewestFirst;
  std::sort(keys.begin(), keys.end(),
            [newest_first](const state::TrafficStore::RowKey& a, const state::TrafficStore::RowKey& b) {
              auto order = a.timestamp <=> b.timestamp;
              // Ids break ties between equal timestamps, so requests captured at the same instant
              // do not depend on the order the store returned them in.
              if (order == 0) order = compare_request_ids(a.id, b.id);
              return newest_first ? order > 0 : order < 0;
            });

  out.total_count = keys.size();
  // An offset past the end is clamped to the key count and gives an empty page, not an error.
  const std::size_t first = static_cast<std::size_t>(std::min<uint64_t>(input.offset, keys.size()));
  // The limit is capped by what remains, without adding offset and limit. With 120 keys, offset
  // 100 and limit 50, `first` is 100 and `last` is 100 + min(50, 20) = 120.
  const std::size_t last =
      first + static_cast<std::size_t>(std::min<uint64_t>(input.limit, keys.size() - first));
  out.requests.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    auto row = traffic.get_summary(keys[i].id);
    if (!row) continue;  // removed since the keys were taken
    std::optional<state::RequestCaptureAttribution> attribution;
    // Looked up only for the full view, and before the next statement moves the row away.
    if (view == McpListView::Full) attribution = state.request_capture_attribution(row->id);
    out.requests.push_back(captured_summary(std::move(*row), attribution, out.sensitive_data_hidden, view));
  }
  const uint64_t shown = last - first;  // a row removed meanwhile still counts as passed
  // Uses the offset asked for, not the clamped one, and saturates instead of wrapping. Offset 100
  // with 20 shown gives 120 of 120, so has_more is false; with 200 matches and 50 shown, 150 is
  // below 200 and more follow.
  const uint64_t seen = input.offset > std::numeric_limits<uint64_t>::max() - shown
                            ? std::numeric_limits<uint64_t>::max()
                            : input.offset + shown;
  out.has_more = seen < out.total_count;
  out.success = true;
  return out;
}

GetCapturedRequestOutput get_captured_request(const state::AppState& state,
                                              const GetCapturedTrafficInput& input) {
  const bool hide_sensitive = privacy_flag(state);
  // A failed lookup is passed on as it is; request_side turns it into the error of the answer.
  return request_side<GetCapturedRequestOutput>(checked_lookup(state, input), input.body_size_limit,
                                                hide_sensitive);
}

GetCapturedResponseOutput get_captured_response(const state::AppState& state,
                                                const GetCapturedTrafficInput& input) {
  const bool hide_sensitive = privacy_flag(state);
  // The callback runs only when the record was found but holds no response; a refused limit or
  // unknown id keeps the message from checked_lookup.
  return response_side<GetCapturedResponseOutput>(
      checked_lookup(state, input), input.body_size_limit, hide_sensitive,
      [&](std::optional<models::RequestFailure> failure) {
        // An empty failure compares unequal to the enumerator, so an exchange still in progress
        // gets the "yet" message, as does one that failed for another reason.
        return failure == models::RequestFailure::CertificateRejected
                   ? fmt::format(
                         "Captured request '{}' has no response: the client refused the Corvane "
                         "certificate, so the connection was never decrypted. Install and trust the "
                         "certificate on that device, or turn off SSL decryption for that app or host",
                         input.id)
                   : fmt::format("Captured request '{}' does not have a response yet", input.id);
      });
}

ClearCapturedRequestsOutput clear_captured_requests(state::AppState& state) {
  // Filled by position, success then count. The clear goes through the request markers, which are
  // handed the store, and the count is whatever that call returns.
  return {true, state.request_markers().clear_requests(state.traffic())};
}

}  // namespace corvane::mcp::tools::traffic
