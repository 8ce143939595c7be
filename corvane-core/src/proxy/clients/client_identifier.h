#pragma once
// The client connection's hook for naming local clients, over the process facts of this machine.

#include <memory>

#include "platform/process_facts.h"
#include "proxy/server/client_connection.h"

namespace corvane::proxy {

// Looks up IPv4 clients (an IPv4-mapped IPv6 address counts as IPv4); an IPv6 client gets none.
ClientIdentifier process_client_identifier(std::shared_ptr<platform::ProcessFacts> facts);

}  // namespace corvane::proxy
