#pragma once
// The expandable tree of a document: a preview per node and a budget of kMaxTreeNodes, spent in
// depth-first pre-order so the tree holds the first nodes of that order.

#include <cstddef>
#include <string_view>

#include "json_tools/error.h"
#include "json_tools/results.h"
#include "json_tools/value.h"

namespace corvane::json_tools {

inline constexpr std::size_t kMaxTreeNodes = 100'000;
// Previews of scalars longer than this many characters end in an ellipsis.
inline constexpr std::size_t kPreviewChars = 120;

namespace tree {

JsonTree build(const Value& root);

}  // namespace tree

JsonToolsResult<JsonTree> build_tree(std::string_view input);

}  // namespace corvane::json_tools
