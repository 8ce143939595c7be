// The saved-request tools on a real state with its real SQLite file: captured exchanges of an
// intercepted host are saved, paged, read back (also by a state opened afresh on the same folder, as
// after a restart) and removed.

#include <gtest/gtest.h>

#include "mcp/tool_fixture.h"
#include "state/app_state_options.h"
#include "state/hosts/ssl_hosts.h"
#include "state/traffic/traffic_store.h"
#include "storage/saved_request_repository.h"

namespace corvane::mcp::tools {
namespace {

using testing::Json;

struct SavedRequestToolsTest : testing::ToolFixture {
  // Interception is set up for api.test and no other host. Saving depends on it, so a capture from
  // any other host serves as the refused case.
  SavedRequestToolsTest() {
    models::SslHost entry;
    entry.host = "api.test";
    entry.enabled = true;
    // A fatal assertion returns from the function and cannot be used in a constructor, so a
    // failure here is recorded and the test carries on.
    EXPECT_TRUE(state().ssl_hosts().add(entry));
  }
  // One captured exchange; with a response unless `status` is 0.
  void capture(const std::string& id, const std::string& url, uint16_t status = 200,
               const std::string& body = R"({"password":"pw","items":[1,2]})") {
    models::HttpRequest request;
    request.id = id;
    request.method = "POST";
    request.url = url;
    // The bearer token, like the password in the default body, gives privacy protection something
    // to hide.
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
    request.body = models::Bytes(body.begin(), body.end());
    request.timestamp = base::Timestamp::now(clock);
    state().traffic().emit_request(request);
    // Leaves the exchange without a response, which is how a test gets a pending request.
    if (status == 0) return;
    models::HttpResponse response;
    // The response is tied to its request by this id alone, so the request has to be emitted
    // first.
    response.request_id = id;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = models::Bytes(body.begin(), body.end());
    response.timestamp = base::Timestamp::now(clock);
    state().traffic().emit_response(response);
  }
};

TEST_F(SavedRequestToolsTest, SavingTwiceKeepsOneSnapshotAndRefusalsNameTheirReason) {
  capture("1", "https://api.test/items?token=t0k");
  const Json first = structured("corvane_savedRequests_save", {{"requestId", "1"}});
  ASSERT_EQ(first.at("success"), true) << first.dump();
  const Json again = structured("corvane_savedRequests_save", {{"requestId", "1"}});
  // The complete answers are compared, including the id of the snapshot. A second save hands back
  // the existing one instead of making another.
  EXPECT_EQ(again, first);
  const Json& saved = first.at("request");
  EXPECT_EQ(saved.at("originalRequestId"), "1");
  EXPECT_EQ(saved.at("statusCode"), 200);
  EXPECT_EQ(saved.at("requestStatus"), "completed");
  EXPECT_EQ(first.at("sensitiveDataHidden"), true);
  // The token's value must be gone from the URL, whatever stands in its place.
  EXPECT_EQ(saved.at("url").get<std::string>().find("t0k"), std::string::npos) << saved.dump();
  EXPECT_EQ(structured("corvane_savedRequests_list").at("totalCount"), 1);

  // Each refusal isolates one rule. This one is on the intercepted host, so only the missing TLS
  // can refuse it; the next uses HTTPS on a host that was never added; the id 99 was never
  // captured.
  capture("2", "http://api.test/plain");
  capture("3", "https://other.test/x");
  const struct {
    const char* id;
    const char* error;
  } refusals[] = {{"2", "Only HTTPS requests can be saved"},
                  {"3", "SSL interception is not enabled for this request"},
                  {"99", "Request not found"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.id);
    // The exact object is compared, so a refusal also states whether data is hidden and carries no
    // "request" key.
    EXPECT_EQ(structured("corvane_savedRequests_save", {{"requestId", r.id}}),
              (Json{{"success", false}, {"sensitiveDataHidden", true}, {"error", r.error}}));
  }
  // Still the one snapshot from the start, so none of the refused saves left a row behind.
  EXPECT_EQ(structured("corvane_savedRequests_list").at("totalCount"), 1);
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / storage::kSavedRequestDatabaseFile));
}

