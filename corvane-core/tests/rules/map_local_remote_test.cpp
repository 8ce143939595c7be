// Map-local answers fetched from a remote URL: the cache's ages and eviction, copied headers, one
// fetch for concurrent requests, redirects, and length limits and time-outs.
#include "rules/map_local_remote.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "base/logging.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "support/scripted_server.h"

namespace corvane::rules {
namespace {

using Headers = http::HeaderList;
using namespace std::chrono_literals;

ResponseContent body_of(http::SharedBytes body) {
  ResponseContent c;
  c.body = std::move(body);
  return c;
}

TEST(RemoteResponseCache, AgesFromStoringAndEvictsTheEarliest) {
  base::ManualClock clock;
  RemoteResponseCache cache(clock);
  cache.insert("u", body_of(http::SharedBytes(std::string("abc"))));
  clock.advance(299'900ms);
  ASSERT_TRUE(cache.get("u"));
  EXPECT_EQ(cache.get("u")->body.view(), "abc");
  clock.advance(100ms);
  EXPECT_FALSE(cache.get("u"));
  EXPECT_EQ(cache.total_bytes(), 0U);

  for (int i = 0; i < 128; ++i) {
    cache.insert(fmt::format("u{}", i), body_of(http::SharedBytes(std::string("x"))));
    clock.advance(1ms);
  }
  cache.insert("U0", body_of(http::SharedBytes(std::string("y"))));  // case matters: a new URL
  EXPECT_EQ(cache.size(), 128U);
  EXPECT_FALSE(cache.get("u0"));
  EXPECT_TRUE(cache.get("u1"));
  cache.clear();

  // Ten 6 MiB bodies (one shared buffer) hold 60 MiB; storing 10 MiB evicts down to 54 MiB first.
  const http::SharedBytes six(std::string(6 << 20, 'a'));
  for (int i = 0; i < 10; ++i) {
    cache.insert(fmt::format("b{}", i), body_of(six));
    clock.advance(1ms);
  }
  cache.insert("big", body_of(http::SharedBytes(std::string(10 << 20, 'b'))));
  EXPECT_EQ(cache.total_bytes(), uint64_t{64} << 20);
  EXPECT_EQ(cache.size(), 10U);
  EXPECT_FALSE(cache.get("b0"));
  cache.insert("huge", body_of(http::SharedBytes(std::string((64 << 20) + 1, 'c'))));
  EXPECT_FALSE(cache.get("huge"));
  EXPECT_EQ(cache.size(), 10U);
}

TEST(CopyRemoteResponseHeaders, KeepsTheFirstPrintableValueOfThreeNames) {
  const Headers remote{{"Set-Cookie", "a=1"},
                       {"Content-Type", "text/x"},
                       {"content-type", "second"},
                       {"Cache-Control", "no-store"},
                       {"Content-Encoding", "gzip"},
                       {"Content-Language", "d\xc3\xa9"},
                       {"Content-Disposition", "attachment;\tname=x"}};
  const auto copied = copy_remote_response_headers(remote);
  ASSERT_EQ(copied.size(), 2U);
  EXPECT_EQ(copied[0].name, "content-type");
  EXPECT_EQ(copied[0].value, "text/x");
  EXPECT_EQ(copied[1].name, "content-disposition");
  EXPECT_EQ(copied[1].value, "attachment;\tname=x");
}

// The request head a scripted peer received, read byte by byte up to its blank line.
std::string read_head(corvane::testing::tcp::socket& socket) {
  std::string head;
  char c;
  boost::system::error_code ec;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (boost::asio::read(socket, boost::asio::buffer(&c, 1), ec) != 1) break;
    head.push_back(c);
  }
  return head;
}

void send(corvane::testing::tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
}

class RemoteSourceTest : public ::testing::Test {
 protected:
  RemoteSourceTest() { ::setenv("http_proxy", "http://127.0.0.1:1", 1); }  // must be ignored
  ~RemoteSourceTest() override { ::unsetenv("http_proxy"); }

  std::shared_ptr<RemoteSource> make(RemoteSettings settings = {}) {
    return std::make_shared<RemoteSource>(true, settings, base::real_clock());
  }
  std::optional<ResponseContent> fetch(const std::shared_ptr<RemoteSource>& source, const std::string& url) {
    return runtime.run(source->fetch("rule-1", url));
  }
  std::vector<corvane::testing::LogLine> warnings() const {
    std::vector<corvane::testing::LogLine> out;
    for (auto& line : logs.lines())
      if (line.level >= spdlog::level::warn) out.push_back(line);
    return out;
  }

