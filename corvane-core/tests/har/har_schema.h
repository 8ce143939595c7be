#pragma once
// A checker of HAR files against the HAR 1.2 JSON Schema as har-validator applies it (the har-schema
// definitions, draft 06): required keys, JSON types, and the formats date-time (RFC 3339), uri
// (a scheme, then no white space), ipv4 and ipv6. Keys the schema does not name are allowed, as there.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::har::testing {

// Every violation as "<JSON pointer>: <what is wrong>"; empty for a valid file. Text that is not JSON,
// or not UTF-8, is one violation at "".
std::vector<std::string> har_schema_errors(std::string_view file_text);

// The checker's format tests, for its own tests.
bool is_rfc3339_date_time(std::string_view text);
bool is_uri(std::string_view text);
bool is_ipv4(std::string_view text);
bool is_ipv6(std::string_view text);

}  // namespace corvane::har::testing
