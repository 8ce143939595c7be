// Tunnel coverage: finding block rules for a host's URLs that miss the CONNECT of its tunnels.

#include "rules/tunnel_coverage.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"
#include "proxy/host.h"
#include "rules/engine.h"
#include "rules/glob.h"

namespace corvane::rules::tunnel_coverage {
namespace {

// The port written after the host, else 443 (also for anything that does not read as 0..65535).
uint16_t tunnel_port(std::string_view pattern) {
  const std::size_t scheme = pattern.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t stop = pattern.find_first_of("/?:#", start);
  if (stop == std::string_view::npos || pattern[stop] != ':') return 443;
  std::string_view text = pattern.substr(stop + 1);
  text = text.substr(0, std::min(text.find_first_of("#/?"), text.size()));
  return proxy::parse_port(text).value_or(443);
}

}  // namespace

std::optional<models::BlockTunnelGap> find_tunnel_gap(std::string_view url_pattern,
                                                      const std::optional<std::string>& method) {
  auto host = engine::extract_host_hint(url_pattern);
  if (!host) return std::nullopt;
  const uint16_t port = tunnel_port(url_pattern);
  auto glob = GlobPattern::compile(url_pattern);
  if (!glob) return std::nullopt;
  models::BlockTunnelGap gap;
  gap.pattern_excludes_tunnel = !glob->matches(fmt::format("https://{}:{}", *host, port));
  // A method that is blank, or CONNECT once trimmed, is taken as no filter: the gap names rules
  // written for other methods, not a slip of white space.
  const std::string_view trimmed = method ? base::trim_white_space(*method) : std::string_view();
  gap.method_filtered = !trimmed.empty() && !base::equals_ignore_ascii_case(trimmed, "CONNECT");
  if (!gap.method_filtered && !gap.pattern_excludes_tunnel) return std::nullopt;
  gap.host = std::move(*host);
  gap.port = port;
  return gap;
}

}  // namespace corvane::rules::tunnel_coverage
