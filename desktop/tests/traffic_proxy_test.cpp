// The live traffic commands after curl sent a request through the running proxy to an origin of
// our own: the request is found, read, marked and its body saved into an XDG Downloads folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/bodies.h"
#include "commands/downloads.h"
#include "commands/markers.h"
#include "commands/traffic.h"
#include "models/json_text_read.h"
#include "proxy/running_proxy.h"
#include "proxy/test_origins.h"
#include "support/files.h"
#include "support/runtime.h"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;

TEST(TrafficThroughTheProxy, ARequestCurlSentIsListedReadMarkedAndSaved) {
  corvane::testing::Runtime runtime{1};
  corvane::proxy::testing::CannedOrigin origin{
      "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: application/json\r\n"
      "Content-Disposition: attachment; filename=\"orders.json\"\r\n\r\n{\"orders\":[]}"};
  corvane::proxy::test::RunningProxy proxy;
  const auto state = proxy.shared_state();
  ASSERT_EQ(proxy.curl(fmt::format("http://127.0.0.1:{}/api/orders", origin.port())), R"({"orders":[]})");

  auto listed = runtime.run(traffic::filter_requests(
      state, *models::json_form::from_json_text<filter::types::QueryRuleGroup>(
                 R"({"id":"g","combinator":"and","rules":[{"id":"r","field":"path","operator":"contains",)"
                 R"("value":"orders"}]})")));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->matching_ids.size(), 1u);
  const auto id = listed->matching_ids.at(0);
  const auto details = traffic::get_request_details(state, id);
  ASSERT_TRUE(details && details->response);
  EXPECT_EQ(details->response->status, 200);
  auto body = runtime.run(bodies::get_details_body_text(state, id, "response", std::nullopt));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->text, R"({"orders":[]})");

  auto marked = markers::add_request_marker(state);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->markers.at(0).after_request_id, id);

  corvane::testing::ScratchDir home;
  corvane::testing::put_file(home.path() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  const auto folder = downloads::downloads_folder_from([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.path().string();
    return std::nullopt;
  });
  ASSERT_TRUE(folder);
  auto saved = runtime.run(downloads::save_response_body(state, id, [&] { return folder; }));
  ASSERT_TRUE(saved) << saved.error().user_text();
  EXPECT_EQ(*saved, (home.path() / "Fetched" / "orders.json").string());
  EXPECT_EQ(corvane::testing::file_text(*saved), R"({"orders":[]})");
}

}  // namespace
}  // namespace corvane::commands
