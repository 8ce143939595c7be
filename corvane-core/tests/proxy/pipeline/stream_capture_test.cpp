// The request body tee and the streamed answer's capture, on their own: every byte passes, the copy
// keeps to its bound, and the outcome is told exactly once however the body ends.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/limits.h"
#include "base/send_budget.h"
#include "proxy/pipeline/request_body_tee.h"
#include "proxy/pipeline/streaming_response.h"
#include "proxy/test_support.h"
#include "proxy/test_util.h"

namespace corvane::proxy::pipeline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string text(const models::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
using testing::ScriptedBody;
using Steps = std::deque<ScriptedBody::Step>;

struct Recorded {
  std::vector<TeeOutcome> outcomes;
  TeeOutcomeSink sink() {
    return [this](TeeOutcome o) { outcomes.push_back(std::move(o)); };
  }
};

std::unique_ptr<ScriptedBody> scripted(Steps steps, std::optional<std::uint64_t> size = std::nullopt) {
  return std::make_unique<ScriptedBody>(std::move(steps), size);
}

class TeeBodyTest : public ::testing::Test {
 protected:
  asio::io_context io;
  base::ManualClock clock;
  Recorded recorded;
  test::LogCapture log;
};

TEST_F(TeeBodyTest, PassesEveryFrameAndCopiesDataOnly) {
  HeaderList trailers = {{"x-checksum", "abc"}};
  TeeBody tee(scripted({std::string("hello "), std::string("world"), trailers}, 11), recorded.sink(), clock);
  EXPECT_EQ(tee.exact_size(), 11u);
  clock.advance(250ms);
  std::vector<std::string> seen;
  while (true) {
    auto frame = testing::run(io, tee.next_frame());
    ASSERT_TRUE(frame.has_value());
    if (!*frame) break;
    seen.push_back((*frame)->is_data() ? std::string((*frame)->data()) : "trailers");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"hello ", "world", "trailers"}));
  ASSERT_EQ(recorded.outcomes.size(), 1u);
  const auto& o = recorded.outcomes[0];
  ASSERT_TRUE(o.captured_body);
  EXPECT_EQ(o.captured_body->view(), "hello world");
  EXPECT_EQ(o.bytes_seen, 11u);
  EXPECT_EQ(o.elapsed, 250ms);
  // A poll after the end and the destruction tell nothing more.
  testing::run(io, tee.next_frame());
}

TEST_F(TeeBodyTest, KeepsABodyOfExactlyTheLimitAndDropsOneByteMore) {
  for (std::size_t extra : {0, 1}) {
    Recorded r;
    {
      const std::string half(base::kBodyLimits.capture_bytes / 2, 'a');
      TeeBody tee(scripted({half, half + std::string(extra, 'b')}), r.sink(), clock);
      EXPECT_EQ(testing::run(io, testing::drain(tee)).size(), base::kBodyLimits.capture_bytes + extra);
    }
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_EQ(r.outcomes[0].bytes_seen, base::kBodyLimits.capture_bytes + extra);
    EXPECT_EQ(r.outcomes[0].captured_body.has_value(), extra == 0) << extra;
  }
  EXPECT_EQ(log.find(spdlog::level::debug, "request body capture cap of 10485760 bytes hit; dropping preview")
                .size(),
            1u);
}

TEST_F(TeeBodyTest, AnEmptyBodyCopiesNothing) {
  {
    TeeBody tee(scripted({}, 0), recorded.sink(), clock);
    EXPECT_TRUE(tee.is_end_stream());
    EXPECT_EQ(testing::run(io, testing::drain(tee)), "");
  }
  ASSERT_EQ(recorded.outcomes.size(), 1u);
  EXPECT_FALSE(recorded.outcomes[0].captured_body);
  EXPECT_EQ(recorded.outcomes[0].bytes_seen, 0u);
}

TEST_F(TeeBodyTest, DestroyedHalfWayTellsThePartialCopy) {
  {
    TeeBody tee(scripted({std::string("part one "), std::string("part two")}), recorded.sink(), clock);
    testing::run(io, tee.next_frame());
    clock.advance(40ms);
    EXPECT_TRUE(recorded.outcomes.empty());
  }
  ASSERT_EQ(recorded.outcomes.size(), 1u);
  EXPECT_EQ(recorded.outcomes[0].captured_body->view(), "part one ");
  EXPECT_EQ(recorded.outcomes[0].elapsed, 40ms);
}

