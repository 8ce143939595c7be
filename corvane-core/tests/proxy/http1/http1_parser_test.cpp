// The HTTP/1.1 parser fed in every split: fields kept raw, bodies streamed, ambiguous framing
// refused, head bounds, early end of stream, CONNECT and upgrade heads, and persistence.
#include <gtest/gtest.h>

#include "base/limits.h"
#include "proxy/http1/parser.h"

namespace corvane::proxy::http1 {
namespace {

struct Parsed {
  bool ok = true;
  TransportError error;
  std::string body;
  std::size_t leftover = 0;  // bytes behind the message, left for the next reader
};

// Feeds `wire` in pieces of at most `step` bytes, the way a socket may deliver it, re-offering
// unconsumed bytes with the next piece; `eof` tells the parser the peer closed afterwards.
template <class Parser>
Parsed feed(Parser& p, std::string_view wire, std::size_t step, bool eof = false) {
  Parsed out;
  std::string pending;
  std::size_t pos = 0;
  while (!p.done()) {
    if (pos < wire.size()) {
      auto n = std::min(step, wire.size() - pos);
      pending.append(wire.substr(pos, n));
      pos += n;
    }
    while (!p.done()) {
      auto r = p.put(pending);
      if (!r) {
        out.ok = false;
        out.error = r.error();
        return out;
      }
      out.body.append(r->body);
      pending.erase(0, r->consumed);
      if (r->consumed == 0) break;
    }
    if (pos == wire.size() && !p.done()) {
      if (!eof) break;
      auto e = p.put_eof();
      if (!e) {
        out.ok = false;
        out.error = e.error();
      }
      break;
    }
  }
  out.leftover = pending.size() + (wire.size() - pos);
  return out;
}

constexpr std::string_view kBrowserGet =
    "GET http://example.test/path?q=1 HTTP/1.1\r\n"
    "Host: example.test\r\n"
    "User-Agent: Mozilla/5.0\r\n"
    "Accept: text/html\r\n"
    "Cookie: a=1\r\n"
    "X-Mixed-Case: v1\r\n"
    "cookie: b=2\r\n"
    "\r\n";

TEST(RequestParser, KeepsNamesValuesOrderAndCaseRawInEverySplit) {
  for (std::size_t step : {kBrowserGet.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    RequestParser p;
    auto r = feed(p, kBrowserGet, step);
    ASSERT_TRUE(r.ok) << step;
    ASSERT_TRUE(p.done());
    EXPECT_EQ(p.head().method, "GET");
    EXPECT_EQ(p.head().target, "http://example.test/path?q=1");
    EXPECT_EQ(p.head().version, 11u);
    HeaderList expected = {{"Host", "example.test"}, {"User-Agent", "Mozilla/5.0"}, {"Accept", "text/html"},
                           {"Cookie", "a=1"},        {"X-Mixed-Case", "v1"},        {"cookie", "b=2"}};
    EXPECT_EQ(p.head().headers, expected);
    EXPECT_EQ(p.framing(), BodyFraming::None);
    EXPECT_TRUE(p.keep_alive());
  }
}

TEST(RequestParser, StreamsBodiesInPiecesAndLeavesTheNextMessage) {
  struct Case {
    const char* name;
    std::string wire;
    std::string body;
    BodyFraming framing;
    HeaderList trailers;
  };
  const Case cases[] = {
      {"length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
       "hello world",
       BodyFraming::Length,
       {}},
      {"chunked with extension and trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n "
       "world\r\n0\r\n"
       "X-Sum: 9\r\n\r\n",
       "hello world",
       BodyFraming::Chunked,
       {{"X-Sum", "9"}}},
      {"zero length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "", BodyFraming::None, {}},
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      RequestParser p;
      auto r = feed(p, c.wire + next, step);
      ASSERT_TRUE(r.ok) << c.name << " " << r.error.text();
      EXPECT_TRUE(p.done()) << c.name;
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(p.framing(), c.framing) << c.name;
      EXPECT_EQ(p.trailers(), c.trailers) << c.name;
      EXPECT_EQ(r.leftover, next.size()) << c.name << " step " << step;
    }
  }
}

TEST(RequestParser, RefusesAmbiguousOrBrokenFraming) {
  const char* cases[] = {
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\n\r\n",
      "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\nGET / HTTP/1.1\r\n\r\n",
  };
  for (const char* wire : cases) {
    RequestParser p;
    auto r = feed(p, wire, 2);
    EXPECT_FALSE(r.ok) << wire;
    EXPECT_EQ(r.error.kind, TransportError::Kind::Malformed) << wire;
  }
}

TEST(RequestParser, BoundsHeadSizeAndFieldCount) {
  std::string many = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= base::kClientLimits.max_header_count; ++i)
    many += "X-" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  std::string big =
      "GET / HTTP/1.1\r\nCookie: " + std::string(base::kClientLimits.head_bytes, 'c') + "\r\n\r\n";
  for (const auto& wire : {many, big}) {
    RequestParser p;
    auto r = feed(p, wire, 65536);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.kind, TransportError::Kind::TooLarge);
  }
  // A head just under the count limit is fine.
  std::string ok = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < base::kClientLimits.max_header_count; ++i)
    ok += "X-" + std::to_string(i) + ": v\r\n";
  RequestParser p;
  EXPECT_TRUE(feed(p, ok + "\r\n", 100).ok);
  EXPECT_EQ(p.head().headers.size(), base::kClientLimits.max_header_count);
}

