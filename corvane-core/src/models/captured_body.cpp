// Captured bodies as they are shown.

#include "models/captured_body.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/form_urlencoded.h"
#include "base/secrets.h"
#include "base/unicode.h"
#include "models/exchange.h"
#include "models/json_writer.h"

namespace corvane::models {
namespace {

using base::secrets::is_card_number;
using base::secrets::is_sensitive_name;
using base::secrets::kRedacted;
using base::secrets::redact_form_pairs;
using base::secrets::redact_text;
using base::secrets::RedactedText;

// The longest prefix of valid UTF-8 `text` of at most `limit` bytes that ends on a character boundary.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // Reading text[end] is in range because the text is longer than the limit. Stepping back over
  // continuation bytes drops a split character whole: "a" plus a two-byte character with limit 2
  // is cut to 1 byte.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// The cut applies to the text after redaction, while stored_size reports the body before it. A
// 120-byte body redacted to 80 bytes under a limit of 100 is not truncated, yet has byte_length
// 120.
CapturedBody cut_text(std::string text, std::size_t limit, std::size_t stored_size, bool redacted) {
  CapturedBody body;
  const std::size_t end = utf8_cut(text, limit);
  body.truncated = end < text.size();
  text.resize(end);
  body.data = std::move(text);
  body.encoding = CapturedBodyEncoding::Utf8;
  body.byte_length = stored_size;
  body.redacted = redacted;
  return body;
}

std::string media_type_of(std::optional<std::string_view> content_type) {
  if (!content_type) return {};
  // Without a semicolon find returns npos and substr keeps the whole value; "Application/JSON;
  // charset=utf-8" becomes "application/json".
  return base::ascii_lowercase(base::trim_white_space(content_type->substr(0, content_type->find(';'))));
}

// The body's first character also counts, so JSON sent with a missing or different content type is
// still parsed; a wrong guess costs only a failed parse.
bool looks_like_json(std::string_view media_type, std::string_view body) {
  if (media_type.size() >= 5 && (media_type.ends_with("/json") || media_type.ends_with("+json"))) return true;
  const std::string_view trimmed = base::trim_white_space(body);
  return !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
}

// Checks a non-negative integer by its decimal digits, and a hit turns the number into a string.
// Negative and floating-point values are left alone.
bool redact_number(nlohmann::json& value) {
  uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>();
  } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    number = static_cast<uint64_t>(value.get<int64_t>());
  } else {
    return false;
  }
  if (!is_card_number(std::to_string(number))) return false;
  value = std::string(kRedacted);
  return true;
}

}  // namespace

bool redact_json_value(nlohmann::json& root) {
  // An explicit stack: a body of deeply nested arrays must not exhaust the thread's stack.
  bool changed = false;
  std::vector<nlohmann::json*> pending{&root};
  // Visiting order is irrelevant. The stored pointers stay valid because values are replaced in
  // place and no container with pending children gains or loses elements.
  while (!pending.empty()) {
    nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_object()) {
      for (auto& [key, member] : value.items()) {
        // A sensitive name hides its whole value, even an object or array, which is then not
        // descended into. A value already redacted is not counted as a change, so a second pass
        // over it reports nothing new.
        if (!is_sensitive_name(key)) {
          pending.push_back(&member);
        } else if (!member.is_string() || member.get_ref<const std::string&>() != kRedacted) {
          member = std::string(kRedacted);
          changed = true;
        }
      }
    } else if (value.is_array()) {
      for (nlohmann::json& element : value) pending.push_back(&element);
    } else if (value.is_string()) {
      if (RedactedText redacted = redact_text(value.get_ref<const std::string&>()); redacted.changed) {
        value = std::move(redacted.text);
        changed = true;
      }
    } else if (value.is_number()) {
      // The call stands first so that an earlier change cannot short-circuit it and leave this
      // number unexamined.
      changed = redact_number(value) || changed;
    }
  }
  return changed;
}

std::optional<CapturedBody> captured_body(std::optional<std::string_view> body,
                                          std::optional<std::string_view> content_type, std::size_t limit,
                                          bool hide_sensitive) {
  // An empty body that is present still yields a result, with empty data and length 0.
  if (!body || limit == 0) return std::nullopt;
  const std::string_view bytes = *body;
  const bool utf8 = base::is_valid_utf8(bytes);
  if (!hide_sensitive) {
    if (utf8) {
      const std::size_t end = utf8_cut(bytes, limit);
      CapturedBody out;
      out.data = std::string(bytes.substr(0, end));
      out.byte_length = bytes.size();
      out.truncated = end < bytes.size();
      return out;
    }
    CapturedBody out;
    // The limit counts raw bytes, so the Base64 text is about a third longer: 300 bytes become 400
    // characters.
    const std::string_view head = bytes.substr(0, std::min(limit, bytes.size()));
    out.data = base::base64_encode(as_bytes(head));
    out.encoding = CapturedBodyEncoding::Base64;
    out.byte_length = bytes.size();
    out.truncated = bytes.size() > limit;
    return out;
  }

  const std::string trimmed_type =
      content_type ? base::ascii_lowercase(base::trim_white_space(*content_type)) : std::string();
  // What cannot be inspected as text is withheld whole: data stays absent and both flags are set,
  // even for a body shorter than the limit. A body of exactly 4194304 bytes is still inspected.
  if (trimmed_type.starts_with("multipart/") || bytes.size() > kMaxRedactableBodyBytes || !utf8) {
    CapturedBody out;
    out.encoding = CapturedBodyEncoding::Omitted;
    out.byte_length = bytes.size();
    out.truncated = true;
    out.redacted = true;
    return out;
  }

  const std::string media_type = media_type_of(content_type);
  if (media_type == "application/x-www-form-urlencoded") {
    base::FormPairs pairs = base::parse_form_urlencoded(bytes);
    // Re-encoding happens only if a pair was replaced; otherwise the body goes on to the later
    // passes with its original bytes.
    if (redact_form_pairs(pairs))
      return cut_text(base::write_form_urlencoded(pairs), limit, bytes.size(), true);
  }
  if (looks_like_json(media_type, bytes)) {
    // nlohmann keeps members in ascending key order and the last of repeated keys.
    nlohmann::json parsed =
        nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    // A failed parse or an unchanged value falls through to the text pass, so untouched JSON keeps
    // its own spacing and member order.
    if (!parsed.is_discarded() && redact_json_value(parsed)) {
      std::string text;
      JsonWriter writer(text);
      json_form::write_any(writer, parsed);
      return cut_text(std::move(text), limit, bytes.size(), true);
    }
  }
  // Last resort for plain text and for structured bodies in which nothing was replaced above.
  RedactedText redacted = redact_text(bytes);
  return cut_text(std::move(redacted.text), limit, bytes.size(), redacted.changed);
}

}  // namespace corvane::models
