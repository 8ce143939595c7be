#pragma once
// The dialer factory of the engine's network settings: each settings record gets a resolver built
// from it over these dependencies. Kept apart from state/network.h because it needs Asio.

#include "network/resolver.h"
#include "state/network.h"

namespace corvane::state {

NetworkSettings::MakeDialer dialer_factory(network::resolver::ResolverDeps deps);

}  // namespace corvane::state
