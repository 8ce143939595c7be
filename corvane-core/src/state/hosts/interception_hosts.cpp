// The host tests of the interception decision.

#include "state/hosts/interception_hosts.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "base/unicode.h"
#include "state/hosts/ssl_hosts.h"

namespace corvane::state {
namespace {

constexpr std::string_view kPushLabel = "mtalk";
constexpr std::string_view kPushDomain = ".google.com";

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_builtin_non_http_host(std::string_view host) {
  const std::string normalized = normalize_host_name(base::trim_white_space(host));
  std::string_view h = normalized;
  if (!h.ends_with(kPushDomain)) return false;
  h.remove_suffix(kPushDomain.size());
  if (h.starts_with(kPushLabel)) {
    std::string_view rest = h.substr(kPushLabel.size());
    return rest.empty() || all_digits(rest);
  }
  if (!h.starts_with("alt")) return false;
  h.remove_prefix(3);
  const std::size_t dash = h.find('-');
  if (dash == std::string_view::npos) return false;
  return all_digits(h.substr(0, dash)) && h.substr(dash + 1) == kPushLabel;
}

bool tls_passthrough_host_matches(std::string_view pattern, std::string_view host) {
  const std::string p = normalize_host_name(pattern);
  const std::string h = normalize_host_name(host);
  if (pattern.size() >= 2 && pattern.starts_with("*.")) return normalized_host_matches(p, h);
  if (p == h) return true;
  return h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

}  // namespace corvane::state
