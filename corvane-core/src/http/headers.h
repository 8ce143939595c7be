#pragma once
// Header lists as the engine keeps them: ordered (name, value) pairs, duplicates kept, names in the
// spelling they arrived or were created with and compared without regard to ASCII case. Values are
// raw bytes; the two predicates below decide what may be shown and what may be sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;

// Every byte is visible ASCII (0x20-0x7E) or a tab: the value can be shown and recorded as text.
bool is_visible_value(std::string_view value);
// No byte 0x00-0x08, 0x0A-0x1F or 0x7F: the value may be written on the wire (obs-text allowed).
bool is_valid_value(std::string_view value);
// A token of RFC 9110 (at least one tchar): the only names that may be written on the wire.
bool is_valid_name(std::string_view name);

// A received header list as it is forwarded: names lower-cased, grouped by first appearance with
// every value of a name together in arrival order, one pair per value, each value byte for byte (a
// UTF-8 file name or a Latin-1 cookie reaches the peer as sent).
HeaderList grouped_header_pairs(const HeaderList& raw);

// The same pairs as records and views show them: a value that is not visible text becomes empty.
HeaderList recorded_header_pairs(HeaderList pairs);

// A received header list in its recorded form: recorded_header_pairs(grouped_header_pairs(raw)).
HeaderList canonical_header_pairs(const HeaderList& raw);

// The value of the first pair named `name` (ASCII case ignored), if any.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

}  // namespace corvane::http

namespace corvane::http::headers {

// Removes every pair named in `remove`, then for each (name, value) of `set` keeps the first pair of
// that name in place (its spelling too) with the new value and drops later ones, or appends the pair.
// Returns whether the list changed; a value set to what it already was is no change.
bool apply_patch(HeaderList& headers, const HeaderList& set, const std::vector<std::string>& remove);

}  // namespace corvane::http::headers

namespace corvane::proxy {
// The proxy speaks this vocabulary in every file and names it without the prefix.
using namespace corvane::http;
}  // namespace corvane::proxy
