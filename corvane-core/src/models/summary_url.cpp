#include "models/summary_url.h"

#include <algorithm>

namespace corvane::models {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
bool alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Leading and trailing C0 controls and spaces are not part of a URL.
std::string_view strip(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

std::optional<SummaryUrl> parse_summary_url(std::string_view text) {
  std::string_view s = strip(text);
  SummaryUrl url;
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(s[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += lower(c);
  }
  s.remove_prefix(colon + 1);
  const bool special = is_special_scheme(url.scheme);
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (special || (s.size() >= 2 && s[0] == '/' && s[1] == '/')) {
    if (special) {
      while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
    } else {
      s.remove_prefix(2);
    }
    std::size_t end = 0;
    while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
    std::string_view authority = s.substr(0, end);
    s.remove_prefix(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      const std::string_view rest = authority.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        port = rest.substr(1);
      }
    } else if (const auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    if (special && host.empty()) return std::nullopt;
    if (!std::all_of(port.begin(), port.end(), digit)) return std::nullopt;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
    url.has_host = true;
    for (const char c : host) url.host += lower(c);
    if (!port.empty() && port != default_port(url.scheme)) url.port = std::string(port);
  }

  std::size_t end = 0;
  while (end < s.size() && s[end] != '?' && s[end] != '#') ++end;
  for (const char c : s.substr(0, end)) url.path += (special && c == '\\') ? '/' : c;
  if (special && url.path.empty()) url.path = "/";
  s.remove_prefix(end);
  if (!s.empty() && s.front() == '?') {
    const auto hash = s.find('#');
    url.query = std::string(s.substr(1, hash == std::string_view::npos ? s.npos : hash - 1));
    s.remove_prefix(hash == std::string_view::npos ? s.size() : hash);
  }
  if (!s.empty() && s.front() == '#') url.fragment = std::string(s.substr(1));
  return url;
}

std::string serialize_summary_url(const SummaryUrl& url) {
  std::string out = url.scheme + ":";
  if (url.has_host) {
    out += "//";
    if (!url.userinfo.empty()) out += url.userinfo + "@";
    out += url.host;
    if (url.port) out += ":" + *url.port;
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace corvane::models
