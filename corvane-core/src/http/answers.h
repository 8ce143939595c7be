#pragma once
// Builders of the responses the proxy hands to clients, and the plain-text error answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/response.h"

namespace corvane::http {

// Most header values a built response may hold; past it the builder falls back to an empty 200.
inline constexpr std::size_t kMaxResponseHeaders = 32768;

// No frames, exact size 0, at its end at once.
ProxyBody empty_body();
// The bytes as one data frame (none when empty), with their exact size.
ProxyBody full_body(SharedBytes bytes);
ProxyBody full_body(std::string bytes);

Response build_response(std::uint16_t status, ProxyBody body);
// Appends every valid pair in list order: a name that is not a token, or a value with a control
// byte other than tab, is skipped.
Response build_response_with_headers(std::uint16_t status, HeaderList headers, ProxyBody body);

// The plain-text answer: the status unchanged, the single header content-type: text/plain, and the
// text as the whole body. The first form keeps a text that lives for the whole run without copying.
Response error_response(std::uint16_t status, const char* static_text);
Response error_response(std::uint16_t status, std::string text);

// A served connection's end that is ordinary client behaviour, logged at debug, not error.
bool is_benign_connection_error(const TransportError& error);

}  // namespace corvane::http
