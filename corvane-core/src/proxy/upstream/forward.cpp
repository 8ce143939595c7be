// Building the request that goes to the origin from a captured one.

#include "proxy/upstream/forward.h"
#include "base/ascii.h"
#include "base/log_url.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unordered_set>

#include "http/answers.h"
#include "proxy/upstream/log.h"

namespace corvane::proxy::upstream {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void for_each_piece(std::string_view value, F&& f) {
  while (true) {
    auto comma = value.find(',');
    auto piece = trim(value.substr(0, comma));
    if (!piece.empty() && f(piece)) return;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// The fields of one hop that a forwarded request leaves behind unless it asks for an upgrade, which
// needs them (its Connection and Upgrade above all) at the origin. Transfer-Encoding kept for an
// upgrade is harmless: the writer frames every request body itself.
bool hop_field(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "te",         "upgrade",          "trailer",           "keep-alive",
      "connection", "proxy-connection", "transfer-encoding", "proxy-authenticate"};
  for (auto n : kNames)
    if (base::equals_ignore_ascii_case(name, n)) return true;
  return false;
}

// A request target's bytes: visible ASCII only, so nothing can split the request line.
std::optional<std::string> check_target(std::string_view target) {
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) return "invalid uri character";
  return std::nullopt;
}

std::optional<std::string> check_authority(std::string_view authority) {
  if (authority.empty()) return "empty authority";
  for (unsigned char c : authority)
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@') return "invalid authority";
  return std::nullopt;
}

Response invalid_uri(UpstreamVersion version, const std::string& message) {
  logger()->error("Failed to build HTTP/{} upstream URI: {}", version == UpstreamVersion::Http2 ? 2 : 1,
                  message);
  return http::error_response(400, "Invalid upstream URI");
}

}  // namespace

