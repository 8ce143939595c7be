#pragma once
// What the request list of the front end can run and show of a filter query: which fields it
// evaluates, the operators each field takes, the values its pickers offer, the shape and size of each
// value, the timestamp forms, and regular expressions that mean the same to its JavaScript engine as
// to the evaluator's RE2. A check names the first condition at fault; it evaluates and changes nothing.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "filter/types.h"

namespace corvane::mcp::tools::saved_filters::request_list {

inline constexpr std::size_t kMaxGroupDepth = 8;
inline constexpr std::size_t kMaxIds = 100;
inline constexpr std::size_t kMaxTextChars = 4096;
inline constexpr std::size_t kMaxListItems = 100;

// One value a picker offers: the name a filter holds and the label the user reads.
struct NamedOption {
  std::string name;
  std::string label;
};
struct OptionGroup {
  std::string label;
  std::vector<NamedOption> options;
};
// The program's "fieldValues.json", in file order; parsed once per process.
struct FieldValuesFile {
  std::vector<NamedOption> http_methods;
  std::vector<NamedOption> protocols;
  std::vector<OptionGroup> status_codes;
  std::vector<NamedOption> content_types;
};
const FieldValuesFile& field_values_file();

// One check of one query: the ids claimed so far.
struct Walk {
  std::set<std::string, std::less<>> ids;

  // Depth first, members in order; the first message ends the check. The root group is level 1.
  std::optional<std::string> group(const filter::types::QueryRuleGroup& group, std::size_t level);
  std::optional<std::string> claim(std::string_view id);
};

std::optional<std::string> validate_rule(const filter::types::QueryRule& rule);

}  // namespace corvane::mcp::tools::saved_filters::request_list
