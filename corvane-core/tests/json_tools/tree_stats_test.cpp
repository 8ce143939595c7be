// The tree view and statistics of a document: paths, keys, indices and previews cut at 120
// characters, the node budget spent in pre-order, and every node counted.
#include <gtest/gtest.h>

#include "json_tools/printers.h"

#include <string>

#include "json_tools/document.h"
#include "json_tools/format.h"
#include "json_tools/stats.h"
#include "json_tools/tree.h"

namespace corvane::json_tools {
namespace {

// Builds an array of n ones, so the document has n + 1 nodes counting the array.
std::string numbers(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",1" : "1";
  return s + "]";
}

TEST(Tree, ScalarRoot) {
  const auto t = build_tree("\"x\"");
  ASSERT_TRUE(t);
  // The root has neither key nor index, and both fields are left out of the JSON instead of being
  // written as null.
  EXPECT_EQ(
      t->to_json(),
      R"({"root":{"path":"$","kind":"string","preview":"\"x\"","childCount":0,"children":[]},"nodeCount":1,"truncated":false})");
}

TEST(Tree, PathsKeysIndicesAndPreviews) {
  // A container's preview is its child count in its own brackets, so {4} is an object with four
  // members. A child carries either a key or an index, never both, depending on its parent here.
  const auto t = build_tree(R"({"a":[1,2],"e":[],"o":{},"q'":null})");
  ASSERT_TRUE(t);
  const JsonTreeNode& root = t->root;
  EXPECT_EQ(root.preview, "{4}");
  EXPECT_EQ(root.child_count, 4u);
  const JsonTreeNode& a = root.children[0];
  EXPECT_EQ(a.path, "$['a']");
  EXPECT_EQ(a.key, "a");
  EXPECT_EQ(a.index, std::nullopt);
  EXPECT_EQ(a.kind, JsonKind::Array);
  EXPECT_EQ(a.preview, "[2]");
  EXPECT_EQ(a.children[1].path, "$['a'][1]");
  EXPECT_EQ(a.children[1].index, 1u);
  EXPECT_EQ(a.children[1].key, std::nullopt);
  EXPECT_EQ(a.children[1].preview, "2");
  EXPECT_EQ(root.children[1].preview, "[0]");
  EXPECT_EQ(root.children[2].preview, "{0}");
  // The quote in the key is escaped in the path, which keeps the path usable as a JSONPath
  // expression.
  EXPECT_EQ(root.children[3].path, "$['q\\'']");
  // The root, its four members and the two elements of a.
  EXPECT_EQ(t->node_count, 7u);
  EXPECT_EQ(a.children[0].to_json(),
            R"({"path":"$['a'][0]","index":0,"kind":"number","preview":"1","childCount":0,"children":[]})");
}

TEST(Tree, LongPreviewsEndInAnEllipsisAfter120Characters) {
  // Replacing one x with a two-byte character leaves 200 characters but 201 bytes, so a cut that
  // counted bytes would give a different size below.
  std::string s(200, 'x');
  s.replace(10, 1, "\xC3\xA9");  // one character of two bytes
  const auto t = build_tree("\"" + s + "\"");
  ASSERT_TRUE(t);
  const std::string& p = t->root.preview;
  // The opening quote belongs to the preview and uses up one of the 120 characters.
  EXPECT_EQ(p.substr(0, 11), "\"xxxxxxxxxx");
  EXPECT_TRUE(p.ends_with("\xE2\x80\xA6"));
  // The quote, 119 characters of the string (one of them two bytes long) and the ellipsis (three).
  EXPECT_EQ(p.size(), 1u + 120u + 3u);
  // 120 characters with both quotes: no cut.
  EXPECT_EQ(build_tree("\"" + std::string(118, 'y') + "\"")->root.preview,
            "\"" + std::string(118, 'y') + "\"");
}

TEST(Tree, TheBudgetIsSpentInPreOrder) {
  // The budget is 100,000 nodes and the root takes one, leaving 99,999 children. child_count still
  // gives the real 150,000, so it may exceed children.size().
  const auto big = build_tree(numbers(150000));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->root.child_count, 150000u);
  EXPECT_EQ(big->root.children.size(), 99999u);
  EXPECT_EQ(big->node_count, 100000u);
  EXPECT_TRUE(big->truncated);

  // Root plus 99,999 children uses the budget exactly; nothing is left out, so truncated stays
  // false.
  const auto exact = build_tree(numbers(99999));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->node_count, 100000u);
  EXPECT_FALSE(exact->truncated);

  // The first child takes the whole budget; the second is left out, though it is shallower.
  const auto nested = build_tree("[" + numbers(99998) + ", 7]");
  // The root, the inner array and its 99,998 numbers make 100,000, leaving nothing for the 7.
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->root.children.size(), 1u);
  EXPECT_EQ(nested->root.children[0].children.size(), 99998u);
  EXPECT_TRUE(nested->truncated);
}

TEST(Stats, CountsEveryNode) {
  const auto v = document::parse(R"([{"a":1},{"a":2,"b":3}])");
  ASSERT_TRUE(v);
  // One array, two objects and three numbers make 6 nodes. keys counts distinct names: a occurs
  // twice, so a and b give 2. Depth starts at 1 for the root.
  EXPECT_EQ(stats::collect(*v),
            (JsonStats{.nodes = 6, .max_depth = 3, .objects = 2, .arrays = 1, .numbers = 3, .keys = 2}));
  const auto scalar = document::parse("null");
  EXPECT_EQ(stats::collect(*scalar), (JsonStats{.nodes = 1, .max_depth = 1, .nulls = 1}));
  const auto mixed = document::parse(R"({"s":"x","t":true,"f":false,"n":null,"d":[[1.5]]})");
  // The deepest path is object, d, inner array, 1.5, which gives 4. true and false share one
  // counter, hence 2 booleans.
  EXPECT_EQ(stats::collect(*mixed), (JsonStats{.nodes = 8,
                                               .max_depth = 4,
                                               .objects = 1,
                                               .arrays = 2,
                                               .strings = 1,
                                               .numbers = 1,
                                               .booleans = 2,
                                               .nulls = 1,
                                               .keys = 5}));
}

TEST(Format, OutputAndStats) {
  // Sorting moves a ahead of b, and an empty array stays on one line even when indenting. The
  // statistics come with the text in the same result.
  const auto r = format(R"({"b":1,"a":[]})", {.indent = 2, .sort_keys = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "{\n  \"a\": [],\n  \"b\": 1\n}");
  EXPECT_EQ(
      r->to_json(),
      R"({"output":"{\n  \"a\": [],\n  \"b\": 1\n}","stats":{"nodes":3,"maxDepth":2,"objects":1,"arrays":1,"strings":0,"numbers":1,"booleans":0,"nulls":0,"keys":2}})");
}

}  // namespace
}  // namespace corvane::json_tools
