// Writing HTTP/1.1: response and request framing, exact head bytes, chunks and trailers, and the
// IMF-fixdate Date.
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "proxy/http1/serializer.h"

namespace corvane::proxy::http1 {
namespace {

std::string head_bytes(ResponseHead head, const RequestFacts& req, std::optional<std::uint64_t> size,
                       Framing* framing = nullptr, NameCase name_case = NameCase::Lower) {
  auto f = frame_response(head, req, size);
  if (framing) *framing = f;
  std::string out;
  write_response_head(out, head, {name_case, "Tue, 15 Dec 2026 19:22:56 GMT"});
  return out;
}

TEST(ResponseFraming, FollowsStatusMethodVersionAndBodySize) {
  struct Case {
    const char* name;
    std::uint16_t status;
    HeaderList headers;
    RequestFacts request;
    std::optional<std::uint64_t> size;
    BodyFraming body;
    bool keep_alive;
    std::string fields;  // framing and persistence fields expected, in order, after the given ones
  };
  const RequestFacts get11{"GET", 11, true};
  const Case cases[] = {
      {"exact size", 200, {}, get11, 5, BodyFraming::Length, true, "content-length: 5\r\n"},
      {"empty body", 200, {}, get11, 0, BodyFraming::Length, true, "content-length: 0\r\n"},
      {"unknown size",
       200,
       {},
       get11,
       std::nullopt,
       BodyFraming::Chunked,
       true,
       "transfer-encoding: chunked\r\n"},
      {"length from the head",
       200,
       {{"Content-Length", "7"}},
       get11,
       std::nullopt,
       BodyFraming::Length,
       true,
       "content-length: 7\r\n"},
      {"exact size beats a stale head",
       200,
       {{"Content-Length", "7"}, {"content-length", "7"}},
       get11,
       3,
       BodyFraming::Length,
       true,
       "content-length: 3\r\n"},
      {"never both framings",
       200,
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "4"}},
       get11,
       std::nullopt,
       BodyFraming::Length,
       true,
       "content-length: 4\r\n"},
      {"conflicting lengths are dropped",
       200,
       {{"Content-Length", "4, 5"}},
       get11,
       std::nullopt,
       BodyFraming::Chunked,
       true,
       "transfer-encoding: chunked\r\n"},
      {"HTTP/1.0 client, unknown size",
       200,
       {},
       {"GET", 10, false},
       std::nullopt,
       BodyFraming::UntilClose,
       false,
       ""},
      {"HTTP/1.0 keep-alive client",
       200,
       {},
       {"GET", 10, true},
       2,
       BodyFraming::Length,
       true,
       "content-length: 2\r\nconnection: keep-alive\r\n"},
      {"client asked to close",
       200,
       {},
       {"GET", 11, false},
       2,
       BodyFraming::Length,
       false,
       "content-length: 2\r\nconnection: close\r\n"},
      {"HEAD keeps the announced length",
       200,
       {{"Content-Length", "100"}},
       {"HEAD", 11, true},
       0,
       BodyFraming::None,
       true,
       "content-length: 100\r\n"},
      {"HEAD of a known body",
       403,
       {},
       {"HEAD", 11, true},
       34,
       BodyFraming::None,
       true,
       "content-length: 34\r\n"},
      {"no content",
       204,
       {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       get11,
       5,
       BodyFraming::None,
       true,
       ""},
      {"not modified keeps its length",
       304,
       {{"Content-Length", "5"}},
       get11,
       0,
       BodyFraming::None,
       true,
       "content-length: 5\r\n"},
      {"tunnel answer",
       200,
       {{"Content-Length", "0"}},
       {"CONNECT", 11, true},
       0,
       BodyFraming::None,
       true,
       ""},
      {"switching protocols",
       101,
       {{"Upgrade", "websocket"}, {"Connection", "upgrade"}},
       get11,
       0,
       BodyFraming::None,
       true,
       ""},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    head.status = c.status;
    head.headers = c.headers;
    Framing f;
    auto bytes = head_bytes(head, c.request, c.size, &f);
    EXPECT_EQ(f.body, c.body) << c.name;
    EXPECT_EQ(f.keep_alive, c.keep_alive) << c.name;
    // Only the framing and persistence fields are of interest here.
    std::string fields;
    std::size_t pos = bytes.find("\r\n") + 2;
    while (true) {
      auto end = bytes.find("\r\n", pos);
      auto line = bytes.substr(pos, end - pos);
      if (line.empty()) break;
      if (line.starts_with("content-length") || line.starts_with("transfer-encoding") ||
          (line.starts_with("connection") && c.status != 101))
        fields += line + "\r\n";
      pos = end + 2;
    }
    EXPECT_EQ(fields, c.fields) << c.name;
  }
}

TEST(ResponseHeadWriter, WritesExactBytes) {
  ResponseHead head;
  head.status = 502;
  head.headers = {{"Content-Type", "text/plain"}, {"X-Bad", "a\r\nInjected: 1"}, {"bad name", "x"}};
  EXPECT_EQ(head_bytes(head, {"GET", 11, true}, 9),
            "HTTP/1.1 502 Bad Gateway\r\n"
            "content-type: text/plain\r\n"
            "content-length: 9\r\n"
            "date: Tue, 15 Dec 2026 19:22:56 GMT\r\n"
            "\r\n");

  ResponseHead odd;
  odd.status = 499;
  odd.headers = {{"date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"x-corvane-health", "t"}};
  EXPECT_EQ(head_bytes(odd, {"GET", 11, true}, 0, nullptr, NameCase::Title),
            "HTTP/1.1 499 \r\n"
            "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
            "X-Corvane-Health: t\r\n"
            "Content-Length: 0\r\n"
            "\r\n");

  // Long names in every spelling, hyphens doubled or at an end: each word's first letter upper case.
  ResponseHead names;
  names.status = 204;
  names.headers = {{"x-FORWARDED-for-SOMETHING", "1"}, {"-access--CONTROL-", "2"}, {"x-1a-b", "3"}};
  EXPECT_EQ(head_bytes(names, {"GET", 11, true}, 0, nullptr, NameCase::Title),
            "HTTP/1.1 204 No Content\r\n"
            "X-Forwarded-For-Something: 1\r\n"
            "-Access--Control-: 2\r\n"
            "X-1a-B: 3\r\n"
            "Date: Tue, 15 Dec 2026 19:22:56 GMT\r\n"
            "\r\n");
  EXPECT_EQ(head_bytes(names, {"GET", 11, true}, 0, nullptr, NameCase::RecordedElseTitle),
            "HTTP/1.1 204 No Content\r\n"
            "x-FORWARDED-for-SOMETHING: 1\r\n"
            "-access--CONTROL-: 2\r\n"
            "X-1a-B: 3\r\n"
            "Date: Tue, 15 Dec 2026 19:22:56 GMT\r\n"
            "\r\n");
}

TEST(RequestFraming, AnnouncesBodiesTheWayOriginsExpect) {
  struct Case {
    const char* method;
    HeaderList headers;
    std::optional<std::uint64_t> size;
    std::string expected;
  };
  const Case cases[] = {
      {"GET", {{"Host", "h"}}, 0, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"POST", {{"Host", "h"}}, 0, "POST / HTTP/1.1\r\nHost: h\r\ncontent-length: 0\r\n\r\n"},
      {"POST",
       {{"Host", "h"}, {"Transfer-Encoding", "chunked"}},
       3,
       "POST / HTTP/1.1\r\nHost: h\r\ncontent-length: 3\r\n\r\n"},
      {"PUT",
       {{"Host", "h"}, {"Content-Length", "9"}},
       std::nullopt,
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n"},
      {"POST",
       {{"Host", "h"}},
       std::nullopt,
       "POST / HTTP/1.1\r\nHost: h\r\ntransfer-encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RequestHead head{c.method, "/", 11, c.headers};
    frame_request(head, c.size);
    std::string out;
    write_request_head(out, head, {NameCase::AsGiven, {}});
    EXPECT_EQ(out, c.expected) << c.method;
  }
}

// The names an origin reads: each as the client spelled it where the request records that, else
// Title-Case, whatever spelling the list holds them in by then (the proxy keeps names lower case).
TEST(RequestHeadWriter, SpellsNamesAsTheClientDidElseTitleCase) {
  const HeaderList sent = {{"X-Custom-header", "1"}, {"accept", "*/*"}, {"User-Agent", "curl"},
                           {"x-dup", "a"},           {"X-DUP", "b"},    {"ETag", "e"}};
  HeaderList kept;
  for (const auto& [name, value] : sent) kept.emplace_back(base::ascii_lowercase(name), value);
  kept.emplace_back("x-dup", "added");
  kept.emplace_back("content-length", "0");
  struct Case {
    const char* name;
    HeaderList client;  // what the record is made of; empty: no record
    std::string expected;
  };
  const Case cases[] = {
      {"recorded", sent,
       "GET / HTTP/1.1\r\nX-Custom-header: 1\r\naccept: */*\r\nUser-Agent: curl\r\nx-dup: a\r\n"
       "X-DUP: b\r\nETag: e\r\nX-Dup: added\r\nContent-Length: 0\r\n\r\n"},
      {"no record",
       {},
       "GET / HTTP/1.1\r\nX-Custom-Header: 1\r\nAccept: */*\r\nUser-Agent: curl\r\nX-Dup: a\r\n"
       "X-Dup: b\r\nEtag: e\r\nX-Dup: added\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RequestHead head{"GET", "/", 11, kept, HeaderCaseMap::record(c.client)};
    std::string out;
    write_request_head(out, head, {NameCase::Recorded, {}});
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // A client that wrote every name Title-Case leaves nothing to record.
  EXPECT_TRUE(HeaderCaseMap::record({{"Host", "h"}, {"Content-Type", "t"}, {"X-A-B", "1"}}).empty());
}

TEST(ChunkWriter, FramesPiecesAndTrailers) {
  std::string out;
  write_chunk_header(out, 26);
  out += "abcdefghijklmnopqrstuvwxyz";
  out += kCrlf;
  write_last_chunk(out, {{"X-Sum", "1"}}, {});
  EXPECT_EQ(out, "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nx-sum: 1\r\n\r\n");
}

TEST(HttpDate, IsImfFixdate) {
  using namespace std::chrono;
  EXPECT_EQ(http_date(sys_days{year{1994} / 11 / 6} + hours{8} + minutes{49} + seconds{37}),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace corvane::proxy::http1
