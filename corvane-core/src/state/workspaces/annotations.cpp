// Normalising rule and scenario annotations: tags, external keys, SSL prerequisites.

#include "state/workspaces/annotations.h"

#include <fmt/format.h>

#include <set>

#include "base/unicode.h"
#include "state/hosts/passthrough.h"

namespace corvane::state::annotations {

using base::has_control_character;

std::expected<std::map<std::string, std::string>, std::string> normalize_tags(
    std::map<std::string, std::string> tags) {
  if (tags.size() > kMaxTags)
    return std::unexpected(
        fmt::format("tags accepts at most {} entries (received {})", kMaxTags, tags.size()));
  std::map<std::string, std::string> out;
  // The map walks its keys in ascending order, so a later key that trims alike replaces the value.
  for (const auto& [raw_key, raw_value] : tags) {
    const std::string_view key = base::trim_white_space(raw_key);
    if (key.empty()) continue;
    if (base::count_scalar_values(key) > kMaxTagKeyChars)
      return std::unexpected(fmt::format("Tag key '{}' exceeds {} characters", key, kMaxTagKeyChars));
    const std::string_view value = base::trim_white_space(raw_value);
    if (base::count_scalar_values(value) > kMaxTagValueChars)
      return std::unexpected(fmt::format("Tag '{}' value exceeds {} characters", key, kMaxTagValueChars));
    if (has_control_character(key) || has_control_character(value))
      return std::unexpected(fmt::format("Tag '{}' contains control characters", key));
    out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> normalize_external_key(
    const std::optional<std::string>& key) {
  if (!key) return std::optional<std::string>{};
  const std::string_view trimmed = base::trim_white_space(*key);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (base::count_scalar_values(trimmed) > kMaxExternalKeyChars)
    return std::unexpected(fmt::format("externalKey cannot exceed {} characters", kMaxExternalKeyChars));
  if (has_control_character(trimmed))
    return std::unexpected(std::string("externalKey cannot contain control characters"));
  return std::optional<std::string>(std::string(trimmed));
}

std::expected<std::vector<std::string>, std::string> normalize_ssl_prerequisites(
    const std::vector<std::string>& hosts) {
  if (hosts.size() > kMaxSslPrerequisites)
    return std::unexpected(fmt::format("sslPrerequisites accepts at most {} entries (received {})",
                                       kMaxSslPrerequisites, hosts.size()));
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& host : hosts) {
    auto pattern = normalize_host_pattern(host, "sslPrerequisites");
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    if (seen.insert(*pattern).second) out.push_back(std::move(*pattern));
  }
  return out;
}

bool tags_match(const std::map<std::string, std::string>& tags,
                const std::map<std::string, std::string>& filter) {
  for (const auto& [key, value] : filter) {
    auto it = tags.find(key);
    if (it == tags.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace corvane::state::annotations