TEST_F(TeeBodyTest, AnInnerErrorPassesOnAfterTellingThePartialCopy) {
  TeeBody tee(scripted({std::string("abc"), testing::reset_error(), std::string("never")}), recorded.sink(),
              clock);
  EXPECT_EQ(testing::run(io, testing::drain(tee)).rfind("error: ", 0), 0u);
  ASSERT_EQ(recorded.outcomes.size(), 1u);
  EXPECT_EQ(recorded.outcomes[0].captured_body->view(), "abc");
  EXPECT_EQ(recorded.outcomes[0].bytes_seen, 3u);
}

// The capture task runs on a real runtime; the client side is driven from the test.
class CaptureStreamTest : public ::testing::Test {
 protected:
  test::Runtime runtime;
  test::LogCapture log;
  std::promise<StreamedBodyEnd> ended;

  ProxyBody start(Steps steps, std::optional<std::uint64_t> size = std::nullopt) {
    return spawn_capture_stream(runtime.executor(), "7", scripted(std::move(steps), size),
                                [this](StreamedBodyEnd end) { ended.set_value(std::move(end)); });
  }
  StreamedBodyEnd end() {
    auto future = ended.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
};

TEST_F(CaptureStreamTest, ACleanEndDeliversEveryFrameAndKeepsTheDataCopy) {
  HeaderList trailers = {{"grpc-status", "0"}};
  auto body = start({std::string("one,"), std::string("two"), trailers}, 7);
  EXPECT_EQ(body->exact_size(), 7u);
  auto frames = runtime.run([](BodyStream& b) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (true) {
      auto f = co_await b.next_frame();
      if (!f || !*f) co_return out;
      out.push_back((*f)->is_data() ? std::string((*f)->data()) : (*f)->trailers().at(0).first);
    }
  }(*body));
  EXPECT_EQ(frames, (std::vector<std::string>{"one,", "two", "grpc-status"}));
  EXPECT_TRUE(body->is_end_stream());
  EXPECT_EQ(body->exact_size(), 0u);
  auto e = end();
  EXPECT_TRUE(e.clean_end);
  EXPECT_EQ(e.total, 7u);
  ASSERT_TRUE(e.body);
  EXPECT_EQ(text(*e.body), "one,two");
}

TEST_F(CaptureStreamTest, AnUpstreamFailureEndsTheClientBodyWithAnError) {
  auto body = start({std::string("partial"), testing::reset_error()});
  EXPECT_EQ(runtime.run(testing::drain(*body)),
            "error: error reading or writing the connection: Connection reset by peer");
  auto e = end();
  EXPECT_FALSE(e.clean_end);
  EXPECT_EQ(text(*e.body), "partial");
  EXPECT_EQ(e.total, 7u);
  EXPECT_EQ(log.find(spdlog::level::debug, "Upstream response stream failed for request 7: ").size(), 1u);
}

TEST_F(CaptureStreamTest, AClientThatGoesAwayStopsTheReading) {
  Steps steps;
  for (int i = 0; i < 40; ++i) steps.push_back(std::string("frame;"));
  auto* upstream = new ScriptedBody(std::move(steps));
  auto body = spawn_capture_stream(runtime.executor(), "7", ProxyBody(upstream),
                                   [this](StreamedBodyEnd end) { ended.set_value(std::move(end)); });
  auto first = runtime.run(body->next_frame());
  ASSERT_TRUE(first && *first);
  body.reset();
  auto e = end();
  EXPECT_FALSE(e.clean_end);
  // Read no further than the queue allows: what was queued, plus the frame that found it closed.
  EXPECT_LE(e.total, (base::kBodyLimits.max_read_ahead_frame_count + 2) * 6);
  EXPECT_EQ(e.body->size(), e.total);
  EXPECT_TRUE(log.wait_for(spdlog::level::debug, "Client closed streamed response early for request 7"));
}

// The send budget's figure once the capture task has stopped reading (it no longer moves).
std::uint64_t settled_send_bytes() {
  std::uint64_t seen = base::client_send_budget().in_use();
  for (int calm = 0, tries = 0; calm < 5 && tries < 500; ++tries) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = base::client_send_budget().in_use();
    calm = now == seen ? calm + 1 : 0;
    seen = now;
  }
  return seen;
}