TEST(RequestParser, EndOfStreamMidMessageIsIncomplete) {
  for (const char* wire : {"GET / HTTP/1.1\r\nHost:", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
                           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"}) {
    RequestParser p;
    auto r = feed(p, wire, 3, true);
    ASSERT_FALSE(r.ok) << wire;
    EXPECT_EQ(r.error.kind, TransportError::Kind::Incomplete) << wire;
  }
  RequestParser untouched;
  EXPECT_EQ(untouched.put_eof().error().kind, TransportError::Kind::Incomplete);
}

TEST(RequestParser, ConnectAndUpgradeHeadsEndAtTheHeadAndKeepTheBytesBehind) {
  RequestParser p;
  auto r = feed(p, "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n\x16\x03\x01", 1);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(p.done());
  EXPECT_EQ(p.head().target, "example.test:443");
  EXPECT_EQ(r.leftover, 3u);
}

TEST(RequestParser, PersistenceFollowsVersionAndConnection) {
  struct Case {
    const char* wire;
    bool keep_alive;
  };
  const Case cases[] = {{"GET / HTTP/1.1\r\n\r\n", true},
                        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
                        {"GET / HTTP/1.0\r\n\r\n", false},
                        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true}};
  for (const auto& c : cases) {
    RequestParser p;
    ASSERT_TRUE(feed(p, c.wire, 100).ok);
    EXPECT_EQ(p.keep_alive(), c.keep_alive) << c.wire;
  }
}

TEST(ResponseParser, FramesBodiesByStatusMethodAndFields) {
  struct Case {
    const char* name;
    std::string wire;
    bool no_body;
    bool eof;
    std::string body;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, false, "abc", 200},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, true, "all of it", 200},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, false,
       "abc", 200},
      {"head answer", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, false, "", 200},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, false, "", 204},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", false, false, "", 304},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n", false, false, "", 100},
      {"reason kept raw", "HTTP/1.1 599 Odd Reason\r\nContent-Length: 0\r\n\r\n", false, false, "", 599},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      ResponseParser p(c.no_body);
      auto r = feed(p, c.wire, step, c.eof);
      ASSERT_TRUE(r.ok) << c.name << " " << r.error.text();
      EXPECT_TRUE(p.done()) << c.name;
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(p.head().status, c.status) << c.name;
    }
  }
  ResponseParser odd;
  ASSERT_TRUE(feed(odd, "HTTP/1.1 599 Odd Reason\r\n\r\n", 100).ok);
  EXPECT_EQ(odd.head().reason, "Odd Reason");
}

// An answer head is bounded by the upstream side's limits.
TEST(ResponseParser, BoundsHeadSizeAndFieldCount) {
  const auto& limits = base::kUpstreamLimits;
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (std::size_t i = 0; i <= limits.max_header_count; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  std::string big = "HTTP/1.1 200 OK\r\nSet-Cookie: " + std::string(limits.head_bytes, 'c') + "\r\n\r\n";
  for (const auto& wire : {many, big}) {
    ResponseParser p;
    auto r = feed(p, wire, 65536);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.kind, TransportError::Kind::TooLarge);
  }
}

}  // namespace
}  // namespace corvane::proxy::http1
