// The two HAR export commands as the front end calls them: the answer's JSON, the options default,
// and an error passed on unchanged.
#include "commands/sessions_har.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/unicode.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "state/app_state_support.h"
#include "state/traffic/traffic_store.h"
#include "support/files.h"
#include "support/runtime.h"

namespace corvane::commands::sessions {
namespace {

using state::sessions::HarExportInput;

class HarCommandsTest : public ::testing::Test {
 protected:
  HarCommandsTest() {
    models::HttpRequest request;
    request.id = "1";
    request.method = "GET";
    request.url = "https://api.test/x";
    request.headers = {{"Authorization", "Bearer s3cret-t0ken"}};
    built_.state->traffic().emit_request(request);
  }

  std::string exported(std::optional<HarExportInput> options) {
    const auto result = runtime_.run(export_requests_har(built_.state, {"1"}, path_.string(), options));
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(models::json_form::write_compact(result.value_or(HarExportResult{})), R"({"entryCount":1})");
    return corvane::testing::file_text(path_);
  }

  state::testing::ScratchHome home_;
  base::ManualClock clock_;
  state::testing::Built built_ = state::testing::build_state(home_.data_dir(), clock_);
  corvane::testing::Runtime runtime_;
  std::filesystem::path path_ = home_.home() / "out.har";
};

TEST_F(HarCommandsTest, OptionsDefaultToSanitising) {
  EXPECT_EQ(exported(std::nullopt).find("s3cret-t0ken"), std::string::npos);
  const auto without_key = models::json_form::from_json_text<HarExportInput>("{}");
  ASSERT_TRUE(without_key);
  EXPECT_EQ(exported(*without_key).find("s3cret-t0ken"), std::string::npos);
  const auto as_captured = models::json_form::from_json_text<HarExportInput>(R"({"sanitize":false})");
  ASSERT_TRUE(as_captured);
  EXPECT_NE(exported(*as_captured).find("s3cret-t0ken"), std::string::npos);
}

TEST_F(HarCommandsTest, ErrorsArePassedOnUnchanged) {
  const auto missing =
      runtime_.run(export_session_har(built_.state, "no-such-session", path_.string(), std::nullopt));
  EXPECT_EQ(missing.error(), "This session no longer exists");
  const auto unwritable = runtime_.run(
      export_requests_har(built_.state, {"1"}, (home_.home() / "absent" / "out.har").string(), std::nullopt));
  EXPECT_EQ(unwritable.error(), "Could not write the HAR file: No such file or directory");

  // The system's calls would stop at the NUL and overwrite victim.txt.
  const auto victim = home_.home() / "victim.txt";
  corvane::testing::put_file(victim, "keep");
  const std::string cut = victim.string() + std::string("\0.har", 5);
  const std::string refusal = "HAR path must not contain control characters: " + base::debug_quoted(cut);
  EXPECT_EQ(runtime_.run(export_requests_har(built_.state, {"1"}, cut, std::nullopt)).error(), refusal);
  EXPECT_EQ(runtime_.run(export_session_har(built_.state, "no-such-session", cut, std::nullopt)).error(),
            refusal);
  EXPECT_EQ(corvane::testing::file_text(victim), "keep");
}

}  // namespace
}  // namespace corvane::commands::sessions
