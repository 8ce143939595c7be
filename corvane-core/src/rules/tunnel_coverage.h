#pragma once
// Tunnel coverage: a block rule written for a host's URLs may miss the CONNECT of a tunnel to that
// host (its method filter excludes CONNECT, or its pattern does not match the tunnel target
// "https://{host}:{port}"), so it never stops tunnelled traffic there. A pure function.

#include <optional>
#include <string>
#include <string_view>

#include "models/rule_analyses.h"

namespace corvane::rules::tunnel_coverage {

// The gap, or none when the pattern has no literal host, does not compile, or covers the tunnel.
std::optional<models::BlockTunnelGap> find_tunnel_gap(std::string_view url_pattern,
                                                      const std::optional<std::string>& method);

}  // namespace corvane::rules::tunnel_coverage
