// The network command bodies over a real application state: settings refused with the first rule
// they break and nothing changed, settings with and without a parent-proxy password put in force and
// kept across a restart (the password in the credential store, never in the file), and the remote
// devices forgotten with their announcement.
#include "commands/network.h"

#include <gtest/gtest.h>

#include "command_state.h"
#include "network/config_json.h"
#include "network/settings_file.h"
#include "support/log_capture.h"

namespace corvane::commands::network {
namespace {

using corvane::network::config::NetworkConfig;
using nlohmann::json;

class NetworkCommandsTest : public testing::CommandState {
 protected:
  // The argument as the dispatcher reads it.
  static NetworkConfig config(std::string_view text) {
    // A text that does not parse is recorded as a failure without stopping the test, which goes on
    // with a default configuration; the error is read just when the parse has failed.
    auto read = corvane::network::config::read_json_text(text);
    EXPECT_TRUE(read) << read.error();
    return read.value_or(NetworkConfig{});
  }
  // Goes through the written JSON and parses it back, so tests compare values by key and the order
  // of the keys does not matter.
  json current() { return json::parse(corvane::network::config::write_json(get_network_config(state_))); }
};

TEST_F(NetworkCommandsTest, SettingsThatBreakARuleAreRefusedWithItsSentence) {
  struct Case {
    const char* config;
    const char* sentence;
  };
  // A host of blanks counts as empty. A username that is present but empty has its own sentence,
  // distinct from a username given without a password, which breaks the both-or-neither rule. In
  // the last case one blank entry refuses the list although "intranet.test" is good.
  const Case cases[] = {
      {R"({"parentProxy":{"kind":"http","host":"  ","port":3128}})", "parent proxy host must not be empty"},
      {R"({"parentProxy":{"kind":"http","host":"p.test","port":0}})",
       "parent proxy port must be between 1 and 65535"},
      {R"({"parentProxy":{"kind":"socks5","host":"p.test","port":1080,"username":"","password":"x"}})",
       "parent proxy username must not be empty"},
      {R"({"parentProxy":{"kind":"socks5","host":"p.test","port":1080,"username":"u","password":""}})",
       "parent proxy password must not be empty"},
      {R"({"parentProxy":{"kind":"http","host":"p.test","port":3128,"username":"u"}})",
       "parent proxy username and password must either both be set or both be omitted"},
      {R"({"noProxyHosts":["intranet.test"," "]})", "no_proxy hosts must not contain empty entries"},
  };
  // Taken once before the loop, so the comparisons after it cover all the refusals together:
  // neither the settings nor the generation may have moved.
  const json before = current();
  const uint64_t generation = state_->network_generation();
  for (const auto& c : cases) {
    auto answer = set_network_config(state_, config(c.config));
    ASSERT_FALSE(answer) << c.config;
    EXPECT_EQ(answer.error(), c.sentence) << c.config;
  }
  EXPECT_EQ(current(), before);
  EXPECT_EQ(state_->network_generation(), generation);
  // Lets work queued on the pool end before the file is looked for; a write still waiting there
  // could otherwise land after the check and go unnoticed.
  pool_.join();
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "network_config.json"));
}

TEST_F(NetworkCommandsTest, AParentProxyWithAPasswordIsInForceAndKeptAcrossARestart) {
  EXPECT_EQ(current(), json({{"parentProxy", nullptr},
                             {"noProxyHosts", json::array()},
                             {"useBuiltinResolver", false},
                             {"dnsPositiveTtlMax", 300},
                             {"dnsNegativeTtl", 15},
                             {"acceptProxyProtocol", false}}));
  // The test asks just that the generation rises when settings are accepted, not by how much. It
  // is the counterpart of the refused settings above, which must leave it equal.
  const uint64_t generation = state_->network_generation();
  ASSERT_TRUE(set_network_config(
      state_, config(R"({"parentProxy":{"kind":"http","host":"corp.test","port":3128,"username":"ann",)"
                     R"("password":"s3cret"},"noProxyHosts":["intranet.test"]})")));
  EXPECT_GT(state_->network_generation(), generation);
  // Answered exactly as stored, password included.
  EXPECT_EQ(current().at("parentProxy"), json({{"kind", "http"},
                                               {"host", "corp.test"},
                                               {"port", 3128},
                                               {"username", "ann"},
                                               {"password", "s3cret"}}));
  EXPECT_EQ(current().at("noProxyHosts"), json({"intranet.test"}));
  // The file holds everything but the password, which went to the credential store.
  const json file_expected = {
      {"parentProxy", {{"kind", "http"}, {"host", "corp.test"}, {"port", 3128}, {"username", "ann"}}},
      {"noProxyHosts", {"intranet.test"}},
      {"useBuiltinResolver", false},
      {"dnsPositiveTtlMax", 300},
      {"dnsNegativeTtl", 15},
      {"acceptProxyProtocol", false}};
  ASSERT_TRUE(file_becomes("network_config.json", file_expected));
  // Comes after the file has been seen with its expected content, since a search in a file not yet
  // written would find no password and prove nothing.
  EXPECT_EQ(corvane::testing::file_text(data_dir() / "network_config.json").find("s3cret"),
            std::string::npos);
  EXPECT_EQ(credentials_->items().size(), 1u);

  // This snapshot includes the password, which the file lacks. Equality after build() has made the
  // state anew therefore needs both halves back: the settings from the file and the password from
  // the credential store.
  const json in_force = current();
  build();
  EXPECT_EQ(current(), in_force);
}

