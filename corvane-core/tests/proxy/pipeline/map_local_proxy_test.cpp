// Map local from files as a user meets it: rules in the running proxy's engine, files on disk, and
// curl as the client.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/limits.h"
#include "models/map_local.h"
#include "proxy/running_proxy.h"
#include "proxy/test_support.h"
#include "rules/engine.h"
#include "rules/map_local.h"
#include "state/traffic/traffic_store.h"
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
    ASSERT_TRUE(running.state().rule_engine()->add(rule));
    ids.insert(name);
    models::ScenarioRuleRefs refs;
    refs.map_local.assign(ids.begin(), ids.end());
    models::ScenarioToolStates tools;
    tools.map_local = true;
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

  // A HEAD request's status line and headers as curl shows them.
  std::string get_head(const std::string& name) { return running.curl("-I http://127.0.0.1:9/" + name); }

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

// Bytes of every value in a fixed pseudo-random order.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  uint32_t seed = 11;
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The stored exchange of `url` once its answer is recorded (a streamed answer is recorded when its
// body is over, after the client had its last byte).
std::optional<models::RequestDetails> recorded(test::RunningProxy& running, const std::string& url) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& summary : running.state().traffic().get_all_summaries()) {
      if (summary.url != url) continue;
      auto details = running.state().traffic().get_request_details(summary.id);
      if (details && details->response) return details;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST_F(MapLocalProxyTest, FilesLargerThanTheCacheArriveExactlyAndAreRecordedAsStreamedAnswers) {
  // Past the cache's size the file is sent from disk; past the capture's size the record keeps no
  // copy, only the size, as for an origin's answer.
  const uint64_t sizes[] = {base::kMapLocalLimits.cached_file_bytes * 3 + 5,
                            base::kBodyLimits.capture_bytes + 1};
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = fmt::format("big{}", size);
    const auto file = dir.path() / (name + ".bin");
    const std::string bytes = noise(size);
    corvane::testing::put_file(file, bytes);
    serve(name, file);
    const auto out = dir.path() / "out.bin";
    const auto dump = dir.path() / "out.head";
    EXPECT_EQ(running.curl(fmt::format("-o '{}' -D '{}' -w '%{{http_code}}' http://127.0.0.1:9/{}",
                                       out.string(), dump.string(), name)),
              "200");
    EXPECT_TRUE(corvane::testing::file_text(out) == bytes);
    EXPECT_NE(corvane::testing::file_text(dump).find(fmt::format("\r\ncontent-length: {}\r\n", size)),
              std::string::npos);
    const auto d = recorded(running, "http://127.0.0.1:9/" + name);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->response->status, 200);
    EXPECT_EQ(d->response->response_tools, std::vector<models::ToolName>{models::ToolName::MapLocal});
    ASSERT_TRUE(d->meta.answering_rule);
    EXPECT_EQ(d->meta.answering_rule->id, name);
    EXPECT_EQ(d->response_body_size, size);
    if (size <= base::kBodyLimits.capture_bytes) {
      ASSERT_TRUE(d->response->body);
      EXPECT_TRUE(*d->response->body == models::to_bytes(bytes));
    } else {
      EXPECT_FALSE(d->response->body);
    }

    // HEAD: the length of the file, no body.
    const std::string head = get_head(name);
    EXPECT_NE(head.find(fmt::format("\r\ncontent-length: {}\r\n", size)), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  }
}

TEST_F(MapLocalProxyTest, AFileCutWhileSentEndsTheConnectionShortOfItsLength) {
  const auto file = dir.path() / "cut.bin";
  const std::size_t size = 64u << 20;
  corvane::testing::put_file(file, noise(size));
  serve("cut", file);
  auto socket = running.connect();
  const std::string request = "GET http://127.0.0.1:9/cut HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string got;
  char buffer[65536];
  while (got.size() < (1u << 20)) got.append(buffer, socket.read_some(boost::asio::buffer(buffer)));
  std::filesystem::resize_file(file, 2u << 20);
  // The proxy closes the connection instead of waiting or padding: the client sees an answer cut
  // short of its announced length.
  got += test::read_to_end(socket).first;
  const std::size_t body_at = got.find("\r\n\r\n") + 4;
  EXPECT_NE(got.find(fmt::format("content-length: {}\r\n", size)), std::string::npos);
  EXPECT_LT(got.size() - body_at, size);
  EXPECT_TRUE(got.substr(body_at) == noise(size).substr(0, got.size() - body_at));
}

}  // namespace
}  // namespace corvane::proxy
