// Answers the proxy writes itself: exact plain-text errors, headers built from pairs, benign
// connection errors, and bodies collected up to their limit.
#include <gtest/gtest.h>

#include "http/answers.h"
#include "http/body_collect.h"
#include "http/body_limit.h"
#include "test_util.h"

namespace corvane::proxy {
namespace {

using testing::run;
using testing::ScriptedBody;

TEST(ErrorResponse, IsPlainTextWithTheExactBytes) {
  boost::asio::io_context io;
  auto r = http::error_response(403, "Request blocked by block list rule");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.headers, (HeaderList{{"content-type", "text/plain"}}));
  EXPECT_EQ(r.body->exact_size(), 34u);
  EXPECT_EQ(run(io, testing::drain(*r.body)), "Request blocked by block list rule");

  auto owned = http::error_response(499, std::string("Request cancelled by breakpoint"));
  EXPECT_EQ(owned.status, 499);
  EXPECT_EQ(run(io, testing::drain(*owned.body)), "Request cancelled by breakpoint");

  // An empty text has no data frame at all and an exact size of 0.
  auto empty = http::error_response(502, std::string());
  EXPECT_EQ(empty.body->exact_size(), 0u);
  EXPECT_TRUE(empty.body->is_end_stream());
  auto first = run(io, empty.body->next_frame());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
}

TEST(BuildResponseWithHeaders, SkipsInvalidPairsAndKeepsTheRestInOrder) {
  HeaderList in = {{"A", "1"}, {"Bad", "line\nfeed"}, {"bad name", "x"}, {"B", "caf\xc3\xa9"}, {"A", "2"}};
  auto r = http::build_response_with_headers(201, in, http::empty_body());
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers, (HeaderList{{"A", "1"}, {"B", "caf\xc3\xa9"}, {"A", "2"}}));

  HeaderList too_many(http::kMaxResponseHeaders + 1, {"x", "y"});
  auto fallback = http::build_response_with_headers(404, too_many, http::full_body(std::string("body")));
  EXPECT_EQ(fallback.status, 200);
  EXPECT_TRUE(fallback.headers.empty());
  EXPECT_EQ(fallback.body->exact_size(), 0u);
}

TEST(BenignConnectionErrors, AreClientBehaviourNotFaults) {
  using Kind = TransportError::Kind;
  auto io = [](std::errc e) {
    TransportError t;
    t.io = std::make_error_code(e);
    return t;
  };
  EXPECT_TRUE(http::is_benign_connection_error({Kind::Incomplete, {}, {}}));
  EXPECT_TRUE(http::is_benign_connection_error({Kind::Canceled, {}, {}}));
  EXPECT_TRUE(http::is_benign_connection_error({Kind::Closed, {}, {}}));
  EXPECT_TRUE(
      http::is_benign_connection_error({Kind::Service, {}, "Connection closed by block list rule r1"}));
  EXPECT_TRUE(http::is_benign_connection_error(io(std::errc::broken_pipe)));
  EXPECT_TRUE(http::is_benign_connection_error(io(std::errc::connection_reset)));
  EXPECT_FALSE(http::is_benign_connection_error(io(std::errc::timed_out)));
  EXPECT_FALSE(http::is_benign_connection_error({Kind::Malformed, {}, "bad method"}));
}

struct CollectCase {
  const char* name;
  std::deque<ScriptedBody::Step> steps;
  std::uint64_t limit;
  std::optional<std::string> body;    // set: collected
  std::optional<std::uint64_t> over;  // set: limit exceeded with this count
};

TEST(CollectBounded, HoldsAtMostTheLimit) {
  const CollectCase cases[] = {
      {"over by a whole chunk", {"aaaaaa", "bbbbbb"}, 10, std::nullopt, 12},
      {"exactly the limit", {"aaaa", "bbbbbb"}, 10, "aaaabbbbbb", std::nullopt},
      {"no data", {}, 10, "", std::nullopt},
      {"trailers dropped", {"a", "b", "c", HeaderList{{"x-t", "1"}}}, 10, "abc", std::nullopt},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    auto body = std::make_unique<ScriptedBody>(c.steps);
    auto out = run(io, body_limit::collect_bounded(std::move(body), c.limit));
    if (c.body) {
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(out->view(), *c.body) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().kind, BodyCollectError::Kind::LimitExceeded) << c.name;
      EXPECT_EQ(out.error().observed, *c.over) << c.name;
    }
  }
}

TEST(CollectBounded, StopsReadingAtTheLimitAndPassesReadErrorsOn) {
  boost::asio::io_context io;
  // Announcing far more than the limit is no refusal by itself; the data decides.
  auto body = std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{"12345", "678901", "never read"},
                                             100u << 20);
  auto* raw = body.get();
  std::unique_ptr<BodyStream> owned = std::move(body);
  auto keep = std::shared_ptr<BodyStream>(std::move(owned));
  struct Forward final : BodyStream {
    std::shared_ptr<BodyStream> inner;
    boost::asio::awaitable<BodyResult> next_frame() override { return inner->next_frame(); }
    bool is_end_stream() const override { return inner->is_end_stream(); }
    std::optional<std::uint64_t> exact_size() const override { return inner->exact_size(); }
  };
  auto fwd = std::make_unique<Forward>();
  fwd->inner = keep;
  auto out = run(io, body_limit::collect_bounded(std::move(fwd), 10));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().observed, 11u);
  EXPECT_EQ(raw->polls, 2);

  auto failing = std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{"ab", testing::reset_error()});
  auto failed = run(io, body_limit::collect_bounded(std::move(failing), 10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, BodyCollectError::Kind::ReadFailed);
  EXPECT_EQ(failed.error().error.io, std::errc::connection_reset);
}

TEST(BodyCollectSteps, MapOutcomesToBodyOrPlainTextRefusal) {
  boost::asio::io_context io;
  auto limit = [](std::uint64_t n) {
    return std::expected<SharedBytes, BodyCollectError>(
        std::unexpected(BodyCollectError{BodyCollectError::Kind::LimitExceeded, n, {}}));
  };
  auto failed = std::expected<SharedBytes, BodyCollectError>(
      std::unexpected(BodyCollectError{BodyCollectError::Kind::ReadFailed, 0, testing::reset_error()}));

  auto ok = http::handle_request_body_collect(SharedBytes(std::string()), "POST", "http://h/", "request");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());

  struct Case {
    std::expected<SharedBytes, Response> result;
    std::uint16_t status;
    std::string text;
  };
  Case cases[] = {
      {http::handle_request_body_collect(limit(52'500'000), "POST", "http://h/", "request"), 413,
       "Request body exceeds the proxy's buffered body limit"},
      {http::handle_response_body_collect(limit(52'428'801), "GET", "http://h/", "response"), 502,
       "Upstream response body exceeded the proxy's buffered body limit"},
      // A body that broke off is refused, never passed on as if it were empty.
      {http::handle_request_body_collect(failed, "POST", "http://h/", "request"), 400,
       "Failed to read request body"},
      {http::handle_response_body_collect(failed, "GET", "http://h/", "MITM response"), 502,
       "Failed to read upstream response body"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result);
    auto& r = c.result.error();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, (HeaderList{{"content-type", "text/plain"}}));
    EXPECT_EQ(run(io, testing::drain(*r.body)), c.text);
  }
}

}  // namespace
}  // namespace corvane::proxy
