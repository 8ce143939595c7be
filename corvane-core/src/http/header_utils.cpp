// Edits of captured header lists shared by every exchange path.

#include "http/header_utils.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/ascii.h"
#include "base/unicode.h"

namespace corvane::http {
namespace {

constexpr std::array<std::string_view, 6> kHopByHop = {"connection",        "keep-alive", "proxy-connection",
                                                       "transfer-encoding", "te",         "upgrade"};

// Calls `f` with each trimmed, non-empty piece of a comma list.
template <class F>
void for_each_list_piece(std::string_view value, F&& f) {
  while (true) {
    auto comma = value.find(',');
    auto piece = base::trim_white_space(value.substr(0, comma));
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HeaderList client_response_headers(const HeaderList& headers) {
  std::vector<std::string> named;
  for (const auto& [name, value] : headers) {
    if (!base::equals_ignore_ascii_case(name, "connection")) continue;
    for_each_list_piece(value,
                        [&](std::string_view piece) { named.push_back(base::ascii_lowercase(piece)); });
  }
  HeaderList out;
  out.reserve(headers.size());
  for (const auto& pair : headers) {
    const auto& name = pair.first;
    bool hop = std::any_of(kHopByHop.begin(), kHopByHop.end(),
                           [&](std::string_view h) { return base::equals_ignore_ascii_case(name, h); }) ||
               std::any_of(named.begin(), named.end(),
                           [&](const std::string& n) { return base::equals_ignore_ascii_case(name, n); });
    if (!hop) out.push_back(pair);
  }
  return out;
}

void remove_encoding_headers(HeaderList& headers) {
  std::erase_if(headers, [](const HeaderPair& p) {
    return base::equals_ignore_ascii_case(p.first, "content-encoding") ||
           base::equals_ignore_ascii_case(p.first, "transfer-encoding");
  });
}

void update_content_length(HeaderList& headers, std::uint64_t length) {
  std::erase_if(headers, [](const HeaderPair& p) {
    return base::equals_ignore_ascii_case(p.first, "content-length") ||
           base::equals_ignore_ascii_case(p.first, "transfer-encoding");
  });
  headers.emplace_back("content-length", std::to_string(length));
}

bool header_contains_token(const HeaderList& headers, std::string_view name, std::string_view token) {
  for (const auto& [n, value] : headers) {
    if (!base::equals_ignore_ascii_case(n, name) || !is_visible_value(value)) continue;
    bool found = false;
    std::string_view rest = value;
    while (!found) {
      auto comma = rest.find(',');
      found = base::equals_ignore_ascii_case(trim_ows(rest.substr(0, comma)), token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (found) return true;
  }
  return false;
}

std::optional<std::uint64_t> response_content_length(const HeaderList& headers) {
  auto raw = find_header(headers, "content-length");
  if (!raw || !is_visible_value(*raw)) return std::nullopt;
  auto text = trim_ows(*raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace corvane::http
