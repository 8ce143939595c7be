#pragma once
// The few URL parts the list rows need. The engine's full WHATWG parser (IDNA, IPv4 number forms,
// dot segments, percent-encoding) supersedes this once it is part of base; the rows only call
// parse_summary_url and serialize_summary_url.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::models {

struct SummaryUrl {
  std::string scheme;    // lower-cased
  std::string userinfo;  // "user:pass" as written, without "@"
  bool has_host = false;
  std::string host;                 // lower-cased; IPv6 with brackets
  std::optional<std::string> port;  // absent when default for a special scheme
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<SummaryUrl> parse_summary_url(std::string_view text);
std::string serialize_summary_url(const SummaryUrl& url);
bool is_special_scheme(std::string_view scheme);
// The default port of a special scheme ("80", "443"), or empty.
std::string_view default_port(std::string_view scheme);

}  // namespace corvane::models
