// The endpoint glob of a request URL.

#include "mcp/tools/traffic/endpoint_pattern.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/url.h"

namespace corvane::mcp::tools::traffic {

namespace {

// True for an empty text as well, so callers must settle the length themselves; both do.
bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return base::hex_digit_value(c) >= 0; });
}

bool is_uuid_segment(std::string_view segment) {
  // Digits per group, 32 in all, which with four dashes makes a 36-character segment.
  constexpr std::array<std::size_t, 5> kGroups = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kGroups.size(); ++i) {
    if (i > 0) {
      if (at >= segment.size() || segment[at] != '-') return false;
      ++at;
    }
    // `at` never passes the end, so the subtraction cannot wrap, and the length test must come
    // before substr.
    if (segment.size() - at < kGroups[i] || !all_hex(segment.substr(at, kGroups[i]))) return false;
    at += kGroups[i];
  }
  // Refuses anything left over after the last group.
  return at == segment.size();
}

// An id-like segment stands for every value it can take.
bool is_variable_segment(std::string_view segment) {
  // all_of holds for an empty range, so without this the gap in "a//b" would turn into "*".
  if (segment.empty()) return false;
  if (std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (is_uuid_segment(segment)) return true;
  // The minimum length keeps short words that happen to be hex, such as "cafe", as literal
  // segments.
  return segment.size() >= 16 && all_hex(segment);
}

}  // namespace

std::string endpoint_pattern(std::string_view url) {
  const auto parsed = base::parse_url(url);
  if (!parsed || !parsed->has_host()) return std::string(url);
  std::string glob(parsed->scheme());
  glob += "://";
  glob += parsed->host();
  if (const auto port = parsed->port()) {
    glob += ':';
    glob += std::to_string(*port);
  }
  const std::string_view path = parsed->path();
  if (parsed->has_opaque_path()) {
    glob += path;
  } else {
    // The serialised path of a URL with a host starts with "/"; each "/" opens one segment.
    std::string_view rest = path.empty() ? std::string_view("/") : path;
    while (!rest.empty()) {
      rest.remove_prefix(1);
      // find returns npos on the last segment; min turns that into the remaining length.
      const std::size_t end = std::min(rest.find('/'), rest.size());
      const std::string_view segment = rest.substr(0, end);
      glob += '/';
      glob += is_variable_segment(segment) ? std::string_view("*") : segment;
      rest.remove_prefix(end);
    }
  }
  // The "*" replaces the "?" too: "/items?page=2" becomes "/items*".
  if (parsed->query()) glob += '*';
  return glob;
}

}  // namespace corvane::mcp::tools::traffic
