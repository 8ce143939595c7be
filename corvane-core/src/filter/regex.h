#pragma once
// The filter language's regular expressions on RE2. The language takes the Unicode escapes \uHHHH
// (a UTF-16 surrogate pair written as two of them is one character), \u{H...} and \UHHHHHHHH, which
// RE2 does not read; they are rewritten as RE2's \x{H...} before compiling, and nothing else is
// touched.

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

}  // namespace corvane::filter::regex
