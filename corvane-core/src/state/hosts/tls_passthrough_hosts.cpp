// The hosts whose TLS is never decrypted: normalising, setting and matching them.

#include "state/hosts/tls_passthrough_hosts.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/ascii.h"
#include "base/log_url.h"
#include "base/unicode.h"
#include "base/url.h"

namespace corvane::state {
namespace {

error::ProxyError invalid(std::string_view trimmed) {
  return error::ProxyError::invalid_input(fmt::format("Invalid TLS passthrough host: {}", trimmed));
}

bool valid_port(std::string_view port) {
  if (port.empty()) return true;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  port = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  return port.size() < 5 || (port.size() == 5 && port <= "65535");
}

// "host:port" with a decimal port of at most 65535 and at most one colon: the host part.
std::string_view without_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return text;
  std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || !valid_port(port)) return text;
  return text.substr(0, colon);
}

bool entry_char(char c) {
  return base::is_ascii_alnum(c) || c == '*' || c == '-' || c == '.';
}

template <class OnPiece>
void for_each_piece(const std::vector<std::string>& texts, OnPiece on_piece) {
  for (const std::string& text : texts) {
    std::string_view rest = text;
    while (true) {
      const std::size_t cut = rest.find_first_of(",\n\r");
      if (!on_piece(rest.substr(0, cut))) return;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
}

}  // namespace

std::expected<std::optional<std::string>, error::ProxyError> normalize_tls_passthrough_host(
    std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::string candidate;
  if (trimmed.find("://") != std::string_view::npos) {
    auto parsed = base::parse_url(trimmed);
    if (!parsed) {
      return std::unexpected(error::ProxyError::invalid_input(fmt::format(
          "Invalid TLS passthrough host '{}': {}", trimmed, base::url_error_text(parsed.error()))));
    }
    if (!parsed->has_host()) return std::unexpected(invalid(trimmed));
    candidate = std::string(parsed->host());
  } else {
    candidate = std::string(without_port(trimmed));
  }
  const std::string_view host = base::strip_trailing_dots(base::trim_white_space(candidate));
  if (host.empty()) return std::unexpected(invalid(trimmed));
  std::string entry = base::ascii_lowercase(host);
  const auto stars = std::count(entry.begin(), entry.end(), '*');
  const bool bad_star =
      entry == "*" || entry == "*." || stars > 1 || (stars == 1 && !entry.starts_with("*."));
  if (bad_star || !std::all_of(entry.begin(), entry.end(), entry_char))
    return std::unexpected(invalid(trimmed));
  return entry;
}

std::expected<std::vector<std::string>, error::ProxyError> normalize_tls_passthrough_hosts(
    const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::optional<error::ProxyError> failure;
  for_each_piece(texts, [&](std::string_view piece) {
    auto entry = normalize_tls_passthrough_host(piece);
    if (!entry) {
      failure = std::move(entry.error());
      return false;
    }
    if (*entry && seen.insert(**entry).second) out.push_back(std::move(**entry));
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

std::vector<std::string> normalize_tls_passthrough_hosts_lossy(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for_each_piece(texts, [&](std::string_view piece) {
    auto entry = normalize_tls_passthrough_host(piece);
    if (!entry) {
      spdlog::warn("Skipping invalid TLS passthrough host '{}': {}",
                   base::LogText{base::trim_white_space(piece)}, entry.error().user_text());
    } else if (*entry && seen.insert(**entry).second) {
      out.push_back(std::move(**entry));
    }
    return true;
  });
  return out;
}

std::vector<std::string> TlsPassthroughHosts::get_tls_passthrough_hosts() const {
  std::shared_lock lock(mu_);
  return hosts_;
}

std::expected<std::vector<std::string>, error::ProxyError> TlsPassthroughHosts::set_tls_passthrough_hosts(
    const std::vector<std::string>& texts) {
  auto normalized = normalize_tls_passthrough_hosts(texts);
  if (!normalized) return normalized;
  {
    std::unique_lock lock(mu_);
    hosts_ = *normalized;
  }
  if (on_changed_) on_changed_();
  spdlog::info("TLS passthrough hosts set to {} entries", normalized->size());
  return normalized;
}

void TlsPassthroughHosts::load(const std::vector<std::string>& texts) {
  auto normalized = normalize_tls_passthrough_hosts_lossy(texts);
  std::unique_lock lock(mu_);
  hosts_ = std::move(normalized);
}

}  // namespace corvane::state
