// The SSL-host command bodies over a real application state: targets canonicalised, one entry per
// target, the failure texts, and which changes write "ssl_hosts.json" and announce the list.
#include "commands/ssl_hosts.h"

#include <gtest/gtest.h>

#include "command_state.h"
#include "models/json_text_read.h"
#include "support/log_capture.h"

namespace corvane::commands::ssl_hosts {
namespace {

using nlohmann::json;
using testing::as_json;

class SslHostCommandsTest : public testing::CommandState {
 protected:
  // The argument as the dispatcher reads it.
  static models::SslHost entry(std::string_view text) {
    auto read = models::json_form::from_json_text<models::SslHost>(text);
    EXPECT_TRUE(read) << read.error();
    return read.value_or(models::SslHost{});
  }
  std::size_t announced() const { return sink_->payloads_of("tools:ssl-hosts-updated").size(); }
};

TEST_F(SslHostCommandsTest, AddingCanonicalisesAndKeepsOneEntryPerTarget) {
  corvane::testing::LogCapture log;
  auto first = add_ssl_host(state_, entry(R"({"id":"h1","host":"  Example.COM.. ","enabled":true})"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(as_json(*first), json({{"id", "h1"},
                                   {"host", "example.com"},
                                   {"targetType", "host"},
                                   {"enabled", true},
                                   {"createdAt", "1970-01-01T00:00:00Z"},
                                   {"updatedAt", "1970-01-01T00:00:00Z"}}));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Adding SSL host:   Example.COM.. "));
  EXPECT_EQ(announced(), 1u);
  ASSERT_TRUE(file_becomes("ssl_hosts.json", json::array({as_json(*first)})));

  // The same target under another id answers the stored entry and stores nothing.
  auto again = add_ssl_host(state_, entry(R"({"id":"h2","host":"example.com","enabled":true})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "h1");
  EXPECT_EQ(announced(), 1u);
  EXPECT_EQ(get_ssl_hosts(state_).size(), 1u);

  // A disabled entry stays as it is for a disabled record, and is switched on by an enabled one.
  ASSERT_TRUE(add_ssl_host(state_, entry(R"({"id":"o1","host":"off.test","enabled":false})")));
  const auto before = announced();
  EXPECT_FALSE(add_ssl_host(state_, entry(R"({"id":"o2","host":"OFF.test","enabled":false})"))->enabled);
  EXPECT_EQ(announced(), before);
  auto on = add_ssl_host(state_, entry(R"({"id":"o3","host":"off.test","enabled":true,
                                            "updatedAt":"2026-01-02T03:04:05Z"})"));
  EXPECT_EQ(on->id, "o1");
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(as_json(*on).at("updatedAt"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(announced(), before + 1);

  // Application names keep their case; as hosts the two would be one.
  ASSERT_TRUE(add_ssl_host(
      state_, entry(R"({"id":"a1","host":"Safari","targetType":"application","enabled":true})")));
  ASSERT_TRUE(add_ssl_host(
      state_, entry(R"({"id":"a2","host":"safari","targetType":"application","enabled":true})")));
  EXPECT_EQ(get_ssl_hosts(state_).size(), 4u);

  for (const char* blank :
       {R"({"id":"b1","host":"...","enabled":true})", R"({"id":"b2","host":"   ","enabled":true})"})
    EXPECT_EQ(add_ssl_host(state_, entry(blank)).error(), "An SSL rule needs a host or an application name.");
  EXPECT_EQ(get_ssl_hosts(state_).size(), 4u);
}

TEST_F(SslHostCommandsTest, UpdatesAndRemovalsOfUnknownIdsChangeNothing) {
  ASSERT_TRUE(add_ssl_host(state_, entry(R"({"id":"h1","host":"one.test","enabled":true})")));
  ASSERT_TRUE(add_ssl_host(state_, entry(R"({"id":"h2","host":"two.test","enabled":true})")));
  const auto before = announced();

  EXPECT_EQ(update_ssl_host(state_, entry(R"({"id":"h2","host":"ONE.test.","enabled":true})")).error(),
            "An SSL rule for one.test already exists (h1).");
  EXPECT_TRUE(update_ssl_host(state_, entry(R"({"id":"nobody","host":"three.test","enabled":true})")));
  remove_ssl_host(state_, "nobody");
  EXPECT_EQ(announced(), before);

  // An entry may be updated to its own target; the whole record is replaced.
  ASSERT_TRUE(update_ssl_host(state_, entry(R"({"id":"h2","host":"Two.test","enabled":false})")));
  EXPECT_EQ(announced(), before + 1);
  remove_ssl_host(state_, "h1");
  EXPECT_EQ(announced(), before + 2);
  const auto left = get_ssl_hosts(state_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].host, "two.test");
  EXPECT_FALSE(left[0].enabled);
  ASSERT_TRUE(file_becomes("ssl_hosts.json", json::array({as_json(left[0])})));
}

TEST_F(SslHostCommandsTest, OnlyEnabledHostEntriesDecrypt) {
  ASSERT_TRUE(add_ssl_host(state_, entry(R"({"id":"h1","host":"off.test","enabled":false})")));
  ASSERT_TRUE(add_ssl_host(state_, entry(R"({"id":"h2","host":"*.corp.test","enabled":true})")));
  ASSERT_TRUE(add_ssl_host(
      state_, entry(R"({"id":"h3","host":"Browser","targetType":"application","enabled":true})")));
  struct Case {
    const char* host;
    bool decrypted;
  };
  for (const Case c : {Case{"off.test", false}, Case{"corp.test", true}, Case{"api.eu.CORP.test.", true},
                       Case{"notcorp.test", false}, Case{"Browser", false}})
    EXPECT_EQ(is_ssl_enabled_for_host(state_, c.host), c.decrypted) << c.host;
}

}  // namespace
}  // namespace corvane::commands::ssl_hosts
