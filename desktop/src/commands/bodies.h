#pragma once
// The bodies of the commands that read one exchange's bodies from the live store, the saved
// requests or a traffic session, and of the saved-request detail commands. Bodies are handed out
// as recorded: no content coding or character set is undone.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/exchange.h"
#include "models/request_summary.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::bodies {

using State = std::shared_ptr<state::AppState>;
template <class T>
using Answer = boost::asio::awaitable<std::expected<T, std::string>>;

// `body_kind` is "request" or "response", compared byte for byte; else "Invalid body kind". Null
// for a response not yet arrived and for an absent body.
std::expected<std::optional<models::BodyText>, std::string> body_text_from_details(
    const models::RequestDetails& details, std::string_view body_kind);
// As above; a body past the preview limit is refused.
std::expected<std::optional<models::BodyBytes>, std::string> body_bytes_from_details(
    const models::RequestDetails& details, std::string_view body_kind);

// No origin reads the live store. An id no store holds answers null, whatever the body kind.
Answer<std::optional<models::BodyText>> get_details_body_text(State state, std::string id,
                                                              std::string body_kind,
                                                              std::optional<models::RequestOrigin> origin);
Answer<std::optional<models::BodyBytes>> get_details_body_bytes(State state, std::string id,
                                                                std::string body_kind,
                                                                std::optional<models::RequestOrigin> origin);

Answer<std::optional<models::RequestDetails>> get_saved_request_details(State state, std::string id);
// The size test runs in the database: a body past the limit (0 when not given) is never read.
Answer<std::optional<models::RequestDetailsPreview>> get_saved_request_details_preview(
    State state, std::string id, std::optional<uint64_t> body_size_limit);

// Saving a captured exchange again answers its first snapshot; the list is newest saved first.
Answer<models::SavedRequestSummary> save_saved_request(State state, std::string id);
Answer<std::vector<models::SavedRequestSummary>> get_saved_requests(State state);
Answer<void> remove_saved_request(State state, std::string id);

}  // namespace corvane::commands::bodies
