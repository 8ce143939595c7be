#pragma once
// The bodies of the SSL-interception list commands: each logs what it is about to do and hands the
// record to the list, which canonicalises the target, keeps one entry per target, saves
// "ssl_hosts.json" and announces "tools:ssl-hosts-updated".

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "models/sources.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::ssl_hosts {

using State = std::shared_ptr<state::AppState>;

std::vector<models::SslHost> get_ssl_hosts(const State& state);
// The entry that holds the target afterwards, whose id may differ from the one sent.
std::expected<models::SslHost, std::string> add_ssl_host(const State& state, models::SslHost host);
// Null also for an id the list does not hold.
std::expected<void, std::string> update_ssl_host(const State& state, models::SslHost host);
void remove_ssl_host(const State& state, const std::string& id);
// Whether a tunnel to the host is decrypted for a client whose application is not known.
bool is_ssl_enabled_for_host(const State& state, const std::string& host);

}  // namespace corvane::commands::ssl_hosts