// A client that stops reading holds the origin back: the task reads no further than the bytes one
// answer may hold for its client, and while others' answers have spent the process's send budget,
// no further than the one frame it has in hand. Either way the client that reads again gets it all.
TEST_F(CaptureStreamTest, AClientThatStopsReadingHoldsTheOriginBack) {
  constexpr std::size_t kFrame = 64 * 1024;
  constexpr int kFrames = 40;
  for (const bool spent : {false, true}) {
    base::SendHold others;
    if (spent) others.add(base::client_send_budget().limit());
    std::promise<StreamedBodyEnd> done;
    Steps steps;
    for (int i = 0; i < kFrames; ++i) steps.push_back(std::string(kFrame, static_cast<char>('a' + i % 26)));
    auto body = spawn_capture_stream(runtime.executor(), "7", scripted(std::move(steps)),
                                     [&done](StreamedBodyEnd end) { done.set_value(std::move(end)); });
    auto first = runtime.run(body->next_frame());
    ASSERT_TRUE(first && *first);
    const std::uint64_t held = settled_send_bytes() - others.held();
    if (spent)
      EXPECT_EQ(held, kFrame) << "only the frame the client has in hand";
    else
      EXPECT_LE(held, base::kBodyLimits.read_ahead_bytes + kFrame);
    EXPECT_GE(held, kFrame);
    const std::string rest = runtime.run(testing::drain(*body));
    EXPECT_EQ(rest.size(), (kFrames - 1) * kFrame) << spent;
    EXPECT_EQ(rest.substr(rest.size() - kFrame),
              std::string(kFrame, static_cast<char>('a' + (kFrames - 1) % 26)));
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get().clean_end);
    body.reset();
    EXPECT_EQ(settled_send_bytes(), others.held()) << "every byte given back";
  }
}

TEST_F(CaptureStreamTest, ABodyPastTheCaptureLimitStreamsWholeAndKeepsNoCopy) {
  Steps steps;
  const std::string mib(1 << 20, 'z');
  for (int i = 0; i < 20; ++i) steps.push_back(mib);
  auto body = start(std::move(steps));
  EXPECT_EQ(runtime.run(testing::drain(*body)).size(), 20u << 20);
  auto e = end();
  EXPECT_TRUE(e.clean_end);
  EXPECT_EQ(e.total, 20u << 20);
  EXPECT_FALSE(e.body);
  EXPECT_EQ(log.find(spdlog::level::debug,
                     "Stopping retained response body capture for request 7 after 10485760 bytes")
                .size(),
            1u);
}

// A body that yields one frame, then throws where it would read the next.
class ThrowingBody final : public BodyStream {
 public:
  asio::awaitable<BodyResult> next_frame() override {
    if (reads_++ == 0) co_return std::optional<BodyFrame>(BodyFrame::owned("partial"));
    throw std::runtime_error("decoder state lost");
  }
  bool is_end_stream() const override { return false; }
  std::optional<std::uint64_t> exact_size() const override { return std::nullopt; }

 private:
  int reads_ = 0;
};

// What the task throws never leaves the client or the store waiting: a throwing body ends like a
// failed one, and a throwing end sink is logged once the client has its whole body.
TEST_F(CaptureStreamTest, WhatTheTaskThrowsIsLoggedAndTheClientBodyStillEnds) {
  {
    auto body = spawn_capture_stream(runtime.executor(), "7", std::make_unique<ThrowingBody>(),
                                     [this](StreamedBodyEnd end) { ended.set_value(std::move(end)); });
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the store was never told";
    auto e = future.get();
    EXPECT_FALSE(e.clean_end);
    EXPECT_EQ(text(*e.body), "partial");
    EXPECT_EQ(runtime.run(testing::drain(*body)),
              "error: connection closed before message completed: decoder state lost");
    EXPECT_EQ(log.find(spdlog::level::err, "Upstream response stream threw for request 7: decoder state lost")
                  .size(),
              1u);
  }
  {
    auto body = spawn_capture_stream(runtime.executor(), "8", scripted({std::string("whole")}),
                                     [](StreamedBodyEnd) { throw std::runtime_error("store gone"); });
    EXPECT_EQ(runtime.run(testing::drain(*body)), "whole");
    EXPECT_TRUE(log.wait_for(spdlog::level::err,
                             "Task streamed response capture ended with an exception: store gone"));
  }
}

TEST_F(CaptureStreamTest, AnEmptyBodyEndsCleanWithoutACopy) {
  auto body = start({}, 0);
  EXPECT_EQ(runtime.run(testing::drain(*body)), "");
  auto e = end();
  EXPECT_TRUE(e.clean_end);
  EXPECT_EQ(e.total, 0u);
  EXPECT_FALSE(e.body);
}

}  // namespace
}  // namespace corvane::proxy::pipeline