TEST_F(SavedRequestToolsTest, PagesCountAndHasMoreAgreeInBothViews) {
  for (const char* id : {"1", "2", "3"}) {
    capture(id, std::string("https://api.test/n/") + id);
    clock.advance(std::chrono::seconds(1));  // newest first by the time of saving
    ASSERT_EQ(structured("corvane_savedRequests_save", {{"requestId", id}}).at("success"), true);
  }
  // Three are saved and the page takes two, so one remains and hasMore is true. The next page
  // starts at offset 2, reaches the third and last, and reports false.
  const Json page = structured("corvane_savedRequests_list", {{"limit", 2}});
  EXPECT_EQ(page.at("totalCount"), 3);
  EXPECT_EQ(page.at("hasMore"), true);
  ASSERT_EQ(page.at("requests").size(), 2u);
  EXPECT_EQ(page.at("requests")[0].at("originalRequestId"), "3");
  EXPECT_EQ(page.at("requests")[1].at("originalRequestId"), "2");
  EXPECT_FALSE(page.contains("view"));

  const Json rest =
      structured("corvane_savedRequests_list", {{"limit", 2}, {"offset", 2}, {"view", "compact"}});
  EXPECT_EQ(rest.at("hasMore"), false);
  EXPECT_EQ(rest.at("view"), "compact");
  ASSERT_EQ(rest.at("requests").size(), 1u);
  // The JSON object iterates its keys in sorted order, so the expected list is alphabetical and
  // does not reflect the order in which the tool sets them.
  Json keys = Json::array();
  for (const auto& [key, value] : rest.at("requests")[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (Json{"id", "method", "statusCode", "url"}));

  // An offset equal to the total is not an error. It gives an empty page that still reports the
  // true total of 3.
  const Json past = structured("corvane_savedRequests_list", {{"offset", 3}});
  EXPECT_EQ(past.at("requests"), Json::array());
  EXPECT_EQ(past.at("hasMore"), false);
  EXPECT_EQ(past.at("totalCount"), 3);

  // The values just outside the range on either side. A refusal echoes the limit and offset it was
  // given and reports a total of 0, although three requests are saved.
  for (int limit : {0, 201}) {
    const Json refused = structured("corvane_savedRequests_list", {{"limit", limit}, {"offset", 1}});
    EXPECT_EQ(refused.at("success"), false);
    EXPECT_EQ(refused.at("error"), "limit must be between 1 and 200");
    EXPECT_EQ(refused.at("limit"), limit);
    EXPECT_EQ(refused.at("offset"), 1);
    EXPECT_EQ(refused.at("totalCount"), 0);
  }
  EXPECT_EQ(structured("corvane_savedRequests_list", {{"limit", 200}}).at("requests").size(), 3u);
}

TEST_F(SavedRequestToolsTest, ASnapshotReadsBackWholeAfterARestartUntilRemoved) {
  // The password in the body is expected back word for word further down, which masking would
  // prevent.
  state().set_mcp_hide_sensitive_data(false);
  capture("1", "https://api.test/items");
  capture("2", "https://api.test/pending", 0);
  // The read and remove tools take the id of the snapshot, not that of the captured request, so it
  // is kept from the answer to the save.
  const std::string id =
      structured("corvane_savedRequests_save", {{"requestId", "1"}}).at("request").at("id");
  const std::string pending =
      structured("corvane_savedRequests_save", {{"requestId", "2"}}).at("request").at("id");

  // A second state over the same folder, as the next launch opens it.
  state::AppStateOptions options;
  options.clock = &clock;
  options.pool = &tool_pool;
  // The fixture's own state stays open beside this one. Whatever the new state returns must come
  // from the folder, as it saw none of the captures.
  auto reopened = state::AppState::create(home.data_dir(), options);
  auto later = *CorvaneToolHandler::create(reopened, &tool_pool);
  // Sends the call through the second handler, while `structured` still goes to the fixture's. The
  // arguments are taken by value, so the added responseShape does not reach the caller's object.
  auto ask = [&](const std::string& name, Json arguments) {
    arguments["responseShape"] = "structured";
    return *runtime.run(later->call_tool(name, arguments.dump(), RequestContext{}))->structured_content;
  };
  const Json request = ask("corvane_savedRequests_getRequest", {{"id", id}});
  ASSERT_EQ(request.at("success"), true) << request.dump();
  EXPECT_EQ(request.at("request").at("body").at("data"), R"({"password":"pw","items":[1,2]})");
  EXPECT_EQ(request.at("request").at("method"), "POST");
  // A limit of 0 is valid and leaves the body out altogether, rather than returning an empty one.
  const Json response = ask("corvane_savedRequests_getResponse", {{"id", id}, {"bodySizeLimit", 0}});
  ASSERT_EQ(response.at("success"), true) << response.dump();
  EXPECT_EQ(response.at("response").at("status"), 200);
  EXPECT_FALSE(response.at("response").contains("body"));
  EXPECT_EQ(ask("corvane_savedRequests_getResponse", {{"id", pending}}).at("error"),
            "Saved request '" + pending + "' does not have a response");
  // One above the largest accepted value, 1,048,576.
  EXPECT_EQ(ask("corvane_savedRequests_getRequest", {{"id", id}, {"bodySizeLimit", 1'048'577}}).at("error"),
            "bodySizeLimit must be between 0 and 1,048,576");
  EXPECT_EQ(ask("corvane_savedRequests_getRequest", {{"id", "nope"}}).at("error"),
            "Saved request 'nope' was not found");

  EXPECT_EQ(ask("corvane_savedRequests_remove", {{"id", id}}), (Json{{"success", true}, {"id", id}}));
  // Removing the same id again is refused, so a repeated call can be told from the first.
  EXPECT_EQ(ask("corvane_savedRequests_remove", {{"id", id}}),
            (Json{{"success", false}, {"id", id}, {"error", "Saved request not found"}}));
  // Asked through the first state, which must see the removal made through the second. What
  // remains is the pending request.
  EXPECT_EQ(structured("corvane_savedRequests_list").at("totalCount"), 1);
}

}  // namespace
}  // namespace corvane::mcp::tools
