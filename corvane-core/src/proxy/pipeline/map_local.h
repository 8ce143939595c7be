#pragma once
// The map-local step: answers a request from a map-local rule instead of the origin. It runs only
// when the request body was collected, after the request breakpoint and scripts.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "http/body.h"
#include "http/headers.h"
#include "http/response.h"
#include "proxy/pipeline/context.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

// With map local on and a rule answering: records the answer as the exchange's response (tagged
// "map-local", with the answering rule) and returns it for the client, whose status is the rule's
// when it lies in 100..999 and 200 otherwise. None: go on to the origin.
//
// A file too large to hold is sent from disk as the client reads it. Given `state`, its copy for
// the record is then taken as an origin's streamed answer is (bounded, counted against the store's
// body budget, spooled past it) and the answer recorded when the body is over; without one, or for
// an answer without a body (HEAD, 204, 304), the record has no body.
boost::asio::awaitable<std::optional<Response>> check_map_local(
    ExchangeContext& context, std::string_view request_id, std::string_view url, std::string_view method,
    const HeaderList& headers, const std::optional<SharedBytes>& body,
    std::shared_ptr<state::AppState> state = nullptr);

}  // namespace corvane::proxy::pipeline
