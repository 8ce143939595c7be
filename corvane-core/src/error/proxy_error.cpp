// The engine's error value and the desktop shell's window error, with their user-facing texts and the JSON
// form the front end receives.

#include "error/proxy_error.h"

#include <nlohmann/json.hpp>

namespace corvane::error {

namespace {

// Turns an error's kind and detail into display text and a JSON object. The kind's number indexes
// a table row holding its type name and message prefix; proxy errors add the detail where
// carries_text() holds, window errors in every case.
struct Texts {
  std::string_view type;
  std::string_view prefix;  // user text before the detail; the whole text for detail-less variants
};

// Rows are found by position with no bounds check, so their order must follow the enumerators of
// kind_; a new kind needs its row at the same place.
constexpr Texts kProxyTexts[] = {
    {"alreadyRunning", "Proxy server is already running"},
    {"notRunning", "Proxy server is not running"},
    {"invalidPort", "Invalid port: "},
    {"bindFailed", "Failed to bind port: "},
    {"systemProxyFailed", "System proxy configuration failed: "},
    {"certificateError", "Certificate error: "},
    {"ioError", "I/O error: "},
    {"serializationError", "Serialization error: "},
    {"invalidInput", "Invalid input: "},
    {"timeout", "Operation timed out: "},
    {"internal", "Internal error: "},
};

constexpr Texts kWindowTexts[] = {
    {"creationFailed", "Window creation failed: "},
    {"notFound", "Window not found: "},
    {"operationFailed", "Window operation failed: "},
};

}  // namespace

std::string_view ProxyError::type_name() const {
  return kProxyTexts[static_cast<int>(kind_)].type;
}

std::string ProxyError::user_text() const {
  std::string text(kProxyTexts[static_cast<int>(kind_)].prefix);
  // Prefixes that take a detail end in a colon and a space: bindFailed with detail "8080" reads
  // "Failed to bind port: 8080".
  if (carries_text()) text += detail_;
  return text;
}

nlohmann::json ProxyError::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = std::string(type_name());
  // The message key is absent, not empty, for kinds without a detail.
  if (carries_text()) out["message"] = detail_;
  return out;
}

std::string_view WindowError::type_name() const {
  return kWindowTexts[static_cast<int>(kind_)].type;
}

std::string WindowError::user_text() const {
  return std::string(kWindowTexts[static_cast<int>(kind_)].prefix) + detail_;
}

nlohmann::json WindowError::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = std::string(type_name());
  out["message"] = detail_;
  return out;
}

}  // namespace corvane::error
