#pragma once
// Secret masking for text shown outside the capture: credentials, tokens and payment-card numbers
// in names, free text, URLs and header values. Pure text rules: no settings, no failures.

#include <string>
#include <string_view>

#include "base/form_urlencoded.h"

namespace corvane::base::secrets {

// Stands for every hidden value.
inline constexpr std::string_view kRedacted = "[REDACTED]";
// Stands for the user name and the password inside a URL.
inline constexpr std::string_view kUrlCredentialRedacted = "REDACTED";

// Whether a header, JSON member, form field or query parameter name names a secret. Only the ASCII
// letters and digits of the name count, so X-Api-Key, api_key and APIKEY are one name.
bool is_sensitive_name(std::string_view name);

// 13 to 19 digits, not all one digit, passing the Luhn check.
bool is_card_number(std::string_view digits);

struct RedactedText {
  std::string text;
  bool changed = false;  // the text differs from the input
};

// Free text with authorization schemes, sensitive assignments, sensitive XML elements, JSON web
// tokens and card numbers replaced by the marker.
RedactedText redact_text(std::string_view text);

// Each value hidden by name or passed through the free-text passes; true when any value changed.
bool redact_form_pairs(FormPairs& pairs);

// The URL as it may be shown: unchanged with privacy off; otherwise credentials, sensitive query
// values and free-text secrets hidden. A text that is no URL gets the free-text pass only.
std::string maybe_redact_url(std::string_view url, bool hide_sensitive);

// The header rule every header list follows: the value as captured with privacy off, else the
// marker for a sensitive name and the free-text pass for any other.
std::string redact_header_value(std::string_view name, std::string_view value, bool hide_sensitive);

// The sensitive-name alternation the patterns embed, longest alternative first.
const std::string& sensitive_name_alternation();

}  // namespace corvane::base::secrets
