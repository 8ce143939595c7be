// Installing the CA into iOS simulators through xcrun: every booted device, each failure kept, one
// device by UDID, and how the device list is read.
#include "certs/simulator.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "models/json_form.h"
#include "support/files.h"

namespace corvane::certs::simulator {
namespace {

using platform::CommandLine;
using platform::RecordingCommandRunner;

CommandLine simctl_line(std::vector<std::string> args) {
  args.insert(args.begin(), "simctl");
  return CommandLine{"xcrun", std::move(args), kSimctlTimeLimit};
}

const CommandLine kListLine = simctl_line({"list", "devices", "booted", "-j"});

constexpr std::string_view kTwoBooted = R"({"devices":{
  "com.apple.CoreSimulator.SimRuntime.iOS-17-2":[
    {"udid":"BBBB-2222","name":"iPad Air","state":"Booted"},
    {"udid":"CCCC-3333","name":"iPhone SE","state":"Shutdown"}],
  "com.apple.CoreSimulator.SimRuntime.iOS-17-0":[
    {"udid":"AAAA-1111","name":"iPhone 15","state":"Booted"}]}})";

class SimulatorTest : public ::testing::Test {
 protected:
  SimulatorTest() { testing::put_file(cert_, "PEM"); }
  testing::ScratchDir dir_;
  std::filesystem::path cert_ = dir_.path() / "quorlin-ca.crt";
  RecordingCommandRunner runner_;
};

TEST_F(SimulatorTest, WithoutXcrunTheBatchFailsWithTheStartFailure) {
  const auto runner = platform::make_command_runner();  // no xcrun on this system
  const auto batch = install_ca_to_all_simulators(*runner, cert_);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "Failed to check simulators: could not run simctl: No such file or directory");
}

TEST_F(SimulatorTest, TheBatchInstallsIntoEveryBootedDeviceAndKeepsEachFailure) {
  runner_.on({"xcrun", "simctl", "list"}, RecordingCommandRunner::exits(0, std::string(kTwoBooted)));
  runner_.on({"xcrun", "simctl", "keychain", "BBBB-2222"},
             RecordingCommandRunner::exits(149, "", "\n  Invalid device: BBBB-2222\n"));
  runner_.on({"xcrun", "simctl", "keychain"}, RecordingCommandRunner::exits(0));
  const auto batch = install_ca_to_all_simulators(runner_, cert_);
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(
      models::json_form::write_compact(*batch),
      R"({"installed":[{"udid":"AAAA-1111","name":"iPhone 15","certificatePath":")" + cert_.string() +
          R"("}],"failed":[{"udid":"BBBB-2222","name":"iPad Air","error":"Invalid device: BBBB-2222"}]})");
  auto lines = runner_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kListLine);
  // The two installations run at once, so they may be recorded in either order.
  std::vector<CommandLine> installs{lines[1], lines[2]};
  std::sort(installs.begin(), installs.end(), [](const auto& a, const auto& b) { return a.args < b.args; });
  EXPECT_EQ(installs, (std::vector<CommandLine>{
                          simctl_line({"keychain", "AAAA-1111", "add-root-cert", cert_.string()}),
                          simctl_line({"keychain", "BBBB-2222", "add-root-cert", cert_.string()})}));
}

