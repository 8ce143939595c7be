#pragma once
// Secrets as log lines show them, by the same rules as a sanitised export: a password in a URL's
// user information is written as "***" (http://user:***@host/), and so is a user name that stands
// alone (http://***@host/), which is often a token; the value of a query parameter whose name names
// a secret (token, api_key, password...) is "[REDACTED]", and so are free-text secrets anywhere in
// the URL (an authorization scheme with its credentials, a JSON web token, a card number). A header
// whose name names a secret (Authorization, Cookie...) shows only the marker. The stored exchange
// keeps everything as the client sent it. Log files may be read by others (a redirected standard
// error, a bug report), so no line carries a credential in clear, whatever its level.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace corvane::base {

// `url` with its secrets hidden as above; any other text unchanged. The authority is read as the
// URL parser does (after "scheme:" and any slashes or backslashes, up to the first of "/\?#", user
// information before its last '@', the password after the first ':' in it), and the query from the
// first '?' to the '#', so a request target in origin form and text that is no valid URL get the
// same treatment.
std::string url_for_log(std::string_view url);

// A header value as log lines show it.
std::string header_value_for_log(std::string_view name, std::string_view value);

// For a log call's arguments: formatted through `url_for_log`, and only when the line is written.
struct LogUrl {
  std::string_view url;
};

// For a log call's arguments: "name: value", the value through `header_value_for_log`.
struct LogHeader {
  std::string_view name;
  std::string_view value;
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

template <>
struct fmt::formatter<corvane::base::LogHeader> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::base::LogHeader& header, Context& ctx) const {
    const std::string shown =
        fmt::format("{}: {}", header.name, corvane::base::header_value_for_log(header.name, header.value));
    return fmt::formatter<std::string_view>::format(shown, ctx);
  }
};
