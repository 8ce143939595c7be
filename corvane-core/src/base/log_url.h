#pragma once
// Secrets as log lines show them, by the same rules as a sanitised export: a password in a URL's
// user information is written as "***" (http://user:***@host/), and so is a user name that stands
// alone (http://***@host/), which is often a token; the value of a query parameter whose name names
// a secret (token, api_key, password...) is "[REDACTED]", and so are free-text secrets anywhere in
// the URL (an authorization scheme with its credentials, a JSON web token, a card number). A header
// whose name names a secret (Authorization, Cookie...) shows only the marker. The stored exchange
// keeps everything as the client sent it. Log files may be read by others (a redirected standard
// error, a bug report), so no line carries a credential in clear, whatever its level.

//
// Fields that come from outside (URLs, header names and values, hosts, paths, names a client or a
// caller gave) are also cut: a client decides how long they are, and a log line shows at most
// kLogFieldBytes of each, then "…(N bytes)" with the field's whole length, so a request with a
// 64 KiB URL costs the log a few KiB however many lines mention it.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::base {

// The most of one outside field a log line shows.
inline constexpr std::size_t kLogFieldBytes = 1024;

// Appends `text` as a log line shows an outside field: each control character as its code point,
// \xNN or \uNNNN (C0, DEL and C1, so a field cannot start a line of its own or drive a terminal;
// U+2028 and U+2029, line ends to some viewers; the bidirectional controls U+202A to U+202E and
// U+2066 to U+2069, which could make a line read other than it is), and when that passes `limit`
// bytes, the most that fits, cut before a UTF-8 sequence rather than inside it, then "…(N bytes)"
// with N `whole_size` (by default the length of `text`).
void append_field_for_log(std::string& out, std::string_view text, std::size_t limit = kLogFieldBytes,
                          std::size_t whole_size = std::string_view::npos);
std::string field_for_log(std::string_view text, std::size_t limit = kLogFieldBytes);
// Whether `append_field_for_log` takes the short road and appends `text` unchanged: no longer than
// `limit`, printable ASCII only.
bool shown_as_is_in_log(std::string_view text, std::size_t limit = kLogFieldBytes);

// For a log call's arguments: an outside field through `append_field_for_log`, formatted only when
// the line is written.
struct LogText {
  std::string_view text;
};

// `url` with its secrets hidden as above; any other text unchanged (and not cut). The authority is read as
// the URL parser does (after "scheme:" and any slashes or backslashes, up to the first of "/\?#", user
// information before its last '@', the password after the first ':' in it), and the query from the
// first '?' to the '#', so a request target in origin form and text that is no valid URL get the
// same treatment. A text with no scheme that does not begin with a slash is read as an authority
// (a CONNECT target), and after every run of two or more slashes another authority is read, so a URL
// inside the text (a target of another scheme behind the "http://host:port" the proxy put in front,
// a scheme-relative target, a URL in a query) has its user information hidden too.
std::string url_for_log(std::string_view url);
// The same text without a copy: the thread's remembered showing of its last URL, or `owned`, which
// it fills. Valid until the thread's next call.
std::string_view url_shown_for_log(std::string_view url, std::string& owned);

// A header value as log lines show it.
std::string header_value_for_log(std::string_view name, std::string_view value);

// For a log call's arguments: formatted through `url_for_log`, then cut as an outside field (the
// length said is the URL's own), and only when the line is written.
struct LogUrl {
  std::string_view url;
};

// For a log call's arguments: "name: value", the value through `header_value_for_log`; each part cut
// as an outside field.
struct LogHeader {
  std::string_view name;
  std::string_view value;
};

// What the formatters of LogUrl and LogHeader write.
std::string url_field_for_log(std::string_view url);
std::string header_field_for_log(std::string_view name, std::string_view value);

}  // namespace corvane::base

// A field shown as it is (the common case: short, no control) is written without a copy.
template <>
struct fmt::formatter<corvane::base::LogText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::base::LogText& value, Context& ctx) const {
    if (corvane::base::shown_as_is_in_log(value.text))
      return fmt::formatter<std::string_view>::format(value.text, ctx);
    const std::string shown = corvane::base::field_for_log(value.text);
    return fmt::formatter<std::string_view>::format(shown, ctx);
  }
};

template <>
struct fmt::formatter<corvane::base::LogUrl> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::base::LogUrl& value, Context& ctx) const {
    std::string owned;
    const std::string_view url = corvane::base::url_shown_for_log(value.url, owned);
    if (corvane::base::shown_as_is_in_log(url)) return fmt::formatter<std::string_view>::format(url, ctx);
    std::string shown;
    corvane::base::append_field_for_log(shown, url, corvane::base::kLogFieldBytes, value.url.size());
    return fmt::formatter<std::string_view>::format(shown, ctx);
  }
};

template <>
struct fmt::formatter<corvane::base::LogHeader> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::base::LogHeader& header, Context& ctx) const {
    const std::string shown = corvane::base::header_field_for_log(header.name, header.value);
    return fmt::formatter<std::string_view>::format(shown, ctx);
  }
};