TEST_F(SimulatorTest, FailuresBeforeAndAroundTheTool) {
  // No booted simulator: nothing is installed.
  runner_.on({"xcrun", "simctl", "list"}, RecordingCommandRunner::exits(0, R"({"devices":{}})"));
  const auto none = install_ca_to_all_simulators(runner_, cert_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No iOS simulator is currently booted. Please start a simulator first.");
  EXPECT_EQ(runner_.lines(), (std::vector<CommandLine>{kListLine}));

  // A missing certificate, and an invalid UDID, fail before any tool runs.
  RecordingCommandRunner untouched;
  const auto missing = dir_.path() / "absent.crt";
  EXPECT_EQ(install_ca_to_all_simulators(untouched, missing).error(),
            "CA certificate file not found. Start the proxy first to generate it.");
  EXPECT_EQ(install_ca_to_simulator(untouched, missing, std::nullopt).error(),
            "CA certificate file not found. Start the proxy first to generate it.");
  const std::string long_udid(65, 'A');
  for (const std::string& udid : {long_udid, std::string("AAAA_1111")}) {
    EXPECT_EQ(install_ca_to_simulator(untouched, cert_, udid).error(),
              "Invalid simulator udid '" + udid +
                  "'. Expected the identifier printed by `xcrun simctl list devices booted`.");
  }
  EXPECT_TRUE(untouched.lines().empty());

  // A hanging listing, a failing one.
  RecordingCommandRunner hanging;
  hanging.on({"xcrun"}, RecordingCommandRunner::hangs());
  EXPECT_EQ(install_ca_to_all_simulators(hanging, cert_).error(),
            "Failed to check simulators: simctl did not answer within 30 seconds");
  RecordingCommandRunner failing;
  failing.on({"xcrun"}, RecordingCommandRunner::exits(1, "", "no Xcode"));
  EXPECT_EQ(list_booted_devices(failing).error(), "Failed to list booted simulators");
}

TEST_F(SimulatorTest, OneSimulatorIsChosenByUdidIgnoringCase) {
  runner_.on({"xcrun", "simctl", "list"}, RecordingCommandRunner::exits(0, std::string(kTwoBooted)));
  runner_.on({"xcrun", "simctl", "keychain", "AAAA-1111"}, RecordingCommandRunner::exits(0));
  runner_.on({"xcrun", "simctl", "keychain"}, RecordingCommandRunner::killed_by(SIGKILL));
  const auto one = install_ca_to_simulator(runner_, cert_, "  aaaa-1111 ");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, (SimulatorInstall{"AAAA-1111", "iPhone 15", cert_.string()}));
  EXPECT_EQ(runner_.lines().back(), simctl_line({"keychain", "AAAA-1111", "add-root-cert", cert_.string()}));

  EXPECT_EQ(install_ca_to_simulator(runner_, cert_, "BBBB-2222").error(),
            "Failed to install certificate to simulator BBBB-2222: simctl failed (signal 9)");
  EXPECT_EQ(install_ca_to_simulator(runner_, cert_, " ").error(),
            "2 simulators are booted (iPhone 15 AAAA-1111, iPad Air BBBB-2222). Pass the udid of the one to "
            "install "
            "into.");
  EXPECT_EQ(install_ca_to_simulator(runner_, cert_, "DDDD").error(), "Simulator 'DDDD' is not booted.");
}

TEST(SimulatorListTest, ParsingKeepsBootedDevicesWithATextUdid) {
  const auto devices = parse_booted_devices(R"({"devices":{
    "b-runtime":[{"udid":"U2","state":"Booted"},{"udid":"U3","state":"booted","name":"lower"},
                 {"name":"no udid","state":"Booted"},{"udid":7,"state":"Booted"}],
    "a-runtime":{"udid":"U0","state":"Booted"},
    "a-runtime-2":[{"udid":"U1","state":"Booted","name":42}]}})");
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(*devices, (std::vector<BootedDevice>{{"U1", "iOS Simulator"}, {"U2", "iOS Simulator"}}));

  EXPECT_EQ(parse_booted_devices(R"({"devices":[]})").error(), "Unexpected simulator list format");
  EXPECT_EQ(parse_booted_devices(R"([1])").error(), "Unexpected simulator list format");
  const auto broken = parse_booted_devices("{\"devices\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse simulator list: ")) << broken.error();
}

TEST(SimulatorListTest, SelectionWithoutAUdid) {
  EXPECT_EQ(select_device({}, std::nullopt).error(),
            "No iOS simulator is currently booted. Please start a simulator first.");
  EXPECT_EQ(*select_device({{"U1", "Only"}}, std::nullopt), (BootedDevice{"U1", "Only"}));
  EXPECT_EQ(validate_udid("AB-12-cd"), "AB-12-cd");
  EXPECT_FALSE(validate_udid(""));
}

TEST(SimulatorListTest, AFailedAddWithoutStandardErrorNamesTheExitStatus) {
  RecordingCommandRunner runner;
  runner.on({"xcrun"}, RecordingCommandRunner::exits(3, "", " \n"));
  EXPECT_EQ(add_root_cert(runner, "U1", "/c.crt").error(), "simctl failed (exit status 3)");
  EXPECT_EQ(collect_installs("/c.crt", {}, {}).error(),
            "No iOS simulator is currently booted. Please start a simulator first.");
}

}  // namespace
}  // namespace corvane::certs::simulator