std::string authority_text(std::string_view host, std::uint16_t port, pool::PoolScheme scheme) {
  const std::uint16_t default_port = scheme == pool::PoolScheme::Https ? 443 : 80;
  if (port == default_port) return std::string(host);
  if (!host.empty() && host.front() != '[' && host.find(':') != std::string_view::npos)
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<std::string, std::string> build_upstream_uri(const ForwardTarget& target) {
  std::string path;
  if (!target.path_and_query.empty() && target.path_and_query.front() == '/')
    path = target.path_and_query;
  else
    path = "/" + std::string(target.path_and_query);
  if (auto bad = check_target(path)) return std::unexpected(*bad);
  if (target.version == UpstreamVersion::Http1) return path;
  auto authority = authority_text(target.host, target.port, target.scheme);
  if (auto bad = check_authority(authority)) return std::unexpected(*bad);
  return fmt::format("{}://{}{}", target.scheme == pool::PoolScheme::Https ? "https" : "http", authority,
                     path);
}

bool is_sensitive_header(std::string_view name) {
  static constexpr std::string_view kExact[] = {"authorization", "proxy-authorization", "cookie",
                                                "set-cookie"};
  for (auto n : kExact)
    if (base::equals_ignore_ascii_case(name, n)) return true;
  const std::string lower = base::ascii_lowercase(name);
  for (std::string_view part : {"token", "secret", "password", "api-key", "apikey", "auth", "session"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

std::string loggable_value(std::string_view name, std::string_view value) {
  if (is_sensitive_header(name)) return "[redacted]";
  if (value.size() <= 64) return std::string(value);
  std::size_t end = 64;
  // Back off continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return std::string(value.substr(0, end));
}

ForwardResult build_forward_request(const ForwardTarget& target, const HeaderList& headers,
                                    std::optional<SharedBytes> body, const HeaderCaseMap& header_case) {
  ProxyBody stream = body ? http::full_body(std::move(*body)) : http::empty_body();
  return build_forward_request_with_body(target, headers, std::move(stream), true, header_case);
}

ForwardResult build_forward_request_with_body(const ForwardTarget& target, const HeaderList& headers,
                                              ProxyBody body, bool body_complete,
                                              const HeaderCaseMap& header_case) {
  auto uri = build_upstream_uri(target);
  if (!uri) return std::unexpected(invalid_uri(target.version, uri.error()));

  pool::UpstreamRequest request;
  request.method = std::string(target.method);
  request.target = std::move(*uri);

  const bool http1 = target.version == UpstreamVersion::Http1;
  bool upgrade = false;
  std::unordered_set<std::string> connection_tokens;
  std::size_t cookie_values = 0, cookie_bytes = 0;
  for (const auto& [name, value] : headers) {
    if (http1 && base::equals_ignore_ascii_case(name, "upgrade")) upgrade = true;
    if (base::equals_ignore_ascii_case(name, "connection")) {
      for_each_piece(value, [&](std::string_view token) {
        connection_tokens.insert(base::ascii_lowercase(token));
        return false;
      });
    }
    if (http1 && base::equals_ignore_ascii_case(name, "cookie")) {
      auto v = trim(value);
      if (!v.empty()) {
        ++cookie_values;
        cookie_bytes += v.size();
      }
    }
  }
  const std::optional<std::uint64_t> size = body ? body->exact_size() : std::optional<std::uint64_t>(0);

  std::optional<std::string> joined_cookie;
  if (cookie_values >= 2) {
    std::string joined;
    joined.reserve(cookie_bytes + 2 * (cookie_values - 1));
    for (const auto& [name, value] : headers) {
      if (!base::equals_ignore_ascii_case(name, "cookie")) continue;
      auto v = trim(value);
      if (v.empty()) continue;
      if (!joined.empty()) joined.append("; ");
      joined.append(v);
    }
    joined_cookie = std::move(joined);
  }

  bool cookie_emitted = false;
  for (const auto& [name, value] : headers) {
    if (base::equals_ignore_ascii_case(name, "host")) continue;
    if (base::equals_ignore_ascii_case(name, "cookie") && joined_cookie) {
      if (cookie_emitted) continue;
      if (is_valid_value(*joined_cookie)) {
        request.headers.emplace_back(name, *joined_cookie);
        cookie_emitted = true;
        continue;
      }
      logger()->warn(
          "The coalesced Cookie header was rejected by the HTTP machinery (invalid header value); "
          "forwarding the received Cookie fields instead");
      joined_cookie.reset();
    }
    if (base::equals_ignore_ascii_case(name, "expect")) {
      if (body_complete) continue;
      for_each_piece(value, [&](std::string_view piece) {
        if (!base::equals_ignore_ascii_case(piece, "100-continue")) return false;
        if (is_valid_name(name))
          request.headers.emplace_back(name, "100-continue");
        else
          logger()->warn("expect header name failed to parse: {}", base::LogText{name});
        return true;
      });
      continue;
    }
    // The body's length is set below from the body itself, and the proxy's credentials are for
    // this hop alone, upgrade or not.
    if (base::equals_ignore_ascii_case(name, "content-length") ||
        base::equals_ignore_ascii_case(name, "proxy-authorization"))
      continue;
    if (!upgrade && (hop_field(name) ||
                     (!connection_tokens.empty() && connection_tokens.contains(base::ascii_lowercase(name)))))
      continue;
    if (!is_valid_name(name) || !is_valid_value(value)) {
      logger()->warn("Dropping invalid forwarded header: {}={}", base::LogText{name},
                     base::LogText{loggable_value(name, value)});
      continue;
    }
    request.headers.emplace_back(name, value);
  }

  if (http1) {
    auto host = authority_text(target.host, target.port, target.scheme);
    if (!is_valid_value(host) || host.empty()) {
      logger()->error("Failed to build request: invalid Host header value");
      return std::unexpected(http::error_response(500, "Failed to build request"));
    }
    request.headers.emplace_back("Host", std::move(host));
  }
  if (size && *size > 0) request.headers.emplace_back("Content-Length", fmt::format("{}", *size));
  request.body = std::move(body);
  // HTTP/2 names are lower case on the wire whatever the client wrote.
  if (http1) request.header_case = header_case;
  return request;
}

bool response_is_keep_alive(unsigned version, const HeaderList& headers) {
  auto has_token = [&](std::string_view token) {
    for (const auto& [name, value] : headers) {
      if (!base::equals_ignore_ascii_case(name, "connection") || !is_visible_value(value)) continue;
      bool found = false;
      for_each_piece(value, [&](std::string_view piece) {
        return found = base::equals_ignore_ascii_case(piece, token);
      });
      if (found) return true;
    }
    return false;
  };
  if (version >= 11) return !has_token("close");
  return has_token("keep-alive");
}

std::string format_error_chain(std::string_view error, std::span<const std::string> causes) {
  std::string out(error);
  for (const auto& cause : causes) {
    if (cause.empty() || out.find(cause) != std::string::npos) continue;
    out.append(": ").append(cause);
  }
  return out;
}

}  // namespace corvane::proxy::upstream
