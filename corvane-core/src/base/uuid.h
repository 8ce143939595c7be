#pragma once
// Random (version 4) UUIDs, the form of every id the system creates.

#include <string>

namespace corvane::base {

// 36 characters, lower-case hex in 8-4-4-4-12 groups, from OpenSSL's CSPRNG.
std::string new_uuid_v4();

}  // namespace corvane::base
