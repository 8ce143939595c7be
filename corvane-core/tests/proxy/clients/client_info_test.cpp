// Naming the client behind a connection: a real curl child through the proxy, IPv4-only lookups,
// names from the outer bundle, the daemon table or the process, and Simulator devices.
#include "proxy/clients/client_info.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/process_facts.h"
#include "proxy/clients/client_identifier.h"
#include "proxy/running_proxy.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::client_info {
namespace {

using platform::Ipv4Endpoint;
using platform::RecordingProcessFacts;

constexpr Ipv4Endpoint kClient{{127, 0, 0, 1}, 50000};
constexpr Ipv4Endpoint kProxy{{127, 0, 0, 1}, 9090};

// A process known by its executable and name only.
RecordingProcessFacts::Process named(std::optional<std::string> executable, std::optional<std::string> name) {
  return {std::move(executable), std::move(name), std::nullopt, std::nullopt};
}

bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The client label of the stored request whose URL holds `part`.
std::optional<std::optional<std::string>> recorded_client(state::AppState& state, std::string_view part) {
  std::optional<std::optional<std::string>> client;
  wait_until([&] {
    for (const auto& summary : state.traffic().get_all_summaries()) {
      if (summary.url.find(part) == std::string::npos) continue;
      if (const auto details = state.traffic().get_request_details(summary.id))
        client = details->request.client;
      return client.has_value();
    }
    return false;
  });
  return client;
}

TEST(ClientIdentificationTest, ACurlChildThroughTheProxyIsNamedCurlAndOurOwnClientIsNot) {
  test::RunningProxy proxy(nullptr, {}, process_client_identifier(platform::make_process_facts()));
  proxy.curl("http://127.0.0.1:1/from-curl");
  EXPECT_EQ(recorded_client(proxy.state(), "/from-curl"), std::optional<std::optional<std::string>>("curl"));

  // This test program is the client here: its own process is never reported.
  proxy.request("GET http://127.0.0.1:1/from-us HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  EXPECT_EQ(recorded_client(proxy.state(), "/from-us"),
            std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
}

TEST(ClientIdentificationTest, OnlyIpv4EndpointsAreLookedUp) {
  auto facts = std::make_shared<RecordingProcessFacts>();
  facts->add_socket(kClient, kProxy, 42);
  facts->add_process(42, {"/usr/bin/wget", "wget", 1, std::nullopt});
  const auto identify = process_client_identifier(facts);
  using boost::asio::ip::make_address;
  using Endpoint = boost::asio::ip::tcp::endpoint;

  EXPECT_EQ(identify(Endpoint(make_address("::1"), 50000), Endpoint(make_address("::1"), 9090), 0),
            std::nullopt);
  EXPECT_TRUE(facts->calls().empty());
  // An IPv4-mapped endpoint is an IPv6 one to the lookup.
  EXPECT_EQ(identify(Endpoint(make_address("::ffff:127.0.0.1"), 50000),
                     Endpoint(make_address("127.0.0.1"), 9090), 0),
            std::nullopt);
  EXPECT_TRUE(facts->calls().empty());
  const auto plain =
      identify(Endpoint(make_address("127.0.0.1"), 50000), Endpoint(make_address("127.0.0.1"), 9090), 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->display_name, "wget");
  // Either order of the endpoints finds the same socket.
  const auto swapped =
      identify(Endpoint(make_address("127.0.0.1"), 9090), Endpoint(make_address("127.0.0.1"), 50000), 0);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->display_name, "wget");
}

TEST(ClientIdentificationTest, ProcFactsOfThisProcess) {
  const auto facts = platform::make_process_facts();
  EXPECT_EQ(facts->parent_pid(::getpid()), ::getppid());
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(facts->process_name(::getpid()), name);
  const auto environment = facts->environment(::getpid());
  ASSERT_TRUE(environment);
  EXPECT_NE(environment->find(std::string("PATH=") + ::getenv("PATH") + '\0'), std::string::npos);
  EXPECT_EQ(facts->executable_path(::getpid()), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(facts->process_name(-5), std::nullopt);
  EXPECT_EQ(facts->socket_owner(Ipv4Endpoint{{127, 0, 0, 1}, 1}, Ipv4Endpoint{{127, 0, 0, 1}, 2}),
            std::nullopt);
}

struct DescribeCase {
  const char* label;
  struct {
    std::optional<std::string> executable;
    std::optional<std::string> name;
  } process;
  int pid;
  std::optional<std::string> display_name;  // none: no description
  models::ClientRuntime runtime;
};

TEST(ClientIdentificationTest, NamesComeFromTheOuterBundleTheDaemonTableOrTheProcessName) {
  const std::string runtime_root =
      "/Library/Developer/CoreSimulator/Volumes/iOS_21A328/Library/Developer/"
      "CoreSimulator/Profiles/Runtimes/iOS 17.0.simruntime/Contents/Resources/RuntimeRoot/";
  using models::ClientRuntime;
  const std::vector<DescribeCase> cases{
      {"nested bundle",
       {"/Applications/Editor.app/Contents/Frameworks/Editor Renderer.app/Contents/MacOS/Editor Renderer",
        "Editor Renderer"},
       500,
       "Editor",
       ClientRuntime::Native},
      {"simulator app",
       {"/Users/me/Library/Developer/CoreSimulator/Devices/D1/data/Containers/Bundle/Application/A1/Demo.app/"
        "Demo",
        "Demo"},
       501,
       "Demo",
       ClientRuntime::Native},
      {"daemon in a runtime",
       {runtime_root +
            "System/Library/Frameworks/WebKit.framework/XPCServices/com.apple.WebKit.Networking.xpc/"
            "com.apple.WebKit.Networking",
        "com.apple.WebKit.Networking"},
       502,
       "Safari Simulator",
       ClientRuntime::Simulator},
      {"safari prefix",
       {"/System/Library/SafeBrowsing", "com.apple.Safari.SafeBrowsing"},
       503,
       "Safari",
       ClientRuntime::Native},
      {"daemon outside the table", {"/usr/libexec/trustd", "trustd"}, 504, "trustd", ClientRuntime::Native},
      {"table hit outside a runtime",
       {"/usr/libexec/geod", "com.apple.geod"},
       505,
       "Location & Weather",
       ClientRuntime::Native},
      {"bundle named .app",
       {"/Applications/.app/Contents/MacOS/tool", "tool"},
       506,
       "",
       ClientRuntime::Native},
      {"no folder before the bundle",
       {"Editor.app/Contents/MacOS/Editor", "editor"},
       507,
       "editor",
       ClientRuntime::Native},
      {"unreadable executable", {std::nullopt, "curl"}, 508, "curl", ClientRuntime::Native},
      {"unreadable name", {"/usr/bin/curl", std::nullopt}, 509, std::nullopt, ClientRuntime::Native},
      {"name not UTF-8", {"/usr/bin/x", "\xff\xfe"}, 510, std::nullopt, ClientRuntime::Native},
  };
  for (const auto& c : cases) {
    RecordingProcessFacts facts;
    facts.add_process(c.pid, named(c.process.executable, c.process.name));
    const auto info = describe_process(c.pid, 0, facts);
    if (!c.display_name) {
      EXPECT_FALSE(info) << c.label;
      continue;
    }
    ASSERT_TRUE(info) << c.label;
    EXPECT_EQ(info->display_name, *c.display_name) << c.label;
    EXPECT_EQ(info->runtime(), c.runtime) << c.label;
    EXPECT_EQ(info->icon, std::nullopt) << c.label;  // no such bundle on this machine
    EXPECT_EQ(info->simulator, std::nullopt) << c.label;
  }
}

TEST(ClientIdentificationTest, ProcessOneIsNamedWithoutAskingItsExecutable) {
  RecordingProcessFacts facts;
  facts.add_process(1, named("/sbin/init", "systemd"));
  const auto info = describe_process(1, 0, facts);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->display_name, "systemd");
  EXPECT_EQ(facts.calls(), (std::vector<std::string>{"name 1", "name 0"}));
}

TEST(ClientIdentificationTest, AChildOfTheSimulatorLaunchdCarriesItsDevice) {
  RecordingProcessFacts facts;
  const std::string environment =
      std::string("SIMULATOR_UDID=ABC-1\0SIMULATOR_MODEL_IDENTIFIER=iPhone15,2\0", 60);
  facts.add_process(600, {"/x/Demo.app/Demo", "Demo", 599, environment});
  facts.add_process(599, {"/sim/launchd_sim", "launchd_sim", 1, std::nullopt});
  facts.add_socket(kClient, kProxy, 600);
  const auto info = resolve_client_info(kClient, kProxy, facts);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->display_name, "Demo");
  ASSERT_TRUE(info->simulator);
  EXPECT_EQ(info->simulator->id, "ABC-1");
  EXPECT_EQ(info->simulator->name, "iPhone15,2");
  EXPECT_EQ(info->simulator->family, models::SimulatorFamily::Phone);
}

TEST(ClientIdentificationTest, TheBundleIsTheFirstAppComponentFromTheRuntimeMarkerOn) {
  EXPECT_EQ(find_app_bundle("/Applications/Editor.app/Contents/Frameworks/R.app/R"), 20u);
  EXPECT_EQ(find_app_bundle("/usr/bin/curl"), std::nullopt);
  EXPECT_EQ(find_app_bundle("/Applications/Editor.app"), std::nullopt);  // no "/" after it
  const std::string in_tool =
      "/Applications/Tool.app/Contents/iOS 17.0.simruntime/Contents/Resources/RuntimeRoot/";
  EXPECT_EQ(find_app_bundle(in_tool + "usr/libexec/daemon"), std::nullopt);
  EXPECT_EQ(find_app_bundle(in_tool + "Applications/Maps.app/Maps"), in_tool.size() + 17);
}

}  // namespace
}  // namespace corvane::proxy::client_info
