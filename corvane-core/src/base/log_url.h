#pragma once
// URLs as log lines show them: a password in the user information is a secret, so it is written
// as "***" (http://user:***@host/), and so is a user name that stands alone (http://***@host/),
// which is often a token. The stored exchange keeps the URL as the client sent it.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace corvane::base {

// `url` with the password of its user information, or the user name when it has no password,
// replaced by "***"; any other text unchanged.
// Reads the authority as the URL parser does (after "scheme:" and any slashes or backslashes, up
// to the first of "/\?#", user information before its last '@', the password after the first
// ':' in it), so text that is no valid URL gets the same treatment.
std::string url_for_log(std::string_view url);

// For a log call's arguments: formatted through `url_for_log`, and only when the line is written.
struct LogUrl {
  std::string_view url;
};

}  // namespace corvane::base

template <>
struct fmt::formatter<corvane::base::LogUrl> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::base::LogUrl& value, Context& ctx) const {
    const std::string shown = corvane::base::url_for_log(value.url);
    return fmt::formatter<std::string_view>::format(shown, ctx);
  }
};
