#pragma once
// Whether a regular expression means the same to the request list's JavaScript engine as to the
// filter evaluator's RE2. The pattern is compiled with RE2 first (what RE2 refuses is refused with its
// own reason); the text is then visited for the constructs RE2 accepts that JavaScript reads
// otherwise, and the first one found is named.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::mcp::tools::saved_filters::request_list::js_regex {

// None when both engines read the pattern alike; otherwise the message, without the condition.
std::optional<std::string> check(std::string_view pattern);

// One literal of a pattern as written: a plain character or an escape such as "\x41" or "\a", in
// or out of a class. None when JavaScript reads it as RE2 does.
std::optional<std::string> check_literal(std::string_view literal);

}  // namespace corvane::mcp::tools::saved_filters::request_list::js_regex
