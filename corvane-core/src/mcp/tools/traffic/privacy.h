#pragma once
// Privacy redaction: hides credentials and payment-card numbers in what agents and exported files
// see of captured traffic. Callers read the privacy setting once and pass it down as a flag; these
// functions never read settings, never fail and only change what is shown, never what is stored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "filter/evaluator.h"
#include "models/json_form.h"

namespace corvane::mcp::tools::traffic::privacy {

// Stands for every hidden value.
inline constexpr std::string_view kRedacted = "[REDACTED]";
// Stands for the user name and the password inside a URL.
inline constexpr std::string_view kUrlCredentialRedacted = "REDACTED";

// Bodies above this are withheld unread while privacy is on.
inline constexpr std::size_t kMaxRedactableBodyBytes = 4 * 1024 * 1024;

enum class CapturedBodyEncoding : uint8_t { Utf8, Base64, Omitted };

}  // namespace corvane::mcp::tools::traffic::privacy

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::traffic::privacy::CapturedBodyEncoding> {
  static constexpr std::string_view kName = "CapturedBodyEncoding";
  static constexpr std::array<std::string_view, 3> kSpellings = {"utf8", "base64", "omitted"};
  static constexpr std::string_view kDoc[] = {"Encoding used for the body `data` field."};
  static constexpr std::string_view kOmittedDoc[] = {
      "The body could not be inspected safely while privacy protection was enabled."};
  static constexpr std::array<models::json_form::Lines, 3> kValueDocs = {{{}, {}, kOmittedDoc}};
};

namespace corvane::mcp::tools::traffic::privacy {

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

// Whether a header, JSON member, form field or query parameter name names a secret. Only the ASCII
// letters and digits of the name count, so X-Api-Key, api_key and APIKEY are one name.
bool is_sensitive_name(std::string_view name);

struct RedactedText {
  std::string text;
  bool changed = false;  // the text differs from the input
};

// Free text with authorization schemes, sensitive assignments, sensitive XML elements, JSON web
// tokens and card numbers replaced by the marker.
RedactedText redact_text(std::string_view text);

// Redacts a parsed JSON value in place by member name and by text; true when anything was replaced.
bool redact_json_value(nlohmann::json& value);

// The URL as it may be shown: unchanged with privacy off; otherwise credentials, sensitive query
// values and free-text secrets hidden. A text that is no URL gets the free-text pass only.
std::string maybe_redact_url(std::string_view url, bool hide_sensitive);

// The header rule every header list follows: the value as captured with privacy off, else the
// marker for a sensitive name and the free-text pass for any other.
std::string redact_header_value(std::string_view name, std::string_view value, bool hide_sensitive);

// The stored body bounded to `limit` bytes and redacted as the flag says; none when there is no
// body or the limit is 0. Redaction always sees the whole body before the cut.
std::optional<CapturedBody> captured_body(std::optional<std::string_view> body,
                                          std::optional<std::string_view> content_type, std::size_t limit,
                                          bool hide_sensitive);

// The texts an agent is shown with privacy on, for the filters of the agent's tools: a filter that
// tested the captured texts would let an agent read a hidden value back by trying its prefixes.
// Each text is redacted when a rule asks for it, so only the fields a query tests cost anything.
class RedactedTexts final : public filter::evaluator::ShownTexts {
 public:
  std::string url(std::string_view url) const override;
  std::string header_value(std::string_view name, std::string_view value) const override;
  std::optional<std::string> body(std::string_view body,
                                  std::optional<std::string_view> content_type) const override;
};

// The filter texts for an agent under the privacy flag: the redacted ones while it is on, the
// captured ones (none) while it is off.
const filter::evaluator::ShownTexts* filter_texts(bool hide_sensitive);

// Passes every text value of every rule of the query, nested and muted ones included, through
// redact_text in place. Numbers and booleans stay.
void for_each_text(filter::types::QueryRuleGroup& query);

// True when any text value of any rule, at any depth, contains the marker.
bool query_carries_redaction(const filter::types::QueryRuleGroup& query);

// The sensitive-name alternation the patterns embed, longest alternative first.
const std::string& sensitive_name_alternation();

}  // namespace corvane::mcp::tools::traffic::privacy
