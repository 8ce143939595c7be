// The bodies of the body and saved-request detail commands.

#include "commands/bodies.h"

#include <fmt/format.h>

#include "base/limits.h"
#include "state/app_state.h"

namespace corvane::commands::bodies {

namespace {

// The selected body: none when there is none to answer, or the body-kind error.
std::expected<const std::optional<models::Bytes>*, std::string> select_body(
    const models::RequestDetails& details, std::string_view body_kind) {
  static const std::optional<models::Bytes> kNone;
  if (body_kind == "request") return &details.request.body;
  if (body_kind == "response") return details.response ? &details.response->body : &kNone;
  return std::unexpected(std::string("Invalid body kind"));
}

template <class Out, class Make>
Answer<std::optional<Out>> body_by_origin(State state, std::string id, std::string body_kind,
                                          std::optional<models::RequestOrigin> origin, Make make) {
  auto lookup =
      state->get_request_details_by_origin(std::move(id), origin.value_or(models::RequestOrigin::Live));
  auto details = co_await std::move(lookup);
  if (!details) co_return std::unexpected(std::move(details.error()));
  if (!*details) co_return std::optional<Out>{};
  co_return make(**details, body_kind);
}

}  // namespace

std::expected<std::optional<models::BodyText>, std::string> body_text_from_details(
    const models::RequestDetails& details, std::string_view body_kind) {
  auto body = select_body(details, body_kind);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!**body) return std::nullopt;
  return models::BodyText::from_bytes(***body);
}

std::expected<std::optional<models::BodyBytes>, std::string> body_bytes_from_details(
    const models::RequestDetails& details, std::string_view body_kind) {
  auto body = select_body(details, body_kind);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!**body) return std::nullopt;
  const auto limit = base::kCommandLimits.body_preview_bytes;
  if ((**body)->size() > limit)
    return std::unexpected(
        fmt::format("Body is too large to preview. Maximum preview size is {} bytes.", limit));
  return models::BodyBytes::from_bytes(***body);
}

Answer<std::optional<models::BodyText>> get_details_body_text(State state, std::string id,
                                                              std::string body_kind,
                                                              std::optional<models::RequestOrigin> origin) {
  auto reading = body_by_origin<models::BodyText>(std::move(state), std::move(id), std::move(body_kind),
                                                  origin, body_text_from_details);
  co_return co_await std::move(reading);
}

Answer<std::optional<models::BodyBytes>> get_details_body_bytes(State state, std::string id,
                                                                std::string body_kind,
                                                                std::optional<models::RequestOrigin> origin) {
  auto reading = body_by_origin<models::BodyBytes>(std::move(state), std::move(id), std::move(body_kind),
                                                   origin, body_bytes_from_details);
  co_return co_await std::move(reading);
}

Answer<std::optional<models::RequestDetails>> get_saved_request_details(State state, std::string id) {
  co_return co_await state->get_saved_request_details(std::move(id));
}

Answer<std::optional<models::RequestDetailsPreview>> get_saved_request_details_preview(
    State state, std::string id, std::optional<uint64_t> body_size_limit) {
  co_return co_await state->get_saved_request_details_preview(std::move(id), body_size_limit.value_or(0));
}

Answer<models::SavedRequestSummary> save_saved_request(State state, std::string id) {
  co_return co_await state->save_saved_request(std::move(id));
}

Answer<std::vector<models::SavedRequestSummary>> get_saved_requests(State state) {
  co_return co_await state->get_saved_requests();
}

Answer<void> remove_saved_request(State state, std::string id) {
  co_return co_await state->remove_saved_request(std::move(id));
}

}  // namespace corvane::commands::bodies
