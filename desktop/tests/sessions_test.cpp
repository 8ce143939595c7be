// The traffic-session command bodies over a real application state in a scratch data folder:
// each answers the state operation's value or its message unchanged, as the dispatcher sends it on.
#include "commands/sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "models/json_form.h"
#include "models/json_text_read.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "support/runtime.h"

namespace corvane::commands::sessions {
namespace {

class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-session-commands-{}-{}", ::getpid(), ++counter);
    std::filesystem::create_directories(dir_);
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    state_ = state::AppState::create(dir_, options);
  }
  ~SessionCommandsTest() override {
    state_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.run(std::move(work));
  }

  corvane::testing::Runtime runtime_{2};
  std::filesystem::path dir_;
  std::shared_ptr<state::AppState> state_;
};

TEST_F(SessionCommandsTest, TheCommandsAnswerThroughTheState) {
  auto input = models::json_form::from_json_text<state::sessions::CreateSessionInput>(
      R"({"name":"Login","scope":{"kind":"host","host":"API.test"},"capture":"new"})");
  ASSERT_TRUE(input) << input.error();
  auto created = run(create_session(state_, *input));
  ASSERT_TRUE(created) << created.error();
  const auto json = nlohmann::json::parse(models::json_form::write_compact(*created));
  EXPECT_EQ(json.at("name"), "Login");
  EXPECT_EQ(json.at("scope"), nlohmann::json({{"kind", "host"}, {"host", "api.test"}}));
  EXPECT_EQ(json.at("requestCount"), 0);
  EXPECT_TRUE(json.at("recording").contains("startedAt"));
  EXPECT_FALSE(json.at("recording").contains("stopsAt"));

  auto listed = run(get_sessions(state_));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  auto again = run(start_session_recording(state_, created->id, {}));
  EXPECT_EQ(again.error(), "This session is already recording");
  auto stopped = run(stop_session_recording(state_, created->id));
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->recording);
  EXPECT_EQ(run(rename_session(state_, created->id, "Sign-in"))->name, "Sign-in");
  EXPECT_TRUE(run(get_session_requests(state_, created->id))->empty());
  EXPECT_FALSE(*run(get_session_request_details(state_, "no-entry")));
  EXPECT_FALSE(*run(get_session_request_details_preview(state_, "no-entry", std::nullopt)));
  EXPECT_TRUE(run(delete_session(state_, created->id)));
  EXPECT_EQ(run(delete_session(state_, created->id)).error(), "This session no longer exists");
}

}  // namespace
}  // namespace corvane::commands::sessions
