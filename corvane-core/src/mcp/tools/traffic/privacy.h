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
#include "models/captured_body.h"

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

// The body rules live with the models, where the HAR export uses them too.
using corvane::models::captured_body;
using corvane::models::CapturedBody;
using corvane::models::CapturedBodyEncoding;
using corvane::models::kMaxRedactableBodyBytes;
using corvane::models::redact_json_value;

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
