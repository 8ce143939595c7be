// Building the forwarded request: origin and absolute targets, cookies, Expect, hop-by-hop and
// upgrade fields, invalid fields dropped, logged values cut or redacted, and keep-alive.
#include "proxy/upstream/forward.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "http/answers.h"
#include "proxy/test_util.h"

namespace corvane::proxy::upstream {
namespace {

using pool::PoolScheme;

ForwardTarget h1(std::string_view path = "/", std::uint16_t port = 80, PoolScheme scheme = PoolScheme::Http) {
  return ForwardTarget{"GET", path, scheme, "example.com", port, UpstreamVersion::Http1};
}

pool::UpstreamRequest build(const ForwardTarget& target, const HeaderList& headers,
                            std::optional<SharedBytes> body = std::nullopt) {
  auto r = build_forward_request(target, headers, std::move(body));
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : pool::UpstreamRequest{};
}

TEST(ForwardTarget, OriginAndAbsoluteForms) {
  struct Case {
    ForwardTarget target;
    std::string uri;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {h1("/a?b=1"), "/a?b=1", "example.com"},
      {h1("/a", 8080), "/a", "example.com:8080"},
      {h1("", 443, PoolScheme::Https), "/", "example.com"},
      {h1("*"), "/*", "example.com"},
      {{"GET", "", PoolScheme::Https, "example.com", 443, UpstreamVersion::Http2},
       "https://example.com/",
       {}},
      {{"GET", "/x", PoolScheme::Https, "::1", 8443, UpstreamVersion::Http2}, "https://[::1]:8443/x", {}},
      {{"GET", "/x", PoolScheme::Http, "[::1]", 8080, UpstreamVersion::Http2}, "http://[::1]:8080/x", {}},
  };
  for (const auto& c : cases) {
    auto req = build(c.target, {{"Host", "client.example"}});
    EXPECT_EQ(req.target, c.uri);
    auto host = find_header(req.headers, "host");
    EXPECT_EQ(host ? std::optional<std::string>(std::string(*host)) : std::nullopt, c.host) << c.uri;
    EXPECT_EQ(req.headers.size(), c.host ? 1u : 0u);
  }
}

TEST(ForwardTarget, UnusableTargetIsA400) {
  auto r = build_forward_request(h1("/a b"), {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
}

TEST(ForwardHeaders, CookiesJoinedForHttp1Only) {
  HeaderList headers = {{"Cookie", " a=1 "}, {"X-One", "1"}, {"cookie", "b=2"}, {"Cookie", "  "}};
  auto req = build(h1(), headers);
  EXPECT_EQ(req.headers, (HeaderList{{"Cookie", "a=1; b=2"}, {"X-One", "1"}, {"Host", "example.com"}}));

  ForwardTarget two = h1();
  two.version = UpstreamVersion::Http2;
  auto h2req = build(two, headers);
  EXPECT_EQ(h2req.headers, headers);

  auto single = build(h1(), {{"Cookie", " a=1 "}});
  EXPECT_EQ(single.headers.front(), (HeaderPair{"Cookie", " a=1 "}));
}

TEST(ForwardHeaders, ExpectKeptOnlyForAStreamingBody) {
  HeaderList headers = {{"Expect", "100-continue"}, {"X", "1"}};
  auto buffered = build(h1(), headers, SharedBytes(std::string("hello")));
  EXPECT_FALSE(find_header(buffered.headers, "expect"));
  EXPECT_EQ(find_header(buffered.headers, "content-length"), "5");

  auto streamed = build_forward_request_with_body(
      h1(), {{"Expect", "foo, 100-Continue"}},
      std::make_unique<testing::ScriptedBody>(std::deque<testing::ScriptedBody::Step>{std::string("x")}),
      false);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(find_header(streamed->headers, "expect"), "100-continue");
  EXPECT_FALSE(find_header(streamed->headers, "content-length"));

  auto other = build_forward_request_with_body(h1(), {{"Expect", "something"}}, http::empty_body(), false);
  EXPECT_FALSE(find_header(other->headers, "expect"));
}

// Only the named fields of one hop and those the Connection header lists stay behind; any other
// field, one whose name merely starts as a proxy's do included, reaches the origin.
TEST(ForwardHeaders, HopByHopDropped) {
  HeaderList headers = {{"Connection", "keep-alive, X-Custom"},
                        {"Keep-Alive", "timeout=5"},
                        {"X-Custom", "a"},
                        {"x-custom", "b"},
                        {"TE", "trailers"},
                        {"Trailer", "X"},
                        {"Transfer-Encoding", "chunked"},
                        {"Content-Length", "3"},
                        {"Proxy-Authorization", "Basic x"},
                        {"Proxy-Authenticate", "Basic"},
                        {"Proxy-Connection", "keep-alive"},
                        {"Proxy-Foo", "1"},
                        {"Accept", "*/*"}};
  auto req = build(h1(), headers);
  EXPECT_EQ(req.headers, (HeaderList{{"Proxy-Foo", "1"}, {"Accept", "*/*"}, {"Host", "example.com"}}));
  // An Upgrade field means nothing to an HTTP/2 origin: the same fields stay behind there.
  headers.emplace_back("Upgrade", "websocket");
  ForwardTarget h2{"GET", "/", PoolScheme::Https, "example.com", 443, UpstreamVersion::Http2};
  EXPECT_EQ(build(h2, headers).headers, (HeaderList{{"Proxy-Foo", "1"}, {"Accept", "*/*"}}));
}

// An upgrade goes on with every field of its hop, the Connection header and the fields it names
// as sent; the length and the proxy's credentials stay behind even then.
TEST(ForwardHeaders, UpgradeKeepsItsHopFields) {
  HeaderList headers = {{"Connection", "Upgrade, keep-alive, X-Custom"},
                        {"Upgrade", "websocket"},
                        {"Sec-WebSocket-Key", "k"},
                        {"Keep-Alive", "timeout=5"},
                        {"Trailer", "X-Sum"},
                        {"X-Custom", "a"},
                        {"Content-Length", "0"},
                        {"Proxy-Authorization", "Basic x"}};
  auto req = build(h1(), headers);
  EXPECT_EQ(req.headers, (HeaderList{{"Connection", "Upgrade, keep-alive, X-Custom"},
                                     {"Upgrade", "websocket"},
                                     {"Sec-WebSocket-Key", "k"},
                                     {"Keep-Alive", "timeout=5"},
                                     {"Trailer", "X-Sum"},
                                     {"X-Custom", "a"},
                                     {"Host", "example.com"}}));
}

TEST(ForwardHeaders, InvalidHeaderDroppedRequestStillBuilt) {
  auto req = build(h1(), {{"X-Bad", "a\nb"}, {"Bad Name", "v"}, {"X-Ok", "v"}});
  EXPECT_EQ(req.headers, (HeaderList{{"X-Ok", "v"}, {"Host", "example.com"}}));
}

TEST(ForwardHeaders, LoggedValuesAreCutOrRedacted) {
  EXPECT_EQ(loggable_value("Authorization", "Bearer secret"), "[redacted]");
  EXPECT_EQ(loggable_value("cookie", "sid=1"), "[redacted]");
  EXPECT_EQ(loggable_value("X-Api-Key", "k"), "[redacted]");
  std::string long_value(63, 'a');
  long_value += "\xC3\xA9tail";  // a two-byte character across the 64-byte mark
  EXPECT_EQ(loggable_value("X-Note", long_value), std::string(63, 'a'));
  EXPECT_EQ(loggable_value("X-Note", "short"), "short");
}

TEST(KeepAlive, ByVersionAndConnection) {
  struct Case {
    unsigned version;
    HeaderList headers;
    bool keep;
  };
  const Case cases[] = {
      {10, {}, false},
      {10, {{"Connection", "Keep-Alive"}}, true},
      {11, {}, true},
      {11, {{"connection", "foo, CLOSE"}}, false},
      {11, {{"connection", "close\x01"}}, true},  // not visible text: not examined
      {20, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(response_is_keep_alive(c.version, c.headers), c.keep);
}

TEST(ErrorChain, SkipsEmptyAndRepeatedCauses) {
  std::vector<std::string> repeated = {"connection refused", ""};
  EXPECT_EQ(format_error_chain("error trying to connect: connection refused", repeated),
            "error trying to connect: connection refused");
  std::vector<std::string> distinct = {"b", "c"};
  EXPECT_EQ(format_error_chain("a", distinct), "a: b: c");
}

}  // namespace
}  // namespace corvane::proxy::upstream
