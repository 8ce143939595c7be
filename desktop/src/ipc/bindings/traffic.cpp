// Live traffic: filters and searches, request bodies, downloads, the diff pool, markers, the repeat
// body codecs and saved filters.
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "commands/bodies.h"
#include "commands/diff.h"
#include "commands/downloads.h"
#include "commands/markers.h"
#include "commands/repeat_bodies.h"
#include "commands/saved_filters.h"
#include "commands/traffic.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "state/app_state_part.h"
#include "state/traffic/saved_filters.h"

namespace corvane::ipc {

template <>
struct ArgReader<state::DiffPoolAction> {
  static std::expected<state::DiffPoolAction, std::string> read(const nlohmann::json& value) {
    return state::read_diff_pool_action(value);
  }
};

namespace {

// The diff pool's records have writers of their own; a value they cannot write is the answer's
// failure text.
template <class T>
struct Written {
  T value;
  std::string to_json() const {
    std::string out;
    if (auto written = state::write_json(out, value); !written) throw std::runtime_error(written.error());
    return out;
  }
};

template <class R>
auto written(R result) -> std::expected<Written<typename R::value_type>, Written<typename R::error_type>> {
  using V = Written<typename R::value_type>;
  using E = Written<typename R::error_type>;
  if (!result) return std::unexpected(E{std::move(result.error())});
  return V{std::move(*result)};
}

using WrittenAnswer =
    boost::asio::awaitable<std::expected<Written<state::DiffPoolSnapshot>, Written<state::DiffPoolError>>>;

}  // namespace

void bind_traffic(Dispatcher& d) {
  using State = std::shared_ptr<state::AppState>;
  d.bind<"filter_requests">(commands::traffic::filter_requests);
  d.bind<"count_filter_matches">(commands::traffic::count_filter_matches);
  d.bind<"search_body_content">(commands::traffic::search_body_content);
  d.bind<"clear_requests">(commands::traffic::clear_requests);
  d.bind<"remove_requests">(commands::traffic::remove_requests);
  d.bind<"get_websocket_frames">(commands::traffic::get_websocket_frames);

  d.bind<"get_details_body_text">(commands::bodies::get_details_body_text);
  d.bind<"get_details_body_bytes">(commands::bodies::get_details_body_bytes);
  d.bind<"get_saved_request_details">(commands::bodies::get_saved_request_details);
  d.bind<"get_saved_request_details_preview">(commands::bodies::get_saved_request_details_preview);
  d.bind<"get_saved_requests">(commands::bodies::get_saved_requests);
  d.bind<"save_saved_request">(commands::bodies::save_saved_request);
  d.bind<"remove_saved_request">(commands::bodies::remove_saved_request);
  // The application handle the row grants is not needed: the folder is the user's Downloads.
  d.bind<"save_response_body">([](State s, std::string request_id) {
    return commands::downloads::save_response_body(std::move(s), std::move(request_id));
  });

  d.bind<"add_to_diff">([](State s, std::string id, models::RequestOrigin origin) -> WrittenAnswer {
    auto adding = commands::diff::add_to_diff(std::move(s), std::move(id), origin);
    co_return written(co_await std::move(adding));
  });
  d.bind<"update_diff_pool">([](const State& s, const state::DiffPoolAction& action) {
    return written(commands::diff::update_diff_pool(s, action));
  });
  d.bind<"get_diff_pool">(
      [](const State& s) { return Written<state::DiffPoolSnapshot>{commands::diff::get_diff_pool(s)}; });
  d.bind<"get_diff_entry_details">(commands::diff::get_diff_entry_details);

  d.bind<"get_request_markers">(commands::markers::get_request_markers);
  d.bind<"add_request_marker">(commands::markers::add_request_marker);
  d.bind<"remove_request_marker">(commands::markers::remove_request_marker);

  d.bind<"decode_repeat_body">(commands::repeat::decode_repeat_body);
  d.bind<"encode_repeat_body">([](const models::Bytes& body, const std::string& encoding) {
    return commands::repeat::encode_repeat_body(body, encoding);
  });

  d.bind<"get_saved_filters">(commands::saved_filters::get_saved_filters);
  d.bind<"create_saved_filter">(commands::saved_filters::create_saved_filter);
  d.bind<"update_saved_filter">(commands::saved_filters::update_saved_filter);
  d.bind<"clone_saved_filter">(commands::saved_filters::clone_saved_filter);
  d.bind<"remove_saved_filter">(commands::saved_filters::remove_saved_filter);
}

}  // namespace corvane::ipc
