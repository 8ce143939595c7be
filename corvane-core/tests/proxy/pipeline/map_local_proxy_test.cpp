// Map local from files as a user meets it: rules in the running proxy's engine, files on disk, and
// curl as the client.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "models/map_local.h"
#include "proxy/running_proxy.h"
#include "rules/engine.h"
#include "rules/map_local.h"
#include "support/files.h"
#include "support/tool_switches.h"

namespace corvane::proxy {
namespace {

class MapLocalProxyTest : public ::testing::Test {
 protected:
  test::RunningProxy running;
  corvane::testing::ScratchDir dir;

  // A local-file rule for every URL under http://127.0.0.1:9/{name} (nothing listens there), the
  // only active rule.
  void serve(const std::string& name, const std::filesystem::path& file,
             std::vector<models::MapLocalHeader> overrides = {}, std::optional<uint16_t> status = {}) {
    models::MapLocalRule rule;
    rule.common.id = name;
    rule.common.name = name;
    rule.common.url_pattern = "http://127.0.0.1:9/" + name + "*";
    rule.common.created_at = base::Timestamp::now();
    rule.common.updated_at = rule.common.created_at;
    rule.source_type = models::MapLocalSourceType::LocalFile;
    rule.local_path = file.string();
    rule.response_headers = std::move(overrides);
    rule.status_code = status;
    ASSERT_TRUE(running.state().rule_engine()->try_add_map_local(rule));
    ids.insert(name);
    models::ScenarioRuleRefs refs;
    refs.map_local.assign(ids.begin(), ids.end());
    models::ScenarioToolStates tools;
    tools.map_local_enabled = true;
    running.state().rule_engine()->set_active_rule_refs(refs, tools);
    state::ToolSwitchesForTests::set(running.state(), tools);
  }
  // Status line and headers as curl shows them (the proxy writes names in lower case and adds its
  // date, left out here), then the body.
  std::string get(const std::string& name) {
    std::string answer = running.curl("-i http://127.0.0.1:9/" + name);
    if (const auto at = answer.find("\r\ndate: "); at != std::string::npos)
      answer.erase(at, answer.find("\r\n", at + 2) - at);
    return answer;
  }

  std::set<std::string> ids;
};

TEST_F(MapLocalProxyTest, AnswersPlainAndRawResponseFilesExactly) {
  const auto plain = dir.path() / "data.json";
  corvane::testing::put_file(plain, R"({"a":1})");
  serve("plain", plain, {{"X-Mock", "yes"}, {"content-type", "application/vnd.x+json"}}, 201);
  EXPECT_EQ(get("plain"),
            "HTTP/1.1 201 Created\r\nx-mock: yes\r\ncontent-type: application/vnd.x+json\r\n"
            "content-length: 7\r\n\r\n{\"a\":1}");

  const auto crlf = dir.path() / "reply.txt";
  corvane::testing::put_file(crlf,
                             "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nX-A: 1\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n<h1>x</h1>");
  serve("crlf", crlf);
  EXPECT_EQ(
      get("crlf"),
      "HTTP/1.1 404 Not Found\r\ncontent-type: text/html\r\nx-a: 1\r\ncontent-length: 10\r\n\r\n<h1>x</h1>");

  const auto lf = dir.path() / "created.json";
  corvane::testing::put_file(lf, "HTTP/1.1 201 Created\nA: b\n\ndata");
  serve("lf", lf);
  EXPECT_EQ(
      get("lf"),
      "HTTP/1.1 201 Created\r\na: b\r\ncontent-type: application/json\r\ncontent-length: 4\r\n\r\ndata");
}

TEST_F(MapLocalProxyTest, ARewrittenOrRenamedFileIsServedAnewAtOnce) {
  const auto file = dir.path() / "live.txt";
  corvane::testing::put_file(file, "first");
  serve("live", file);
  EXPECT_TRUE(get("live").ends_with("\r\n\r\nfirst"));
  // Rewritten in place within the same second, same length.
  corvane::testing::put_file(file, "again");
  EXPECT_TRUE(get("live").ends_with("\r\n\r\nagain"));
  // Replaced by rename, as editors save.
  corvane::testing::put_file(dir.path() / ".live.txt.swp", "third!");
  std::filesystem::rename(dir.path() / ".live.txt.swp", file);
  EXPECT_TRUE(get("live").ends_with("\r\n\r\nthird!"));
}

TEST_F(MapLocalProxyTest, AFifoIsRefusedAndTheRequestGoesOn) {
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  serve("fifo", fifo);
  // No answer from the rule: the request goes on to mock.test, where nothing listens.
  const std::string answer = get("fifo");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;
  EXPECT_EQ(running.state().rule_engine()->hit_stats(models::RuleKind::MapLocal).at("fifo").hits, 1U);
}

}  // namespace
}  // namespace corvane::proxy
