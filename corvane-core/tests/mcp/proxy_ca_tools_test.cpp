// The proxy control and CA tools on a real state: the proxy they start listens on 127.0.0.1 and curl
// goes through it; the CA is a real one in the data directory; simctl is a recording runner that
// plays back the JSON the real one prints.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <regex>

#include "certs/manager.h"
#include "mcp/tool_fixture.h"
#include "platform/command_runner.h"
#include "proxy/echo_origin.h"
#include "proxy/test_support.h"
#include "state/app_state_options.h"

namespace corvane::mcp::tools {
namespace {

using testing::Json;
using testing::ToolFixture;

using ProxyToolsTest = ToolFixture;

TEST_F(ProxyToolsTest, StartOnPortZeroServesCurlAndStopAlwaysSucceeds) {
  corvane::testing::EchoOrigin origin{{}};
  const Json started = structured("corvane_proxy_start", {{"port", 0}, {"configureSystemProxy", false}});
  ASSERT_EQ(started.at("success"), true) << started.dump();
  EXPECT_FALSE(started.contains("error"));
  const int port = started.at("port");
  EXPECT_GT(port, 0);
  EXPECT_EQ(structured("corvane_proxy_status"),
            (Json{{"isRunning", true}, {"port", port}, {"allowLan", false}}));

  const std::string answer = proxy::test::run_command(fmt::format(
      "curl -s -S --max-time 10 -x http://127.0.0.1:{} -H 'X-Probe: through' http://127.0.0.1:{}/p -D - 2>&1",
      port, origin.port()));
  EXPECT_NE(answer.find("echo-x-probe: through"), std::string::npos) << answer;

  // A second start leaves the running listener alone.
  const Json again = structured("corvane_proxy_start", {{"port", 0}, {"configureSystemProxy", false}});
  EXPECT_EQ(again, (Json{{"success", false}, {"error", "Proxy server is already running"}}));
  EXPECT_EQ(structured("corvane_proxy_status").at("port"), port);

  EXPECT_EQ(structured("corvane_proxy_stop"), (Json{{"success", true}}));
  EXPECT_EQ(structured("corvane_proxy_stop"), (Json{{"success", true}}));
  EXPECT_EQ(structured("corvane_proxy_status").at("isRunning"), false);
}

TEST_F(ProxyToolsTest, PortsItCannotTakeAreRefusedAndLeaveItStopped) {
  const Json low = structured("corvane_proxy_start", {{"port", 1023}, {"configureSystemProxy", false}});
  EXPECT_EQ(
      low,
      (Json{{"success", false},
            {"error", "Invalid port: Port 1023 is below minimum allowed port 1024. Use a port >= 1024."}}));

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const Json busy = structured("corvane_proxy_start",
                               {{"port", taken.local_endpoint().port()}, {"configureSystemProxy", false}});
  EXPECT_EQ(busy.at("success"), false);
  EXPECT_FALSE(busy.contains("port"));
  EXPECT_TRUE(busy.at("error").get<std::string>().starts_with("Failed to bind port: ")) << busy.dump();
  EXPECT_EQ(structured("corvane_proxy_status").at("isRunning"), false);

  for (const char* bad : {R"({"port":65536})", R"({"port":-1})", R"({"port":"8080"})", R"({"port":null})"}) {
    SCOPED_TRACE(bad);
    const auto refused = call("corvane_proxy_start", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kInvalidParams);
    EXPECT_TRUE(refused.error().message.starts_with("failed to deserialize parameters: "));
  }
  EXPECT_EQ(structured("corvane_proxy_status").at("isRunning"), false);
}

// Hands each run to the recording runner of the case at hand.
class SwappableRunner final : public platform::CommandRunner {
 public:
  platform::CommandResult run_output(const platform::CommandLine& line) override {
    return current->run_output(line);
  }
  std::shared_ptr<platform::RecordingCommandRunner> current =
      std::make_shared<platform::RecordingCommandRunner>();
};

// A state whose command runner is a recording one.
struct CaToolsTest : ToolFixture {
  std::shared_ptr<SwappableRunner> runner = std::make_shared<SwappableRunner>();
  std::shared_ptr<state::AppState> recorded = [this] {
    state::AppStateOptions options;
    options.clock = &clock;
    options.pool = &tool_pool;
    options.command_runner = runner;
    return state::AppState::create(home.data_dir(), options);
  }();
  std::shared_ptr<CorvaneToolHandler> tools = *CorvaneToolHandler::create(recorded, &tool_pool);

