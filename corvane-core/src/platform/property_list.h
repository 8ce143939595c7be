#pragma once
// Reading Apple property lists (binary or XML) into a small value tree: dictionaries, arrays,
// strings and integers; every other kind of value is kept as "other" so a caller can tell it is
// none of those.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::platform {

struct PlistValue {
  using Dictionary = std::map<std::string, PlistValue, std::less<>>;
  using Array = std::vector<PlistValue>;
  struct Other {
    bool operator==(const Other&) const = default;
  };
  // An integer as the list's 64 bits hold it; a negative one reads as itself.
  struct Integer {
    std::int64_t value = 0;
    bool operator==(const Integer&) const = default;
  };
  std::variant<Other, std::string, Array, Dictionary, Integer> value;

  const std::string* string() const { return std::get_if<std::string>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
  std::optional<std::int64_t> integer() const {
    const auto* held = std::get_if<Integer>(&value);
    return held == nullptr ? std::nullopt : std::optional<std::int64_t>(held->value);
  }
  // The member `key` of a dictionary; none for a missing key or a value that is no dictionary.
  const PlistValue* member(std::string_view key) const;
};

// A whole file of at most `max_bytes`; none when it cannot be read or is larger.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// The property list in `bytes`; none when they are not one.
std::optional<PlistValue> parse_property_list(std::string_view bytes);
// The property list in a file of at most 16 MiB; none when it cannot be read or parsed.
std::optional<PlistValue> read_property_list(const std::filesystem::path& path);

}  // namespace corvane::platform
