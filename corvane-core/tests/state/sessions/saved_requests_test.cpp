// Saved requests through the application state: save, list and remove, and the refusals and
// failures before and when the database cannot open.

#include <gtest/gtest.h>

#include "state/app_state_support.h"
#include "state/hosts/ssl_hosts.h"
#include "state/traffic/traffic_store.h"
#include "storage/saved_request_repository.h"
#include "support/runtime.h"

namespace corvane::state {
namespace {

using testing::build_state;
using testing::ScratchHome;

// Runs the saved-request calls of a full application state built over a scratch home folder. Tests
// put requests into the traffic store with capture, switch interception on for a host with
// intercept, and drive the state's coroutines through run, which hands back their result. Saving
// looks a request up by the id it was captured under, so capture has to come first.
class SavedRequestsStateTest : public ::testing::Test {
 protected:
  void capture(std::string id, std::string url) {
    models::HttpRequest request;
    request.id = std::move(id);
    request.method = "GET";
    request.url = std::move(url);
    built_.state->traffic().emit_request(request);
  }
  // The assertion sits in a void helper, so a failure here ends only the helper and the calling
  // test runs on.
  void intercept(std::string host) {
    models::SslHost entry;
    entry.host = std::move(host);
    entry.enabled = true;
    ASSERT_TRUE(built_.state->ssl_hosts().add(entry));
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_.run(std::move(op));
  }
  std::filesystem::path database() const { return home_.data_dir() / storage::kSavedRequestDatabaseFile; }

  // Declared before built_, whose initializer needs the folder and the clock; members are also
  // destroyed in reverse, so both outlive the state.
  ScratchHome home_;
  base::ManualClock clock_;
  testing::Built built_ = build_state(home_.data_dir(), clock_);
  corvane::testing::Runtime runtime_;
};

TEST_F(SavedRequestsStateTest, RefusalsComeBeforeTheDatabaseOpens) {
  capture("1", "http://plain.test/");
  capture("2", "https://secret.test/");
  EXPECT_EQ(run(built_.state->save_saved_request("missing")).error(), "Request not found");
  EXPECT_EQ(run(built_.state->save_saved_request("1")).error(), "Only HTTPS requests can be saved");
  // Request 2 is HTTPS and so passes the check that stopped request 1, but no test line added
  // secret.test as an intercepted host.
  EXPECT_EQ(run(built_.state->save_saved_request("2")).error(),
            "SSL interception is not enabled for this request");
  // The database file is created on demand, so three refusals must leave none behind.
  EXPECT_FALSE(std::filesystem::exists(database()));
}

TEST_F(SavedRequestsStateTest, SaveListAndRemove) {
  capture("1", "https://api.test/items");
  intercept("api.test");
  const auto saved = run(built_.state->save_saved_request("1"));
  ASSERT_TRUE(saved) << saved.error();
  // Saving the same request again succeeds and answers with the first summary, id included, so the
  // list below holds one row, not two.
  EXPECT_EQ(run(built_.state->save_saved_request("1")).value(), *saved);
  EXPECT_EQ(run(built_.state->get_saved_requests()).value(),
            std::vector<models::SavedRequestSummary>{*saved});
  const auto page = run(built_.state->get_saved_requests_page(10, 0)).value();
  EXPECT_EQ(page.total, 1u);
  EXPECT_EQ(run(built_.state->get_saved_request_details(saved->row.id)).value()->request.url,
            "https://api.test/items");
  EXPECT_TRUE(run(built_.state->get_saved_request_details_preview(saved->row.id, 0)).value());
  EXPECT_TRUE(run(built_.state->remove_saved_request(saved->row.id)));
  // A missing id is an error for removal, while the details lookup below succeeds with an empty
  // optional.
  EXPECT_EQ(run(built_.state->remove_saved_request(saved->row.id)).error(), "Saved request not found");
  EXPECT_EQ(run(built_.state->get_saved_request_details(saved->row.id)).value(), std::nullopt);
}

TEST_F(SavedRequestsStateTest, UnopenableDatabaseFailsEveryCallAndRetries) {
  std::filesystem::create_directories(database());  // a folder where the file should be
  // The second round shows that the failure is reported again, not only on the first attempt.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run(built_.state->get_saved_requests()).error(),
              "failed to initialize saved request repository");
  // This removes only an empty folder. The same state object then opens the database, so an
  // earlier failure must not be remembered.
  std::filesystem::remove(database());
  EXPECT_TRUE(run(built_.state->get_saved_requests()));
}

}  // namespace
}  // namespace corvane::state
