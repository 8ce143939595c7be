// Header lists as the engine keeps them.

#include "http/headers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/unicode.h"

namespace corvane::http {
namespace {

constexpr bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Looked up once per byte of every header name the proxy reads or writes.
constexpr auto kTchars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = is_tchar(static_cast<unsigned char>(c));
  return table;
}();

}  // namespace

bool is_visible_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool is_valid_value(std::string_view value) {
  const auto valid = [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  };
  // Every value of every head written passes here: eight bytes at a time, and only a word with a
  // control byte in it (a tab, most likely) is looked at byte by byte.
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    const std::uint64_t word = base::ascii_word::load(value.data() + i);
    if ((base::ascii_word::bytes_below(word, 0x20) | base::ascii_word::bytes_equal(word, 0x7F)) != 0 &&
        !std::all_of(value.begin() + static_cast<std::ptrdiff_t>(i),
                     value.begin() + static_cast<std::ptrdiff_t>(i + 8), valid))
      return false;
  }
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(i), value.end(), valid);
}

bool is_valid_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return kTchars[static_cast<unsigned char>(c)]; });
}

HeaderList grouped_header_pairs(const HeaderList& raw) {
  // Each group is emitted whole where its first pair stands: that pair, then every later pair of
  // the same name. Header counts are small (bounded by the parser), so a look over the later pairs
  // beats hashing, and a pair already emitted is marked in a word of bits while they fit in one.
  HeaderList out;
  out.reserve(raw.size());
  const bool many = raw.size() > 64;
  std::uint64_t placed_bits = 0;
  std::vector<bool> placed_many(many ? raw.size() : 0);
  auto placed = [&](std::size_t i) {
    return many ? static_cast<bool>(placed_many[i]) : ((placed_bits >> i) & 1) != 0;
  };
  auto place = [&](std::size_t i) {
    if (many)
      placed_many[i] = true;
    else
      placed_bits |= std::uint64_t{1} << i;
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (placed(i)) continue;
    const auto& name = raw[i].first;
    // The group's first pair takes the lowered name; a later one (rare) copies it from there, which
    // the room reserved above keeps in place.
    const std::size_t first = out.size();
    out.emplace_back(base::ascii_lowercase(name), raw[i].second);
    for (std::size_t j = i + 1; j < raw.size(); ++j) {
      if (placed(j) || !base::equals_ignore_ascii_case(raw[j].first, name)) continue;
      place(j);
      out.emplace_back(out[first].first, raw[j].second);
    }
  }
  return out;
}

HeaderList recorded_header_pairs(HeaderList pairs) {
  for (auto& pair : pairs) base::make_valid_utf8(pair.second);
  return pairs;
}

HeaderList canonical_header_pairs(const HeaderList& raw) {
  return recorded_header_pairs(grouped_header_pairs(raw));
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (base::equals_ignore_ascii_case(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool is_title_case(std::string_view name) {
  bool word_start = true;
  for (char c : name) {
    if (word_start ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    word_start = c == '-';
  }
  return true;
}

HeaderCaseMap HeaderCaseMap::record(const HeaderList& raw) {
  HeaderCaseMap map;
  std::shared_ptr<std::vector<Spellings>> names;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto& name = raw[i].first;
    if (is_title_case(name)) continue;
    if (!names) names = std::make_shared<std::vector<Spellings>>();
    const bool known = std::any_of(names->begin(), names->end(), [&](const Spellings& spellings) {
      return base::equals_ignore_ascii_case(spellings.front(), name);
    });
    if (known) continue;
    // This is the name's first spelling that Title-Case would change: every occurrence is kept, so
    // that the n-th pair of the name finds its own (the earlier ones were Title-Case).
    Spellings& spellings = names->emplace_back();
    for (const auto& [other, value] : raw)
      if (base::equals_ignore_ascii_case(other, name)) spellings.push_back(other);
  }
  map.names_ = std::move(names);
  return map;
}

HeaderCaseMap::Cursor::Cursor(const HeaderCaseMap& map)
    : map_(&map), used_(map.names_ ? map.names_->size() : 0) {}

std::string_view HeaderCaseMap::Cursor::next(std::string_view name) {
  if (!map_->names_) return {};
  const auto& names = *map_->names_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!base::equals_ignore_ascii_case(names[i].front(), name)) continue;
    // A pair past the peer's own (one the proxy added) has no spelling of the peer's.
    if (used_[i] >= names[i].size()) return {};
    return names[i][used_[i]++];
  }
  return {};
}

}  // namespace corvane::http

namespace corvane::http::headers {

bool apply_patch(HeaderList& headers, const HeaderList& set, const std::vector<std::string>& remove) {
  bool changed = false;
  for (const auto& name : remove) {
    auto removed = std::erase_if(
        headers, [&](const HeaderPair& p) { return base::equals_ignore_ascii_case(p.first, name); });
    changed = changed || removed > 0;
  }
  for (const auto& [name, value] : set) {
    bool seen = false;
    for (auto it = headers.begin(); it != headers.end();) {
      if (!base::equals_ignore_ascii_case(it->first, name)) {
        ++it;
        continue;
      }
      if (!seen) {
        seen = true;
        if (it->second != value) {
          it->second = value;
          changed = true;
        }
        ++it;
      } else {
        it = headers.erase(it);
        changed = true;
      }
    }
    if (!seen) {
      headers.emplace_back(name, value);
      changed = true;
    }
  }
  return changed;
}

}  // namespace corvane::http::headers
