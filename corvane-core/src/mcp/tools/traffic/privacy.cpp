// Privacy redaction.

#include "mcp/tools/traffic/privacy.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/form_urlencoded.h"
#include "base/unicode.h"
#include "filter/types.h"
#include "models/exchange.h"
#include "models/json_form.h"
#include "models/json_writer.h"

namespace corvane::mcp::tools::traffic::privacy {
namespace {

using base::secrets::is_card_number;
using base::secrets::redact_form_pairs;

// The longest prefix of valid UTF-8 `text` of at most `limit` bytes that ends on a character boundary.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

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
  return base::ascii_lowercase(base::trim_white_space(content_type->substr(0, content_type->find(';'))));
}

bool looks_like_json(std::string_view media_type, std::string_view body) {
  if (media_type.size() >= 5 && (media_type.ends_with("/json") || media_type.ends_with("+json"))) return true;
  const std::string_view trimmed = base::trim_white_space(body);
  return !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
}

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

// Calls `f` on each text a comparison value holds: the text, each text of a list, both range ends.
template <class Value, class F>
void visit_texts(Value& value, F&& f) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          f(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          for (auto& s : v) f(s);
        } else if constexpr (std::is_same_v<T, filter::types::FilterValue::StringRange>) {
          f(v.first);
          f(v.second);
        }
      },
      value.value);
}

}  // namespace

bool redact_json_value(nlohmann::json& root) {
  // An explicit stack: a body of deeply nested arrays must not exhaust the thread's stack.
  bool changed = false;
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json& value = *pending.back();
    pending.pop_back();
    if (value.is_object()) {
      for (auto& [key, member] : value.items()) {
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
      changed = redact_number(value) || changed;
    }
  }
  return changed;
}

std::optional<CapturedBody> captured_body(std::optional<std::string_view> body,
                                          std::optional<std::string_view> content_type, std::size_t limit,
                                          bool hide_sensitive) {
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
    const std::string_view head = bytes.substr(0, std::min(limit, bytes.size()));
    out.data = base::base64_encode(models::as_bytes(head));
    out.encoding = CapturedBodyEncoding::Base64;
    out.byte_length = bytes.size();
    out.truncated = bytes.size() > limit;
    return out;
  }

  const std::string trimmed_type =
      content_type ? base::ascii_lowercase(base::trim_white_space(*content_type)) : std::string();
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
    if (redact_form_pairs(pairs))
      return cut_text(base::write_form_urlencoded(pairs), limit, bytes.size(), true);
  }
  if (looks_like_json(media_type, bytes)) {
    // nlohmann keeps members in ascending key order and the last of repeated keys.
    nlohmann::json parsed =
        nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && redact_json_value(parsed)) {
      std::string text;
      models::JsonWriter writer(text);
      models::json_form::write_any(writer, parsed);
      return cut_text(std::move(text), limit, bytes.size(), true);
    }
  }
  RedactedText redacted = redact_text(bytes);
  return cut_text(std::move(redacted.text), limit, bytes.size(), redacted.changed);
}

std::string RedactedTexts::url(std::string_view url) const {
  return maybe_redact_url(url, true);
}

std::string RedactedTexts::header_value(std::string_view name, std::string_view value) const {
  return redact_header_value(name, value, true);
}

std::optional<std::string> RedactedTexts::body(std::string_view body,
                                               std::optional<std::string_view> content_type) const {
  auto shown = captured_body(body, content_type, std::numeric_limits<std::size_t>::max(), true);
  if (!shown) return std::nullopt;
  return std::move(shown->data);
}

const filter::evaluator::ShownTexts* filter_texts(bool hide_sensitive) {
  static const RedactedTexts redacted;
  return hide_sensitive ? &redacted : nullptr;
}

void for_each_text(filter::types::QueryRuleGroup& query) {
  for (filter::types::QueryRuleOrGroup& child : query.rules) {
    if (auto* group = std::get_if<filter::types::QueryRuleGroup>(&child.value)) {
      for_each_text(*group);
    } else {
      visit_texts(std::get<filter::types::QueryRule>(child.value).value,
                  [](std::string& text) { text = redact_text(text).text; });
    }
  }
}

bool query_carries_redaction(const filter::types::QueryRuleGroup& query) {
  for (const filter::types::QueryRuleOrGroup& child : query.rules) {
    if (const auto* group = std::get_if<filter::types::QueryRuleGroup>(&child.value)) {
      if (query_carries_redaction(*group)) return true;
    } else {
      bool hit = false;
      visit_texts(std::get<filter::types::QueryRule>(child.value).value,
                  [&](const std::string& text) { hit = hit || text.find(kRedacted) != std::string::npos; });
      if (hit) return true;
    }
  }
  return false;
}

}  // namespace corvane::mcp::tools::traffic::privacy
