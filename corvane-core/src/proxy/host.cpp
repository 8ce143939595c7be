// Finding where a proxied request is going, from its target or its Host header.

#include "proxy/host.h"

#include <algorithm>

#include "base/port.h"
#include "base/unicode.h"
#include "base/url.h"
#include "http/headers.h"

namespace corvane::proxy {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::optional<std::string> trimmed_host(std::string_view host) {
  const std::string_view trimmed = base::trim_white_space(host);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

TargetParts split_request_target(std::string_view target) {
  TargetParts parts;
  if (target.empty() || target.front() == '/' || target == "*") {
    parts.path_and_query = target == "*" ? std::string_view() : target;
    return parts;
  }
  const auto sep = target.find("://");
  const bool has_scheme = sep != std::string_view::npos && sep > 0 &&
                          std::all_of(target.begin(), target.begin() + sep, is_scheme_char);
  std::string_view rest = target;
  if (has_scheme) {
    parts.scheme = target.substr(0, sep);
    rest = target.substr(sep + 3);
  }
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  if (path_at != std::string_view::npos) parts.path_and_query = rest.substr(path_at);
  if (const auto fragment = parts.path_and_query.find('#'); fragment != std::string_view::npos)
    parts.path_and_query = parts.path_and_query.substr(0, fragment);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  parts.authority = authority;
  return parts;
}

AuthorityParts split_authority(std::string_view authority) {
  AuthorityParts parts;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close != std::string_view::npos) {
      parts.host = authority.substr(0, close + 1);
      std::string_view rest = authority.substr(close + 1);
      if (!rest.empty() && rest.front() == ':')
        parts.port = rest.substr(1);
      else if (!rest.empty())
        parts.port = rest;  // junk after the bracket: not a port
      return parts;
    }
  }
  const auto colon = authority.find(':');
  parts.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);
  return parts;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at the most: an authority's port takes no leading zeros beyond them.
  if (text.size() > (text.starts_with('+') ? 6u : 5u)) return std::nullopt;
  const auto port = base::parse_port(text);
  return port ? std::optional(*port) : std::nullopt;
}

std::optional<std::string> extract_host(std::string_view target) {
  const TargetParts parts = split_request_target(target);
  if (!parts.authority) return std::nullopt;
  return trimmed_host(split_authority(*parts.authority).host);
}

std::optional<std::string> extract_host_from_url(const base::Url& url) {
  return trimmed_host(url.host());
}

std::expected<HostPort, HostHeaderError> parse_host_header(std::string_view value) {
  const std::string_view trimmed =
      is_visible_value(value) ? base::trim_white_space(value) : std::string_view();
  if (trimmed.empty()) return std::unexpected(HostHeaderError::Empty);
  const AuthorityParts parts = split_authority(trimmed);
  HostPort out{std::string(base::trim_white_space(parts.host)), 80};
  // An empty port ("host:") means the default one.
  if (parts.port && !parts.port->empty()) {
    const auto port = parse_port(*parts.port);
    if (!port) return std::unexpected(HostHeaderError::InvalidPort);
    out.port = *port;
  }
  return out;
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
  const bool needs_brackets = host.find(':') != std::string_view::npos && host.front() != '[';
  std::string out;
  out.reserve(host.size() + 8);
  if (needs_brackets) out += '[';
  out += host;
  if (needs_brackets) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace corvane::proxy
