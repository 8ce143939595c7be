// Capture on many threads at once while recordings start, stop, flush and are deleted, as a
// debugged app under load and a user at the session list would: nothing crashes or races (run under
// ThreadSanitizer too), and every session holds each exchange of its scope once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <thread>

#include "session_support.h"

namespace corvane::state {
namespace {

using testing::scope_of;

class SessionStressTest : public testing::SessionFixture {
 protected:
  SessionStressTest() : SessionFixture(false) {}
};

TEST_F(SessionStressTest, CaptureRacesStartsStopsFlushesAndDeletions) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 300;
  std::atomic<bool> capturing{true};
  std::vector<std::thread> proxies;
  for (int t = 0; t < kThreads; ++t) {
    proxies.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto id = capture(fmt::format("http://{}.test/{}", t % 2 == 0 ? "api" : "cdn", i));
        state_->traffic().set_http_version(id, "HTTP/1.1");
        respond(id, i % 7 == 0 ? 500 : 200);
        // Removals detach pending changes while other threads note new ones.
        if (i % 50 == 49) state_->traffic().remove_requests({id});
      }
    });
  }
  std::thread user([&] {
    std::vector<std::string> sessions;
    for (int round = 0; capturing.load(); ++round) {
      const std::string_view scope =
          round % 3 == 0 ? R"({"kind":"all"})"
          : round % 3 == 1
              ? R"({"kind":"host","host":"api.test"})"
              : R"({"kind":"query","query":{"id":"g","combinator":"or","rules":[{"id":"r1","field":"statusCode","operator":"isEmpty","value":""},{"id":"r2","field":"statusCode","operator":"equals","value":200}]}})";
      sessions::CreateSessionInput input;
      input.name = fmt::format("round {}", round);
      input.scope = scope_of(scope);
      input.capture = sessions::SessionCapture::ExistingAndNew;
      if (auto created = run(state_->create_session(input))) sessions.push_back(created->id);
      run(state_->flush_session_recordings());
      if (sessions.size() > 3) {
        const std::string oldest = sessions.front();
        sessions.erase(sessions.begin());
        if (round % 2 == 0)
          (void)run(state_->stop_session_recording(oldest));
        else
          (void)run(state_->delete_session(oldest));
      }
      if (!sessions.empty()) {
        sessions::RecordSessionInput again;
        again.replace = round % 4 == 0;
        (void)run(state_->start_session_recording(sessions.back(), again));
      }
    }
    for (const auto& id : sessions) (void)run(state_->stop_session_recording(id));
  });
  for (auto& p : proxies) p.join();
  capturing = false;
  user.join();
  run(state_->flush_session_recordings());

  auto listed = run(state_->get_sessions());
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->empty());
  for (const auto& session : *listed) {
    EXPECT_FALSE(session.recording) << session.name;
    // One entry per exchange however often it changed, and only exchanges of the scope.
    const bool host_scope = std::holds_alternative<sessions::SessionScope::Host>(session.scope.value);
    std::set<std::string> seen;
    for (const auto& entry : entries(session.id)) {
      EXPECT_TRUE(seen.insert(entry.original_request_id).second) << session.name;
      if (host_scope) {
        EXPECT_EQ(entry.row.host, "api.test");
      }
    }
  }
}

}  // namespace
}  // namespace corvane::state
