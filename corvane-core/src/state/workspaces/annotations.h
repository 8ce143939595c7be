#pragma once
// The normalisers of rule and scenario annotations: tags, external keys, SSL prerequisites.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::state::annotations {

inline constexpr std::size_t kMaxTags = 32;
inline constexpr std::size_t kMaxTagKeyChars = 60;
inline constexpr std::size_t kMaxTagValueChars = 200;
inline constexpr std::size_t kMaxExternalKeyChars = 200;
inline constexpr std::size_t kMaxSslPrerequisites = 64;

// At most 32 entries (counted as given); keys and values trimmed, blank keys dropped, keys 1-60 and
// values 0-200 characters, no control characters. Of two keys that trim alike the later one wins.
std::expected<std::map<std::string, std::string>, std::string> normalize_tags(
    std::map<std::string, std::string> tags);
// Every (key, value) of the filter is in the rule's tags, byte for byte; the empty filter matches all.
bool tags_match(const std::map<std::string, std::string>& tags,
                const std::map<std::string, std::string>& filter);
// Trimmed; blank is absent; at most 200 characters, no control characters.
std::expected<std::optional<std::string>, std::string> normalize_external_key(
    const std::optional<std::string>& key);
// At most 64 host patterns, each normalised as an allow-host pattern, duplicates dropped keeping the first.
std::expected<std::vector<std::string>, std::string> normalize_ssl_prerequisites(
    const std::vector<std::string>& hosts);

}  // namespace corvane::state::annotations
