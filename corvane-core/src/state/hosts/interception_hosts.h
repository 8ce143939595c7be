#pragma once
// The interception decision's host tests.

#include <string_view>

namespace corvane::state {

// Google's push-messaging hosts (mtalk.google.com, mtalk<digits>.google.com,
// alt<digits>-mtalk.google.com) carry a protocol that is not HTTP inside TLS; decrypting them only
// breaks the device's notifications.
bool is_builtin_non_http_host(std::string_view host);

// A TLS pass-through pattern against a host: "*.D" covers D and every name under it; a plain pattern
// covers the host itself and every name under it. Trailing dots and ASCII case do not count.
bool tls_passthrough_host_matches(std::string_view pattern, std::string_view host);

}  // namespace corvane::state
