#pragma once
// The filter language's regular expressions on RE2. The language takes the Unicode escapes \uHHHH
// (a UTF-16 surrogate pair written as two of them is one character), \u{H...} and \UHHHHHHHH, and
// JavaScript's named group (?<name>...), which this RE2 does not read; they are rewritten as RE2's
// \x{H...} and (?P<name>...) before compiling. Nothing else is touched: not an escaped \(, a "(" in a
// bracketed class, the lookbehinds (?<= and (?<! (which RE2 refuses), nor \Q...\E quoted text.

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace corvane::filter::regex {

// The pattern in RE2's syntax.
std::string to_re2_syntax(std::string_view pattern);

// Compiled with the engine's default options, quiet: a refusal (ok() false, error() the engine's
// reason) is the caller's to report.
std::unique_ptr<re2::RE2> compile(std::string_view pattern);

// The engine's reason for refusing `pattern` (compiled by compile), a named group's fault shown as
// the pattern wrote it, (?<name> rather than the (?P<name> RE2 was given.
std::string error_text(const re2::RE2& compiled, std::string_view pattern);

}  // namespace corvane::filter::regex
