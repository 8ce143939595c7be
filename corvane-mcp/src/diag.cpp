// Whether the bytes are well-formed UTF-8.

#include "diag.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane_mcp {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of the bytes, or of its maximal invalid subpart
// (at least 1) with ok set to false.
std::size_t sequence_at(std::string_view bytes, bool& ok) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  ok = true;
  if (lead < 0x80) return 1;
  std::size_t continuation = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead == 0xE0) {
    continuation = 2, low = 0xA0;
  } else if (lead == 0xED) {
    continuation = 2, high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuation = 2;
  } else if (lead == 0xF0) {
    continuation = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation = 3;
  } else if (lead == 0xF4) {
    continuation = 3, high = 0x8F;  // nothing above U+10FFFF
  } else {
    ok = false;
    return 1;
  }
  std::size_t length = 1;
  for (; length <= continuation; ++length) {
    if (length >= bytes.size()) break;
    const auto byte = static_cast<unsigned char>(bytes[length]);
    if (byte < low || byte > high) break;
    low = 0x80, high = 0xBF;
  }
  ok = length == continuation + 1;
  return length;
}

void write_all_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to say it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    bool ok = false;
    const std::size_t length = sequence_at(bytes, ok);
    if (!ok) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string display(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    bool ok = false;
    const std::size_t length = sequence_at(bytes, ok);
    text.append(ok ? bytes.substr(0, length) : kReplacement);
    bytes.remove_prefix(length);
  }
  return text;
}

std::string os_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r, which may return a static text instead of filling the buffer.
  const char* message = ::strerror_r(error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, error);
}

void write_stderr(std::string_view text) {
  write_all_stderr(text);
}

void diagnostic(std::string_view message) {
  write_all_stderr(fmt::format("corvane-mcp: {}\n", message));
}

}  // namespace corvane_mcp