  Json ask(const std::string& name, Json arguments = Json::object()) {
    arguments["responseShape"] = "structured";
    const auto outcome = runtime.run(tools->call_tool(name, arguments.dump(), RequestContext{}));
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
    return outcome && outcome->structured_content ? *outcome->structured_content : Json();
  }
  // A new recording runner whose simctl lists these devices and whose install answers `install`.
  void booted(const std::string& devices, platform::RecordingCommandRunner::Responder install =
                                              platform::RecordingCommandRunner::exits(0)) {
    runner->current = std::make_shared<platform::RecordingCommandRunner>();
    runner->current->on(
        {"xcrun", "simctl", "list"},
        platform::RecordingCommandRunner::exits(
            0, R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-17-0":[)" + devices + "]}}"));
    runner->current->on({"xcrun", "simctl", "keychain"}, std::move(install));
  }
  std::vector<platform::CommandLine> lines() const { return runner->current->lines(); }
};

constexpr const char* kPhone =
    R"({"name":"iPhone 15","udid":"A1B2C3D4-0000-1111-2222-333344445555","state":"Booted"})";
constexpr const char* kPad =
    R"({"name":"iPad","udid":"FFFF0000-0000-1111-2222-333344445555","state":"Booted"})";
constexpr const char* kShutdown =
    R"({"name":"Old","udid":"DEAD0000-0000-1111-2222-333344445555","state":"Shutdown"})";

TEST_F(CaToolsTest, CaInfoBeforeAndAfterTheCaExists) {
  const Json before = ask("corvane_certs_getCaInfo");
  EXPECT_EQ(before.at("success"), true);
  EXPECT_EQ(before.at("exists"), false);
  EXPECT_EQ(before.at("source"), "generated");
  EXPECT_TRUE(before.at("path").get<std::string>().ends_with("quorlin-ca.crt")) << before.dump();
  EXPECT_EQ(before.at("trustStatus"), "notTrusted");
  EXPECT_EQ(before.at("trusted"), false);
  for (const char* key : {"name", "fingerprintSha256", "validFrom", "expiresAt", "error"})
    EXPECT_FALSE(before.contains(key)) << key;
  EXPECT_EQ(ask("corvane_certs_installToIosSimulator"),
            (Json{{"success", false},
                  {"error", "CA certificate file not found. Start the proxy first to generate it."}}));
  EXPECT_TRUE(lines().empty());

  ASSERT_TRUE(corvane::certs::CertificateManager::open(home.data_dir()));
  const Json after = ask("corvane_certs_getCaInfo");
  EXPECT_EQ(after.at("exists"), true);
  EXPECT_EQ(after.at("path"), before.at("path"));
  EXPECT_TRUE(std::regex_match(after.at("fingerprintSha256").get<std::string>(),
                               std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
      << after.dump();
  EXPECT_TRUE(after.at("name").get<std::string>().starts_with("Corvane"));
  EXPECT_LT(after.at("validFrom").get<std::string>(), after.at("expiresAt").get<std::string>());
  EXPECT_EQ(after.at("trusted"), false);
}

TEST_F(CaToolsTest, SimulatorInstallChoosesTheDeviceOrSaysWhyNot) {
  ASSERT_TRUE(corvane::certs::CertificateManager::open(home.data_dir()));
  const std::string cert = ask("corvane_certs_getCaInfo").at("path");

  booted(std::string(kPhone) + "," + kShutdown);
  const Json one = ask("corvane_certs_installToIosSimulator", {{"udid", "  "}});
  EXPECT_EQ(one, (Json{{"success", true},
                       {"udid", "A1B2C3D4-0000-1111-2222-333344445555"},
                       {"deviceName", "iPhone 15"},
                       {"certificatePath", cert}}));
  const auto ran = lines();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].args, (std::vector<std::string>{"simctl", "list", "devices", "booted", "-j"}));
  EXPECT_EQ(ran[1].args,
            (std::vector<std::string>{"simctl", "keychain", "A1B2C3D4-0000-1111-2222-333344445555",
                                      "add-root-cert", cert}));
  EXPECT_EQ(ran[1].time_limit, std::chrono::seconds(30));

  const std::string phone_udid = "A1B2C3D4-0000-1111-2222-333344445555";
  const std::string both = std::string(kPhone) + "," + kPad;
  const struct {
    const char* name;
    std::string devices;
    Json arguments;
    std::string error;  // empty: installed into the phone
    std::size_t commands;
  } cases[] = {
      {"a lower-case udid among two", both, {{"udid", "a1b2c3d4-0000-1111-2222-333344445555"}}, "", 2},
      {"two booted and no udid", both, Json::object(),
       "2 simulators are booted (iPhone 15 A1B2C3D4-0000-1111-2222-333344445555, iPad "
       "FFFF0000-0000-1111-2222-333344445555). Pass the udid of the one to install into.",
       1},
      {"a udid that is no identifier",
       both,
       {{"udid", " bad/udid "}},
       "Invalid simulator udid 'bad/udid'. Expected the identifier printed by `xcrun simctl list devices "
       "booted`.",
       0},
      {"a udid not booted",
       kPhone,
       {{"udid", "FFFF0000-0000-1111-2222-333344445555"}},
       "Simulator 'FFFF0000-0000-1111-2222-333344445555' is not booted.",
       1},
      {"none booted", kShutdown, Json::object(),
       "No iOS simulator is currently booted. Please start a simulator first.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    booted(c.devices);
    const Json out = ask("corvane_certs_installToIosSimulator", c.arguments);
    if (c.error.empty()) {
      EXPECT_EQ(out.at("success"), true) << out.dump();
      EXPECT_EQ(out.at("udid"), phone_udid);
      EXPECT_EQ(lines().back().args.at(2), phone_udid);
    } else {
      EXPECT_EQ(out, (Json{{"success", false}, {"error", c.error}}));
    }
    EXPECT_EQ(lines().size(), c.commands);
  }

  // The simulator shut down between the list and the install.
  booted(kPhone, platform::RecordingCommandRunner::exits(164, "", "  Invalid device: A1B2C3D4\n"));
  EXPECT_EQ(ask("corvane_certs_installToIosSimulator").at("error"),
            "Failed to install certificate to simulator " + phone_udid + ": Invalid device: A1B2C3D4");
}

// Linux has no simctl: the real runner cannot start it, and the tool says so.
using RealRunnerCaToolsTest = ToolFixture;

TEST_F(RealRunnerCaToolsTest, SimulatorInstallWithoutSimctlSaysItCouldNotRunIt) {
  ASSERT_TRUE(corvane::certs::CertificateManager::open(home.data_dir()));
  const Json out = structured("corvane_certs_installToIosSimulator");
  EXPECT_EQ(out.at("success"), false);
  EXPECT_EQ(out.at("error"), "Failed to check simulators: could not run simctl: No such file or directory");
}

}  // namespace
}  // namespace corvane::mcp::tools
