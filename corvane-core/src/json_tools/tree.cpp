// The expandable tree of a document.

#include "json_tools/tree.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "json_tools/document.h"
#include "json_tools/path.h"

namespace corvane::json_tools {
namespace tree {
namespace {

// Builds the tree by one recursive walk that carries a single budget by reference through all
// levels. Each child is paid for before the walk enters it, and its whole subtree is built before
// its next sibling, so an early deep branch can use up what later siblings would need. Paths are
// extended from the parent's path on the way down.
struct Budget {
  std::size_t left = kMaxTreeNodes - 1;  // the root is not paid for
  bool truncated = false;
};

JsonKind kind_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object:
      return JsonKind::Object;
    case ValueKind::Array:
      return JsonKind::Array;
    case ValueKind::String:
      return JsonKind::String;
    case ValueKind::Integer:
    case ValueKind::Number:
      return JsonKind::Number;
    case ValueKind::Boolean:
      return JsonKind::Boolean;
    case ValueKind::Null:
      return JsonKind::Null;
  }
  return JsonKind::Null;
}

std::string preview(const Value& v) {
  if (v.kind() == ValueKind::Array) return fmt::format("[{}]", v.size());
  // Doubled braces are literal in fmt, so an object with two members shows as {2}.
  if (v.kind() == ValueKind::Object) return fmt::format("{{{}}}", v.size());
  std::string text = document::render(v, {});
  // Cut after kPreviewChars scalar values, never inside one.
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < kPreviewChars) {
    pos += base::decode_utf8_step(text, pos).length;
    ++chars;
  }
  // Text remains only if the limit was passed: 120 characters stay as they are, 121 become 120 and
  // the ellipsis.
  if (pos < text.size()) {
    text.resize(pos);
    text += "\u2026";
  }
  return text;
}

JsonTreeNode node(const Value& v, std::string path, std::optional<std::string> key,
                  std::optional<std::uint64_t> index, Budget& budget) {
  JsonTreeNode n;
  n.path = std::move(path);
  n.key = std::move(key);
  n.index = index;
  n.kind = kind_of(v);
  n.preview = preview(v);
  n.child_count = v.size();
  if (v.kind() == ValueKind::Array) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Set only when a child is really refused, so a document of exactly kMaxTreeNodes nodes is
      // not marked as truncated.
      if (budget.left == 0) {
        budget.truncated = true;
        break;
      }
      --budget.left;
      // A copy, because the next siblings still extend n.path.
      std::string p = n.path;
      path::append_index(p, i);
      n.children.push_back(node(items[i], std::move(p), std::nullopt, i, budget));
    }
  } else if (v.kind() == ValueKind::Object) {
    for (const Member& m : v.members()) {
      if (budget.left == 0) {
        budget.truncated = true;
        break;
      }
      --budget.left;
      std::string p = n.path;
      path::append_member(p, m.key);
      n.children.push_back(node(m.value, std::move(p), std::string(m.key), std::nullopt, budget));
    }
  }
  return n;
}

}  // namespace

JsonTree build(const Value& root) {
  Budget budget;
  JsonTree tree;
  tree.root = node(root, "$", std::nullopt, std::nullopt, budget);
  // The budget starts one short, which counts the root: with two children 99,997 are left, giving
  // 3 nodes.
  tree.node_count = kMaxTreeNodes - budget.left;
  tree.truncated = budget.truncated;
  return tree;
}

}  // namespace tree

JsonToolsResult<JsonTree> build_tree(std::string_view input) {
  auto root = document::parse(input);
  if (!root) return std::unexpected(root.error());
  return tree::build(*root);
}

}  // namespace corvane::json_tools
