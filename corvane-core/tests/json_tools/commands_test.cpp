// The JSON tool commands: one error for an invalid document everywhere, sorted keys in every
// rendering but the schema, at most four filter runs killed at their deadline, results as JSON.
#include "json_tools/commands.h"

#include <gtest/gtest.h>

#include "json_tools/printers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/runtime.h"

namespace corvane::json_tools::commands {
namespace {

using Clock = std::chrono::steady_clock;

class Commands : public ::testing::Test {
 protected:
  testing::Runtime runtime_{2};
  // Lives as long as the program: a run's thread may outlast one test's runtime.
  static jq::JqRunner& runner() {
    static jq::JqRunner* r = new jq::JqRunner(CORVANE_JQ_WORKER_PATH);
    return *r;
  }
};

TEST_F(Commands, AnInvalidDocumentGivesTheSameErrorEverywhere) {
  const std::string bad = "{\"a\": 1,}";
  const FormatOptions o{};
  const auto expected = runtime_.run(json_tools_format(bad, o)).error();
  EXPECT_EQ(expected.kind, JsonToolsError::Kind::InvalidInput);
  EXPECT_EQ(runtime_.run(json_tools_jq(bad, "not a filter ((", o, runner())).error(), expected);
  EXPECT_EQ(runtime_.run(json_tools_jsonpath(bad, "$[", o)).error(), expected);
  EXPECT_EQ(runtime_.run(json_tools_schema(bad, o)).error(), expected);
  EXPECT_EQ(runtime_.run(json_tools_tree(bad)).error(), expected);
}

TEST_F(Commands, SortKeysReachesEveryRenderingButTheSchema) {
  const std::string doc = R"({"b":1,"a":2})";
  const FormatOptions sorted{.minify = true, .sort_keys = true};
  EXPECT_EQ(runtime_.run(json_tools_format(doc, sorted))->output, R"({"a":2,"b":1})");
  EXPECT_EQ(runtime_.run(json_tools_jq(doc, ".", sorted, runner()))->matches[0].value, R"({"a":2,"b":1})");
  EXPECT_EQ(runtime_.run(json_tools_jsonpath(doc, "$", sorted))->matches[0].value, R"({"a":2,"b":1})");
  EXPECT_NE(runtime_.run(json_tools_schema(doc, sorted))->find(R"("b":{"type":"integer"},"a")"),
            std::string::npos);
  const auto tree = runtime_.run(json_tools_tree(doc));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->root.children[0].key, "b");
  const auto jq = runtime_.run(json_tools_jq(doc, ".a", sorted, runner()));
  ASSERT_TRUE(jq);
  EXPECT_EQ(jq->to_json(), R"({"matches":[{"value":"2"}],"truncated":false})");
}

// Five filters that never yield: four run and time out after the wait, the fifth is refused at
// once, and the slots are free again right after.
TEST_F(Commands, FourRunsAtMostEachKilledAtTheDeadline) {
  const std::string looping = "reduce range(1e18) as $x (0; .)";
  std::vector<std::future<JsonToolsResult<QueryResult>>> running;
  const auto started = Clock::now();
  for (int i = 0; i < 4; ++i) {
    running.push_back(boost::asio::co_spawn(runtime_.io(), json_tools_jq("1", looping, {}, runner()),
                                            boost::asio::use_future));
  }
  // Admission happens when a call starts running; wait until all four hold their slots.
  while (runner().runs_in_flight() < 4 && Clock::now() - started < std::chrono::seconds(5))
    std::this_thread::yield();
  if (runner().runs_in_flight() != 4u) {
    for (auto& f : running) {
      auto r = f.get();
      ADD_FAILURE() << (r ? std::string("ok") : r.error().to_json());
    }
    return;
  }
  EXPECT_EQ(runtime_.run(json_tools_jq("1", looping, {}, runner())).error(), JsonToolsError::busy());
  for (auto& f : running) EXPECT_EQ(f.get().error(), JsonToolsError::timed_out());
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(5900));
  EXPECT_EQ(runner().runs_in_flight(), 0u);
  const auto after = runtime_.run(json_tools_jq("[1,2]", ".[1]", {}, runner()));
  ASSERT_TRUE(after) << after.error().to_json();
  EXPECT_EQ(after->matches[0].value, "2");
}

TEST_F(Commands, ResultsCrossAsJson) {
  const auto f = runtime_.run(json_tools_format("[1]", {.minify = true}));
  ASSERT_TRUE(f);
  EXPECT_EQ(
      f->to_json(),
      R"({"output":"[1]","stats":{"nodes":2,"maxDepth":2,"objects":0,"arrays":1,"strings":0,"numbers":1,"booleans":0,"nulls":0,"keys":0}})");
  EXPECT_EQ(runtime_.run(json_tools_jsonpath("[1]", "  ", {})).error().to_json(),
            R"({"kind":"invalidQuery","message":"the expression is empty"})");
  EXPECT_EQ(runtime_.run(json_tools_jq("1", "", {}, runner())).error().to_json(),
            R"({"kind":"invalidQuery","message":"the filter is empty"})");
}

}  // namespace
}  // namespace corvane::json_tools::commands
