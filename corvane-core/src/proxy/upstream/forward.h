#pragma once
// The request that goes to the origin, built from a captured one: the request target in the form
// the upstream protocol wants, the hop-by-hop headers dropped, Host and Content-Length restored,
// several Cookie headers joined into one for HTTP/1.1. Also whether an answer lets its connection
// go back to the pool, and the one-line form of an error with its causes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/headers.h"
#include "http/response.h"
#include "proxy/upstream/pool.h"

namespace corvane::proxy::upstream {

enum class UpstreamVersion { Http1, Http2 };

struct ForwardTarget {
  std::string_view method;
  std::string_view path_and_query;
  pool::PoolScheme scheme = pool::PoolScheme::Http;
  std::string_view host;
  std::uint16_t port = 80;
  UpstreamVersion version = UpstreamVersion::Http1;
};

// The request, or the plain-text answer for the client: 400 "Invalid upstream URI" or 500 "Failed
// to build request".
using ForwardResult = std::expected<pool::UpstreamRequest, Response>;

// `header_case`: how the client spelled the names, carried to an HTTP/1.1 origin.
ForwardResult build_forward_request(const ForwardTarget& target, const HeaderList& headers,
                                    std::optional<SharedBytes> body, const HeaderCaseMap& header_case = {});
// `body_complete`: the whole body is already in memory (an Expect: 100-continue is then dropped).
ForwardResult build_forward_request_with_body(const ForwardTarget& target, const HeaderList& headers,
                                              ProxyBody body, bool body_complete,
                                              const HeaderCaseMap& header_case = {});

// The host alone on the scheme's default port; else host:port, an IPv6 literal in brackets.
std::string authority_text(std::string_view host, std::uint16_t port, pool::PoolScheme scheme);

// The request target: origin form for HTTP/1.1, absolute form for HTTP/2.
std::expected<std::string, std::string> build_upstream_uri(const ForwardTarget& target);

bool response_is_keep_alive(unsigned version, const HeaderList& headers);

// The error's text, then each cause not empty and not already in the text, after ": ".
std::string format_error_chain(std::string_view error, std::span<const std::string> causes = {});

// Whether a header's value must never reach a log line (credentials, cookies, tokens).
bool is_sensitive_header(std::string_view name);
// The value as a log line may show it: redacted for sensitive names, else its first 64 bytes cut
// on a whole UTF-8 character.
std::string loggable_value(std::string_view name, std::string_view value);

}  // namespace corvane::proxy::upstream
