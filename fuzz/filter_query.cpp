// Reads arbitrary text as a filter query and as a saved-filter file. A text that reads must read the
// same from its parsed value, and what is written back must read back as itself. A query that reads
// is evaluated against two exchanges, and the text is also read as a filter time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filter/evaluator.h"
#include "filter/types.h"
#include "state/traffic/saved_filters.h"

namespace {

namespace jf = corvane::models::json_form;

template <class T>
void check(std::string_view text) {
  const auto first = jf::from_json_text<T>(text);
  if (!first) return;
  const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) std::abort();
  const auto from_value = jf::from_value_tree<T>(parsed);
  if (!from_value || !(*from_value == *first)) std::abort();
  const auto again = jf::from_json_text<T>(jf::write_pretty(*first));
  if (!again || !(*again == *first)) std::abort();
}

corvane::models::RequestDetails sample(bool answered) {
  corvane::models::RequestDetails d;
  d.request.id = "1";
  d.request.method = "GET";
  d.request.url = "https://api.test/a?b=c";
  d.request.headers = {{"Cookie", "a=1"}};
  d.request.body = corvane::models::Bytes{'{', '}'};
  if (answered) {
    d.response.emplace();
    d.response->status = 200;
    d.response->headers = {{"Content-Type", "text/plain"}};
    d.response->body = corvane::models::Bytes{0xff};
  }
  return d;
}

void evaluate(std::string_view text) {
  const auto query = corvane::filter::types::read_query_text(text);
  if (!query) return;
  static const auto answered = sample(true);
  static const auto pending = sample(false);
  corvane::filter::evaluator::FilterEvaluator evaluator;
  const corvane::models::RequestDetails* list[] = {&answered, &pending};
  const auto result = evaluator.filter_requests(list, *query);
  if (result.total_count != 2 || result.matching_ids.size() > 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::filter::types::parse_filter_timestamp(text);
  evaluate(text);
  check<corvane::filter::types::QueryRuleGroup>(text);
  check<std::vector<corvane::state::SavedFilter>>(text);
  return 0;
}
