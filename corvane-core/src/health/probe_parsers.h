#pragma once
// Reading what the system tells the health probes: pure functions over the text a tool printed or
// a kernel file held, so each can be checked against canned outputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::health::probes {

// From the text `scutil --proxy` prints: true when both the HTTP and HTTPS proxies are on and name
// 127.0.0.1 or localhost at `port` and no automatic configuration is on, false otherwise; no value
// when the text is not a well-formed dictionary.
std::optional<bool> parse_macos_proxy(std::string_view text, uint16_t port);

// From what `gsettings list-recursively org.gnome.system.proxy` prints: true when the mode is
// 'manual' and both the HTTP and HTTPS hosts are 127.0.0.1 or localhost at `port`, false otherwise;
// no value when one of those five keys is missing.
std::optional<bool> parse_gnome_proxy(std::string_view text, uint16_t port);

// From what `route -n get default` prints: "{interface} · {gateway}", each the trimmed rest of the
// first line that begins with "interface:" or "gateway:"; no value when either line is missing.
std::optional<std::string> parse_macos_route(std::string_view text);

// From the text of /proc/net/route: the default route with the lowest metric, as
// "{interface} · {gateway}"; no value when there is none.
std::optional<std::string> default_route_from_proc(std::string_view proc_net_route);

}  // namespace corvane::health::probes
