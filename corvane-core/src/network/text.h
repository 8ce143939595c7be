#pragma once
// Text helpers for protocol lines read from peers.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::network {

// `text` in double quotes with quotes, backslashes, tab, CR and LF escaped and other unprintable
// characters as \u{hex}, the form error texts use to show outside input unambiguously.
std::string debug_quoted(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool is_well_formed_utf8(std::string_view bytes);

// The pieces of `text` between runs of Unicode white space; leading and trailing runs give none.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace corvane::network
