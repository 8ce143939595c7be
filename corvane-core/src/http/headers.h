#pragma once
// Header lists as the engine keeps them: ordered (name, value) pairs, duplicates kept, names in the
// spelling they arrived or were created with and compared without regard to ASCII case. Values are
// raw bytes; the predicates below decide what may be read as text and what may be sent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;

// Every byte is visible ASCII (0x20-0x7E) or a tab: a value whose meaning the proxy reads (a token
// list, a host) counts only when it is such plain text.
bool is_visible_value(std::string_view value);
// No byte 0x00-0x08, 0x0A-0x1F or 0x7F: the value may be written on the wire (obs-text allowed).
bool is_valid_value(std::string_view value);
// A token of RFC 9110 (at least one tchar): the only names that may be written on the wire.
bool is_valid_name(std::string_view name);

// A received header list as it is forwarded: names lower-cased, grouped by first appearance with
// every value of a name together in arrival order, one pair per value, each value byte for byte (a
// UTF-8 file name or a Latin-1 cookie reaches the peer as sent).
HeaderList grouped_header_pairs(const HeaderList& raw);

// The same pairs as records and views show them, as text: a value that is UTF-8 stays as it came,
// one that is not has each ill-formed sequence as U+FFFD, so a record never shows a value emptied.
HeaderList recorded_header_pairs(HeaderList pairs);

// A received header list in its recorded form: recorded_header_pairs(grouped_header_pairs(raw)).
HeaderList canonical_header_pairs(const HeaderList& raw);

// The value of the first pair named `name` (ASCII case ignored), if any.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// Whether `name` is spelled as a Title-Case writer would spell it: the first letter of each
// hyphen-separated word upper case, every other letter lower case ("Content-Type").
bool is_title_case(std::string_view name);

// The spelling in which a peer wrote each header name of a head (a client's request, an origin's
// answer), kept beside the header list (whose names are compared without regard to case and may be
// re-spelled on the way), so that an HTTP/1.1 writer can give the other side the names as sent. Only
// names with some spelling other than Title-Case are kept: the writer spells the rest Title-Case,
// which gives the same bytes, so a head written in Title-Case costs no allocation. Copies share it.
class HeaderCaseMap {
 public:
  // The record of a received header list, in wire order.
  static HeaderCaseMap record(const HeaderList& raw);

  bool empty() const { return !names_; }

  // Hands out the recorded spellings of each name in turn, for one written head: the n-th pair of
  // a name gets the n-th spelling the peer used for that name.
  class Cursor {
   public:
    explicit Cursor(const HeaderCaseMap& map);
    // The spelling for the next pair named `name`; empty when the peer gave none for it.
    std::string_view next(std::string_view name);

   private:
    const HeaderCaseMap* map_;
    std::vector<std::size_t> used_;  // per recorded name, the spellings handed out
  };

 private:
  // Every spelling of one name, in arrival order.
  using Spellings = std::vector<std::string>;
  std::shared_ptr<const std::vector<Spellings>> names_;
};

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
