#pragma once
// The shared inputs of the tools that edit an HTTP message (the request replay, the release of a
// paused breakpoint hit): a header patch, a replacement body, and the check of an absolute URL. Each
// check only reports the first problem as a message the tool puts in its own answer; nothing is
// changed or sent before every check passed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_form.h"

namespace corvane::mcp::tools {

enum class McpBodyEncoding : uint8_t { Utf8, Base64 };

}  // namespace corvane::mcp::tools

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::McpBodyEncoding> {
  static constexpr std::string_view kName = "McpBodyEncoding";
  static constexpr std::array<std::string_view, 2> kSpellings = {"utf8", "base64"};
  static constexpr std::string_view kDoc[] = {"How the `data` field of a replacement body is encoded."};
  static constexpr std::string_view kUtf8Doc[] = {"`data` is the body text itself. The default."};
  static constexpr std::string_view kBase64Doc[] = {
      "`data` is standard base64, for bodies that are not text."};
  static constexpr std::array<Lines, 2> kValueDocs = {kUtf8Doc, kBase64Doc};
};

namespace corvane::mcp::tools {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

struct McpHeaderInput {
  std::string name;
  std::string value;

  static constexpr std::string_view kName = "McpHeaderInput";
  static constexpr std::string_view kDoc[] = {"One header field to set."};
  static constexpr std::string_view kNameDoc[] = {
      "Field name, matched case-insensitively against the existing headers."};
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
    visit(Field{"value"}, self.value);
  }
  friend bool operator==(const McpHeaderInput&, const McpHeaderInput&) = default;
};

// Always embedded flat in a tool's input: McpHeaderPatchInput::json_fields(self.patch, visit).
struct McpHeaderPatchInput {
  std::vector<McpHeaderInput> set_headers;
  std::vector<std::string> remove_headers;

  static constexpr std::string_view kName = "McpHeaderPatchInput";
  static constexpr std::string_view kDoc[] = {
      "A header patch applied to an existing message.",
      "",
      "A patch rather than a replacement because the headers a caller reads back",
      "may be redacted when MCP privacy protection is on: resubmitting them would",
      "put `[REDACTED]` on the wire. Patching also means a caller adding one header",
      "does not have to restate the other twenty correctly."};
  static constexpr std::string_view kSetDoc[] = {
      "Headers to add, or to overwrite when the name is already present.",
      "Setting a name that appears several times collapses it to one field."};
  static constexpr std::string_view kRemoveDoc[] = {
      "Header names to drop. Applied before `setHeaders`, so a name in both",
      "lists ends up carrying the value from `setHeaders`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"setHeaders", Write::WhenNotEmpty, Read::Default, kSetDoc}, self.set_headers);
    visit(Field{"removeHeaders", Write::Always, Read::Default, kRemoveDoc}, self.remove_headers);
  }

  // The first bad name in setHeaders (then its value), then in removeHeaders: "'{name}' is not a valid
  // header name", "the value given for header '{name}' is not a valid header value".
  std::optional<std::string> validate() const;
  // removeHeaders in order, then "content-encoding" and "transfer-encoding" when the body is replaced.
  std::vector<std::string> removed_names(bool replaces_body) const;

  friend bool operator==(const McpHeaderPatchInput&, const McpHeaderPatchInput&) = default;
};

struct McpBodyInput {
  std::string data;
  McpBodyEncoding encoding = McpBodyEncoding::Utf8;  // only an absent key takes it; null is refused

  static constexpr std::string_view kName = "McpBodyInput";
  static constexpr std::string_view kDoc[] = {"A replacement body."};
  static constexpr std::string_view kDataDoc[] = {"The body, interpreted according to `encoding`."};
  static constexpr std::string_view kEncodingDoc[] = {"Defaults to `utf8`."};
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"data", Write::Always, Read::Required, kDataDoc}, self.data);
    visit(Field{"encoding", Write::Always, Read::Default, kEncodingDoc}, self.encoding);
  }

  // The body bytes: `data` itself, or `data` decoded as canonical standard base64 ("body is not valid
  // base64: {reason}").
  std::expected<std::vector<uint8_t>, std::string> decode() const;

  friend bool operator==(const McpBodyInput&, const McpBodyInput&) = default;
};

// RFC 9110 field names: 1 to 65,535 token characters.
bool is_valid_header_name(std::string_view name);
// Tab, or bytes from 0x20 up other than 0x7F (UTF-8 passes).
bool is_valid_header_value(std::string_view value);

namespace wire {

// Parses the text as an absolute WHATWG URL: "url '{url}' is not a valid URL: {reason}", then "url
// '{url}' must use http or https, not '{scheme}'". The text is quoted exactly as given.
std::optional<std::string> validate_absolute_url(std::string_view url);

}  // namespace wire

}  // namespace corvane::mcp::tools