  corvane::testing::LogCapture logs{base::named_logger("corvane_core::rules::map_local"),
                                    spdlog::level::info};
  corvane::testing::Runtime runtime;
};

TEST_F(RemoteSourceTest, TwoConcurrentRequestsMakeOneFetch) {
  std::shared_ptr<RemoteSource> source = make();
  std::string url;
  corvane::testing::Recorded seen;
  corvane::testing::ScriptedServer server([&](corvane::testing::tcp::socket& socket) {
    seen.append(read_head(socket));
    // Answers once the second request waits behind this one.
    while (source->waiting_fetches(url) < 1 && !server.stopping()) std::this_thread::yield();
    send(socket,
         "HTTP/1.1 404 Not Found\r\nContent-Type: application/problem+json\r\nSet-Cookie: s=1\r\n"
         "Content-Length: 2\r\n\r\n{}");
  });
  url = fmt::format("http://127.0.0.1:{}/missing", server.port());
  using namespace boost::asio::experimental::awaitable_operators;
  auto both =
      runtime.run([&]() -> boost::asio::awaitable<
                            std::pair<std::optional<ResponseContent>, std::optional<ResponseContent>>> {
        auto first = source->fetch("a", url);
        auto second = source->fetch("b", url);
        auto [x, y] = co_await (std::move(first) && std::move(second));
        co_return std::pair{std::move(x), std::move(y)};
      }());
  EXPECT_EQ(server.accepted(), 1);
  ASSERT_TRUE(both.first && both.second);
  for (const auto* answer : {&*both.first, &*both.second}) {
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body.view(), "{}");
    EXPECT_EQ(answer->headers,
              (Headers{{"content-type", "application/problem+json"}, {"Content-Length", "2"}}));
  }
  const std::string head = seen.bytes();
  EXPECT_TRUE(head.starts_with("GET /missing HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\naccept-encoding: identity\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nuser-agent: Corvane Map Local\r\n"), std::string::npos) << head;
  EXPECT_EQ(source->cached_entries(), 1U);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RemoteSourceTest, FollowsARedirectChainAndKeepsTheLastHead) {
  std::shared_ptr<RemoteSource> source = make();
  corvane::testing::ScriptedServer server([&](corvane::testing::tcp::socket& socket) {
    for (;;) {
      const std::string head = read_head(socket);
      if (head.starts_with("GET /a ")) {
        send(socket,
             "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
      } else if (head.starts_with("GET /b ")) {
        send(socket, "HTTP/1.1 301 Moved\r\nLocation: /data.json\r\nContent-Length: 0\r\n\r\n");
      } else if (head.starts_with("GET /data.json ")) {
        send(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n");
        return;  // curl keeps the connection for reuse: the script must not wait for it
      } else {
        return;
      }
    }
  });
  const auto answer = fetch(source, fmt::format("http://127.0.0.1:{}/a", server.port()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.view(), "[1]");
  // The first response's content-type is gone with it; the type comes from the URL as written.
  EXPECT_EQ(answer->headers,
            (Headers{{"Content-Type", "application/octet-stream"}, {"Content-Length", "3"}}));
}

TEST_F(RemoteSourceTest, RefusesADeclaredLengthAboveTheLimitUnreadAndGivesUpOnTime) {
  std::shared_ptr<RemoteSource> source = make(RemoteSettings{1000ms, 1500ms});
  corvane::testing::ScriptedServer server([&](corvane::testing::tcp::socket& socket) {
    const std::string head = read_head(socket);
    if (head.starts_with("GET /big ")) {
      send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n");
      // No body byte is sent: the client must end the exchange on the head alone.
      char c;
      boost::system::error_code ec;
      boost::asio::read(socket, boost::asio::buffer(&c, 1), ec);
      return;
    }
    // /slow: never answers until the client gives up.
    char c;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::buffer(&c, 1), ec);
  });
  EXPECT_FALSE(fetch(source, fmt::format("http://127.0.0.1:{}/big", server.port())));
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].text, "Map Local remote response exceeds the size limit (rule_id=rule-1)");
  EXPECT_FALSE(fetch(source, fmt::format("http://127.0.0.1:{}/slow", server.port())));
  lines = warnings();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[1].text.starts_with("Map Local remote fetch failed: ")) << lines[1].text;
  EXPECT_EQ(source->cached_entries(), 0U);
}

TEST_F(RemoteSourceTest, AScratchManagersSourceHasNoClient) {
  auto source = std::make_shared<RemoteSource>(false, RemoteSettings{}, base::real_clock());
  EXPECT_FALSE(source->has_client());
  EXPECT_FALSE(fetch(source, "http://127.0.0.1:1/x"));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], (corvane::testing::LogLine{spdlog::level::err,
                                                 "Map Local remote client is unavailable (rule_id=rule-1)"}));
}

}  // namespace
}  // namespace corvane::rules
