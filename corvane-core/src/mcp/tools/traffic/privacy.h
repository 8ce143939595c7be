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

#include "base/secrets.h"
#include "filter/evaluator.h"
#include "models/json_form.h"

namespace corvane::mcp::tools::traffic::privacy {

// The text rules live in the base toolkit, where log lines use them too.
using corvane::base::secrets::is_sensitive_name;
using corvane::base::secrets::kRedacted;
using corvane::base::secrets::kUrlCredentialRedacted;
using corvane::base::secrets::maybe_redact_url;
using corvane::base::secrets::redact_header_value;
using corvane::base::secrets::redact_text;
using corvane::base::secrets::RedactedText;
using corvane::base::secrets::sensitive_name_alternation;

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

// Redacts a parsed JSON value in place by member name and by text; true when anything was replaced.
bool redact_json_value(nlohmann::json& value);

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

}  // namespace corvane::mcp::tools::traffic::privacy
