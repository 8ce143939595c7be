#pragma once
// application/x-www-form-urlencoded as browsers read and write it (the URL Standard's form of query
// texts and form bodies). Defined beside the URL parser, whose percent decoding it shares.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::base {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Pairs split at "&" (empty pieces skipped) and at the first "="; "+" reads as a space, then percent
// escapes are decoded and ill-formed UTF-8 becomes U+FFFD. A piece without "=" has an empty value.
FormPairs parse_form_urlencoded(std::string_view text);

// One name or value: ASCII letters, digits and "*-._" as they are, space as "+", every other byte as
// "%" and two upper-case hex digits.
void append_form_urlencoded(std::string& out, std::string_view text);

// The pairs joined by "&", each name and value by "=" (also where the value is empty).
std::string write_form_urlencoded(const FormPairs& pairs);

}  // namespace corvane::base
