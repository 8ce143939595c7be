#pragma once
// A captured body as agents and exported files are shown it: bounded, and with privacy on, its
// credentials and payment-card numbers hidden. Only what is shown changes, never what is stored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "models/json_form.h"

namespace corvane::models {

// Bodies above this are withheld unread while privacy is on.
inline constexpr std::size_t kMaxRedactableBodyBytes = 4 * 1024 * 1024;

enum class CapturedBodyEncoding : uint8_t { Utf8, Base64, Omitted };

}  // namespace corvane::models

template <>
struct corvane::models::json_form::EnumForm<corvane::models::CapturedBodyEncoding> {
  static constexpr std::string_view kName = "CapturedBodyEncoding";
  static constexpr std::array<std::string_view, 3> kSpellings = {"utf8", "base64", "omitted"};
  static constexpr std::string_view kDoc[] = {"Encoding used for the body `data` field."};
  static constexpr std::string_view kOmittedDoc[] = {
      "The body could not be inspected safely while privacy protection was enabled."};
  static constexpr std::array<models::json_form::Lines, 3> kValueDocs = {{{}, {}, kOmittedDoc}};
};

namespace corvane::models {

// A bounded, possibly redacted body as shown to an agent.
struct CapturedBody {
  std::optional<std::string> data;  // absent when the body is withheld
  CapturedBodyEncoding encoding = CapturedBodyEncoding::Utf8;
  uint64_t byte_length = 0;  // the whole stored body, before any cut or redaction
  bool truncated = false;
  bool redacted = false;

  static constexpr std::string_view kName = "CapturedBody";
  static constexpr std::string_view kDoc[] = {"Bounded HTTP body content."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Write;
    visit(Field{"data", Write::WhenPresent}, self.data);
    visit(Field{"encoding"}, self.encoding);
    visit(Field{"byteLength"}, self.byte_length);
    visit(Field{"truncated"}, self.truncated);
    visit(Field{"redacted"}, self.redacted);
  }
  friend bool operator==(const CapturedBody&, const CapturedBody&) = default;
};

// Redacts a parsed JSON value in place by member name and by text; true when anything was replaced.
bool redact_json_value(nlohmann::json& value);

// The stored body bounded to `limit` bytes and redacted as the flag says; none when there is no
// body or the limit is 0. Redaction always sees the whole body before the cut.
std::optional<CapturedBody> captured_body(std::optional<std::string_view> body,
                                          std::optional<std::string_view> content_type, std::size_t limit,
                                          bool hide_sensitive);

}  // namespace corvane::models
