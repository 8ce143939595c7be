// Standard error is the bridge's only voice: standard output carries nothing but the relayed stream.
#pragma once

#include <string>
#include <string_view>

namespace corvane_mcp {

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence (its maximal subpart) replaced by U+FFFD.
std::string display(std::string_view bytes);

// "{strerror} (os error {errno})".
std::string os_error_text(int error);

// Writes the text to standard error as it is (help and version).
void write_stderr(std::string_view text);

// Writes "corvane-mcp: {message}\n" to standard error in one write.
void diagnostic(std::string_view message);

}  // namespace corvane_mcp