TEST_F(NetworkCommandsTest, SettingsWithoutAPasswordLeaveNoCredentialBehind) {
  ASSERT_TRUE(set_network_config(
      state_, config(R"({"parentProxy":{"kind":"http","host":"corp.test","port":3128,"username":"ann",)"
                     R"("password":"s3cret"}})")));
  // The wait for the stored credential has to come first. Without it, the later wait for an empty
  // store could be met before the first save had put anything there.
  ASSERT_TRUE(corvane::testing::eventually([&] { return credentials_->items().size() == 1; }));
  // There is still a parent proxy here, but one without a username and password, and that alone
  // must remove the stored credential.
  ASSERT_TRUE(
      set_network_config(state_, config(R"({"parentProxy":{"kind":"socks5","host":"s.test","port":1080}})")));
  ASSERT_TRUE(corvane::testing::eventually([&] { return credentials_->items().empty(); }));
  // Settings are replaced as a whole, not merged: this text names no parent proxy, so the socks5
  // one set just before becomes null, and the keys left out take their defaults, such as 300 for
  // dnsPositiveTtlMax.
  ASSERT_TRUE(set_network_config(state_, config(R"({"dnsNegativeTtl":30})")));
  ASSERT_TRUE(file_becomes("network_config.json", json({{"parentProxy", nullptr},
                                                        {"noProxyHosts", json::array()},
                                                        {"useBuiltinResolver", false},
                                                        {"dnsPositiveTtlMax", 300},
                                                        {"dnsNegativeTtl", 30},
                                                        {"acceptProxyProtocol", false}})));
  build();
  EXPECT_EQ(current().at("dnsNegativeTtl"), 30);
  EXPECT_TRUE(current().at("parentProxy").is_null());
}

// The settings stay in force; the save that could not land says so once, at error level.
TEST_F(NetworkCommandsTest, AFailedSaveIsOneErrorLine) {
  // Puts a directory where the file belongs, with another inside it so that it is not empty;
  // neither opening the path for writing nor renaming a file over it can succeed.
  std::filesystem::create_directories(data_dir() / "network_config.json" / "in-the-way");
  corvane::testing::LogCapture logs;
  ASSERT_TRUE(set_network_config(state_, config(R"({"dnsNegativeTtl":30})")));
  // The save runs on the pool, so its error line is certain to be in the capture once the pool has
  // been joined. The capture is set up before the command for the same reason.
  pool_.join();
  EXPECT_EQ(current().at("dnsNegativeTtl"), 30);
  const auto errors = logs.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to write network config: ")) << errors[0];
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
}

TEST_F(NetworkCommandsTest, ClearingRemoteDevicesAnnouncesTheEmptyList) {
  ASSERT_TRUE(state_->track_remote_device("192.168.7.20"));
  ASSERT_EQ(get_remote_devices(state_).size(), 1u);
  clear_remote_devices(state_);
  EXPECT_TRUE(get_remote_devices(state_).empty());
  // Compares the last payload, so an announcement made when the device was tracked does not
  // matter; what the clearing sends must be an empty array.
  EXPECT_EQ(sink_->payloads_of("proxy:remote-devices").back(), "[]");
}

}  // namespace
}  // namespace corvane::commands::network
