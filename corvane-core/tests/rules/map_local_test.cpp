// The map-local manager: rule order, hit counts, disabled rules, reloads that keep counts only for
// unchanged records, folder watches that follow upserts, and uncompilable rules.
#include "rules/map_local.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_watcher.h"
#include "rule_fixtures.h"

namespace corvane::rules {
namespace {

using namespace corvane::rules::testing;
using models::MapLocalSourceType;

models::MapLocalRule rule(std::string id, std::optional<int32_t> priority, int64_t created,
                          std::string pattern = "http://a/*") {
  auto r = map_local(std::move(id), std::move(pattern));
  r.common.priority = priority;
  r.common.created_at = at_second(created);
  r.common.updated_at = r.common.created_at;
  return r;
}

class MapLocalManagerTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  MapLocalManager manager{true, clock};
  HeaderPairs no_headers;

  std::string answer(std::string_view url, std::string_view method = "GET") {
    RequestFacts facts(url, method, no_headers, std::nullopt);
    auto picked = manager.select(facts);
    return picked ? picked->id : "none";
  }
};

TEST_F(MapLocalManagerTest, OrderIsPriorityCreatedThenIdAndFullTiesGoLast) {
  manager.add_rule(rule("neg", -1, 0));
  manager.add_rule(rule("zero-late", 0, 5));
  manager.add_rule(rule("absent-early", std::nullopt, 1));
  manager.add_rule(rule("b", 3, 2));
  manager.add_rule(rule("a", 3, 2));
  manager.add_rule(rule("a", 3, 2));  // a second compiled rule beside the first
  EXPECT_EQ(manager.rule_ids(),
            (std::vector<std::string>{"a", "a", "b", "absent-early", "zero-late", "neg"}));
  EXPECT_TRUE(manager.remove_rule("a"));
  EXPECT_FALSE(manager.remove_rule("a"));
  EXPECT_EQ(manager.rule_ids(), (std::vector<std::string>{"b", "absent-early", "zero-late", "neg"}));
}

TEST_F(MapLocalManagerTest, SelectCountsTheHitAndDisabledRulesNeverAnswer) {
  auto off = rule("off", 9, 0);
  off.common.enabled = false;
  manager.add_rule(off);
  auto posts = rule("posts", 5, 0);
  posts.common.method = "post";
  manager.add_rule(posts);
  manager.add_rule(rule("any", 0, 0));
  EXPECT_EQ(answer("http://a/x", "POST"), "posts");
  EXPECT_EQ(answer("http://a/x"), "any");
  EXPECT_EQ(answer("http://b/x"), "none");
  EXPECT_FALSE(manager.has_match("http://b/x", "GET"));
  const auto stats = manager.hit_stats();
  EXPECT_EQ(stats.at("posts").hits, 1U);
  EXPECT_EQ(stats.at("posts").last_hit, base::Timestamp::now(clock));
  EXPECT_EQ(stats.at("off"), RuleHits{});
  manager.reset_hit_counters();
  EXPECT_EQ(manager.hit_stats().at("posts"), RuleHits{});
}

TEST_F(MapLocalManagerTest, HasMatchIgnoresConditionsThatSelectChecks) {
  auto r = rule("q", 0, 0);
  r.match = models::MapLocalMatch{
      .query_params = {{.name = "page", .op = models::MapLocalConditionOp::Equals, .value = "2"}}};
  manager.add_rule(r);
  EXPECT_TRUE(manager.has_match("http://a/list?page=1", "GET"));
  EXPECT_EQ(answer("http://a/list?page=1"), "none");
  EXPECT_EQ(answer("http://a/list?page=2"), "q");
}

TEST_F(MapLocalManagerTest, ReloadKeepsCountsOnlyForUnchangedRecords) {
  auto same = rule("same", 0, 0);
  auto edited = rule("edited", 0, 1);
  manager.reload_rules({same, edited});
  answer("http://a/1");  // "same" answers: it is older
  manager.remove_rule("same");
  answer("http://a/2");  // now "edited" answers
  manager.reload_rules({same, edited});
  answer("http://a/3");
  EXPECT_EQ(manager.hit_stats().at("same").hits, 1U);
  EXPECT_EQ(manager.hit_stats().at("edited").hits, 1U);
  edited.common.updated_at = at_second(99);
  manager.reload_rules({same, edited});
  EXPECT_EQ(manager.hit_stats().at("same").hits, 1U);
  EXPECT_EQ(manager.hit_stats().at("edited").hits, 0U);
}

// The manager's file watching: one folder watch per folder a rule reads from, given back when no
// rule reads from it.
TEST(MapLocalManagerWatching, UpsertMovesTheWatchAndDropsTheOldPathsCacheEntry) {
  base::ManualClock clock;
  platform::RecordingFileWatcher* watcher = nullptr;
  MapLocalSourceOptions options;
  options.make_watcher = [&](platform::FileWatcher::Callback callback)
      -> std::expected<std::unique_ptr<platform::FileWatcher>, std::string> {
    auto made = std::make_unique<platform::RecordingFileWatcher>(std::move(callback));
    watcher = made.get();
    return made;
  };
  MapLocalManager manager(true, clock, std::move(options));
  using Folders = std::vector<std::filesystem::path>;
  auto file = rule("f", 0, 0);
  file.source_type = MapLocalSourceType::LocalFile;
  file.local_path = "/one/a.json";
  manager.add_rule(file);
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->watched(), Folders{"/one"});
  auto moved = file;
  moved.common.priority = 4;  // only the priority: the same source stays watched
  manager.upsert_rule(moved);
  EXPECT_EQ(watcher->watched(), Folders{"/one"});
  file.local_path = "/two/b.json";
  manager.upsert_rule(file);
  EXPECT_EQ(watcher->watched(), Folders{"/two"});
  EXPECT_EQ(manager.hit_stats().at("f").hits, 0U);
  // A record that does not compile leaves the compiled rule in place.
  auto broken = file;
  broken.common.url_pattern = "[";
  manager.upsert_rule(broken);
  EXPECT_EQ(manager.rule_ids(), std::vector<std::string>{"f"});
  manager.clear();
  EXPECT_EQ(manager.rule_count(), 0U);
  EXPECT_EQ(watcher->watched(), Folders{});
}

