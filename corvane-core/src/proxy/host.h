#pragma once
// Where a proxied request is going: the host named by its request target or its Host header.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {
class Url;
}

namespace corvane::proxy {

// A request target split as RFC 9112 reads it. Absolute form has a scheme and an authority; the
// authority form of CONNECT an authority alone; origin and asterisk forms neither.
struct TargetParts {
  std::string_view scheme;                    // lower case not guaranteed; empty when absent
  std::optional<std::string_view> authority;  // without user information
  std::string_view path_and_query;            // empty when the target carries none
};
TargetParts split_request_target(std::string_view target);

// An authority's host (an IPv6 literal keeps its brackets) and its port text when a colon follows.
struct AuthorityParts {
  std::string_view host;
  std::optional<std::string_view> port;
};
AuthorityParts split_authority(std::string_view authority);

// An unsigned decimal port up to 65535, one leading '+' allowed; nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The target's host, trimmed of white space; absent without an authority or when nothing is left.
std::optional<std::string> extract_host(std::string_view target);
// The URL's host as it writes it (IPv6 in brackets), trimmed; absent when empty.
std::optional<std::string> extract_host_from_url(const base::Url& url);

// Brackets off an IPv6 literal ("[::1]" gives "::1"), as it is resolved, dialled and named in TLS.
inline std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

struct HostPort {
  std::string host;
  std::uint16_t port = 80;
};

enum class HostHeaderError {
  Empty,        // nothing left after trimming, or not visible text
  InvalidPort,  // a port part that is not a number up to 65535
};

// A Host header value: host, optional ":port" (80 without one). A bracketed IPv6 literal is
// kept whole with its brackets; the host may be empty (":8080"), which the caller refuses later.
std::expected<HostPort, HostHeaderError> parse_host_header(std::string_view value);

// "host:port"; an IPv6 host keeps (or gets) its brackets.
std::string host_port_text(std::string_view host, std::uint16_t port);

}  // namespace corvane::proxy
