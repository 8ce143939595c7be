#pragma once
// Running JSONPath queries: the node list in RFC 9535 order with normalized paths, capped at
// kMaxMatches, and the entry of the "json_tools_jsonpath" command.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_tools/error.h"
#include "json_tools/jsonpath_ast.h"
#include "json_tools/results.h"
#include "json_tools/value.h"

namespace corvane::json_tools::jsonpath {

inline constexpr std::size_t kMaxMatches = 10'000;
// The top-level query stops growing a node list once it holds this many.
inline constexpr std::size_t kNodeCap = kMaxMatches + 1;
// Node visits one call may spend, filters included. Far above the two visits per node that an exact
// count over the largest document takes (a 16 MiB document holds at most about 8.4 million
// nodes), and small enough that a filter nesting descendant queries stops within seconds instead of
// holding a pool thread for hours.
inline constexpr std::uint64_t kVisitBudget = 50'000'000;

struct Match {
  std::string path;
  const Value* value = nullptr;  // into the document, which outlives the list
};

struct Selection {
  std::vector<Match> matches;  // at most kMaxMatches
  bool truncated = false;
};

// "queryFailed" only when the visit budget runs out.
JsonToolsResult<Selection> select(const Query& query, const Value& root,
                                  std::uint64_t visit_budget = kVisitBudget);

}  // namespace corvane::json_tools::jsonpath

namespace corvane::json_tools {

// The expression is refused when empty before the document is read; offsets count in the text as
// typed.
JsonToolsResult<QueryResult> run_jsonpath(std::string_view input, std::string_view expression,
                                          const FormatOptions& options);

}  // namespace corvane::json_tools