TEST(MapLocalCompile, InlineContentTypeAndUncompilableRules) {
  struct Case {
    std::optional<std::string> body;
    std::string_view type;
  };
  const Case cases[] = {
      {"  [1, 2]", kInlineJsonContentType},
      {"{\"a\": 1}\n", kInlineJsonContentType},
      {"{not json", kInlineTextContentType},
      {"", kInlineTextContentType},
      {std::nullopt, kInlineTextContentType},
      {"\f{}", kInlineTextContentType},  // a form feed is skipped in the sniff but is not JSON
      {"42", kInlineTextContentType},
  };
  for (const auto& c : cases) {
    auto r = map_local("i", "*");
    r.body = c.body;
    const auto compiled = MapLocalRuleCompiled::from_rule(r);
    ASSERT_TRUE(compiled);
    EXPECT_EQ(std::get<MapLocalSource::Inline>(compiled->source.value).content_type, c.type)
        << c.body.value_or("<absent>");
  }
  auto remote = map_local("r", "*");
  remote.source_type = MapLocalSourceType::RemoteUrl;
  EXPECT_FALSE(MapLocalRuleCompiled::from_rule(remote));
  EXPECT_FALSE(MapLocalRuleCompiled::from_rule(map_local("g", "***")));
  auto empty_match = map_local("e", "*");
  empty_match.match = models::MapLocalMatch{};
  EXPECT_FALSE(MapLocalRuleCompiled::from_rule(empty_match)->conditions);
  empty_match.match->body_contains = "";
  EXPECT_TRUE(MapLocalRuleCompiled::from_rule(empty_match)->conditions);
}

}  // namespace
}  // namespace corvane::rules
