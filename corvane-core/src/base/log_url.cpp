// URLs as log lines show them.

#include "base/log_url.h"

namespace corvane::base {
namespace {

bool is_scheme_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_scheme_char(char c) {
  return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string url_for_log(std::string_view url) {
  // Most URLs carry no user information: one look, and the text is kept as it is.
  if (url.find('@') == std::string_view::npos) return std::string(url);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_scheme_start(url[0])) return std::string(url);
  for (std::size_t i = 1; i < colon; ++i)
    if (!is_scheme_char(url[i])) return std::string(url);
  std::size_t start = colon + 1;
  while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
  const std::size_t end = std::min(url.find_first_of("/\\?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  if (at == 0) return std::string(url);
  // A user name alone is as often a token as a name (https://TOKEN@host/): it is hidden whole.
  const auto separator = authority.substr(0, at).find(':');
  const std::size_t hidden = separator == std::string_view::npos ? start : start + separator + 1;
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, hidden)).append("***").append(url.substr(start + at));
  return out;
}

}  // namespace corvane::base
