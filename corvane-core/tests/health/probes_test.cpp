// The probes against real listeners on 127.0.0.1 (the proxy itself, servers of ours that answer
// otherwise, listeners that accept or refuse) and against canned system tools.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "base/blocking_pool.h"
#include "health/monitor.h"
#include "health/probes.h"
#include "network/config.h"
#include "platform/command_runner.h"
#include "proxy/running_proxy.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/scripted_server.h"

namespace corvane::health::probes {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::ScriptedServer;
using platform::RecordingCommandRunner;

constexpr std::string_view kToken = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";

Inputs listener_inputs(uint16_t port, std::string token, bool prelude = false) {
  Inputs in;
  in.token = std::move(token);
  in.port = port;
  in.proxy_running = true;
  in.accept_proxy_protocol = prelude;
  return in;
}

TEST(HealthProbesTest, TheListenerProbePassesAgainstTheProxyWithAndWithoutThePrelude) {
  proxy::test::RunningProxy proxy;
  corvane::testing::Runtime rt;
  const std::string token = proxy.state().health_monitor().probe_token();
  const uint16_t port = proxy.endpoint().port();
  EXPECT_EQ(rt.run(listener_responds(listener_inputs(port, token), kProbeTimeout)), true);
  // Another token is ordinary traffic, answered by no 204.
  EXPECT_EQ(rt.run(listener_responds(listener_inputs(port, std::string(kToken)), kProbeTimeout)), false);

  network::config::NetworkConfig config = *proxy.state().network_config();
  config.accept_proxy_protocol = true;
  proxy.state().set_network_config(config);
  EXPECT_EQ(rt.run(listener_responds(listener_inputs(port, token, true), kProbeTimeout)), true);
  // Without the prelude the proxy drops the connection.
  EXPECT_EQ(rt.run(listener_responds(listener_inputs(port, token, false), kProbeTimeout)), false);

  // Not run: the proxy is not running, or the switch is off.
  Inputs stopped = listener_inputs(port, token);
  stopped.proxy_running = false;
  EXPECT_EQ(rt.run(listener_responds(stopped, kProbeTimeout)), std::nullopt);
  Inputs off = listener_inputs(port, token);
  off.settings.proxy_unresponsive = false;
  EXPECT_EQ(rt.run(listener_responds(off, kProbeTimeout)), std::nullopt);
}

TEST(HealthProbesTest, TheListenerProbeFailsAgainstAnyOtherServer) {
  struct Case {
    std::string name;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"a 200", fmt::format("HTTP/1.1 200 OK\r\nx-corvane-health: {}\r\n\r\n", kToken)},
      {"another token",
       "HTTP/1.1 204 No Content\r\nx-corvane-health: 00000000-0000-4000-8000-000000000000\r\n\r\n"},
      {"no header", "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  corvane::testing::Runtime rt;
  for (const auto& c : cases) {
    corvane::testing::Recorded asked;
    ScriptedServer server([&](asio::ip::tcp::socket& socket) {
      asked.append(corvane::testing::read_until(socket, "\r\n\r\n"));
      asio::write(socket, asio::buffer(c.answer));
    });
    EXPECT_EQ(
        rt.run(listener_responds(listener_inputs(server.port(), std::string(kToken), true), kProbeTimeout)),
        false)
        << c.name;
    EXPECT_EQ(asked.bytes(),
              fmt::format("PROXY UNKNOWN\r\nGET /__corvane_health/{} HTTP/1.1\r\nHost: localhost\r\n"
                          "Connection: close\r\n\r\n",
                          kToken))
        << c.name;
  }
  // A server that never answers: false at the time-out.
  ScriptedServer silent([&](asio::ip::tcp::socket& socket) {
    while (!silent.stopping()) std::this_thread::sleep_for(10ms);
  });
  EXPECT_EQ(rt.run(listener_responds(listener_inputs(silent.port(), std::string(kToken)), 200ms)), false);
}

TEST(HealthProbesTest, WhatCountsAsTheProxysAnswer) {
  const std::string header = fmt::format("x-corvane-health: {}", kToken);
  struct Case {
    std::string answer;
    bool ok;
  };
  const std::vector<Case> cases{
      {"HTTP/1.1 204 No Content\r\n" + header + "\r\n\r\n", true},
      {"HTTP/1.1 204 Whatever\r\nX-CORVANE-HEALTH: " + std::string(kToken) + "\r\n\r\n", true},
      {"HTTP/1.1 204 \n" + header + "\n", true},
      {"HTTP/1.1 204\r\n" + header + "\r\n\r\n", false},  // no space after the code
      {"HTTP/1.0 204 No Content\r\n" + header + "\r\n\r\n", false},
      {"HTTP/1.1 204 No Content\r\n" + header + "x\r\n\r\n", false},
      {"HTTP/1.1 204 No Content\r\n " + header + "\r\n\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listener_answer_ok(c.answer, kToken), c.ok) << c.answer;
}

TEST(HealthProbesTest, TheInternetProbeNeedsOneEndpointThatAccepts) {
  corvane::testing::Runtime rt;
  HealthSettings on;
  on.internet_unreachable = true;
  // Ports that nothing listens on: bound, then closed.
  auto closed_port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  };
  std::vector<std::string> refusing;
  for (int i = 0; i < 3; ++i) refusing.push_back(fmt::format("127.0.0.1:{}", closed_port()));
  refusing.push_back(fmt::format("[::1]:{}", closed_port()));  // the bracketed form

  ScriptedServer accepting([](asio::ip::tcp::socket&) {});
  std::vector<std::string> one_accepts = refusing;
  one_accepts[2] = fmt::format("127.0.0.1:{}", accepting.port());
  EXPECT_EQ(rt.run(internet_reachable(on, one_accepts, kProbeTimeout)), true);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.run(internet_reachable(on, refusing, kProbeTimeout)), false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kProbeTimeout);
  EXPECT_EQ(rt.run(internet_reachable(on, {"not an endpoint", "127.0.0.1:99999"}, kProbeTimeout)), false);
  EXPECT_EQ(rt.run(internet_reachable(HealthSettings{}, one_accepts, kProbeTimeout)), std::nullopt);
  EXPECT_EQ(default_internet_endpoints().size(), 4u);
}

// The probes' tools answered from canned replies.
struct CannedTools {
  std::shared_ptr<RecordingCommandRunner> runner = std::make_shared<RecordingCommandRunner>();
  base::ThreadBlockingPool pool{1};
  corvane::testing::ScratchDir dir;
  std::shared_ptr<Environment> env = std::make_shared<Environment>();
  corvane::testing::Runtime rt;
  CannedTools() {
    env->runner = runner;
    env->pool = &pool;
    env->internet_endpoints = {};
    env->default_route = proc_default_route_read_back(dir.path() / "route");
  }
};

constexpr std::string_view kGnomeOn =
    "org.gnome.system.proxy autoconfig-url ''\n"
    "org.gnome.system.proxy mode 'manual'\n"
    "org.gnome.system.proxy.http host '127.0.0.1'\n"
    "org.gnome.system.proxy.http port 4545\n"
    "org.gnome.system.proxy.https host 'localhost'\n"
    "org.gnome.system.proxy.https port 4545\n";

TEST(HealthProbesTest, TheSystemProxyIsReadBackThroughTheTool) {
  CannedTools t;
  Inputs in = listener_inputs(4545, std::string(kToken));
  in.intent_system_proxy = true;
  auto probe = [&] { return t.rt.run(system_proxy_points_here(in, t.env)); };

  EXPECT_EQ(probe(), std::nullopt);  // no gsettings on the machine
  t.runner->on({"gsettings", "list-recursively", "org.gnome.system.proxy"},
               RecordingCommandRunner::exits(0, std::string(kGnomeOn)));
  EXPECT_EQ(probe(), true);
  in.port = 4546;
  EXPECT_EQ(probe(), false);
  in.intent_system_proxy = false;  // started without the system proxy: not run
  EXPECT_EQ(probe(), std::nullopt);
  const auto lines = t.runner->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].program, "gsettings");
  EXPECT_EQ(lines[0].args, (std::vector<std::string>{"list-recursively", "org.gnome.system.proxy"}));
  EXPECT_EQ(lines[0].time_limit, kProbeTimeout);

  // The macOS form reads scutil's dictionary.
  t.env->system_proxy = macos_system_proxy_read_back();
  t.runner->on({"/usr/sbin/scutil", "--proxy"},
               RecordingCommandRunner::exits(0,
                                             "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 4546\n"
                                             "  HTTPProxy : 127.0.0.1\n  HTTPSEnable : 1\n"
                                             "  HTTPSPort : 4546\n  HTTPSProxy : 127.0.0.1\n}\n"));
  in.intent_system_proxy = true;
  EXPECT_EQ(probe(), true);
}

TEST(HealthProbesTest, ACommandGivesItsOutputOrNothing) {
  CannedTools t;
  t.runner->on({"ok"}, RecordingCommandRunner::exits(0, "printed\n", "noise"));
  t.runner->on({"fails"}, RecordingCommandRunner::exits(1, "printed\n"));
  t.runner->on({"signalled"}, RecordingCommandRunner::killed_by(9));
  t.runner->on({"binary"}, RecordingCommandRunner::exits(0, "\xff\xfe"));
  t.runner->on({"hangs"}, RecordingCommandRunner::hangs());
  auto output = [&](std::string program) { return t.rt.run(command_output(t.env, program, {"-x"})); };
  EXPECT_EQ(output("ok"), "printed\n");
  EXPECT_EQ(output("fails"), std::nullopt);
  EXPECT_EQ(output("signalled"), std::nullopt);
  EXPECT_EQ(output("binary"), std::nullopt);
  EXPECT_EQ(output("missing"), std::nullopt);
  EXPECT_EQ(output("hangs"), std::nullopt);  // killed at its limit
  for (const auto& line : t.runner->lines()) EXPECT_EQ(line.time_limit, kProbeTimeout) << line.program;
}

TEST(HealthProbesTest, TheDefaultRouteComesFromTheRouteTable) {
  CannedTools t;
  HealthSettings on;
  EXPECT_EQ(t.rt.run(default_route(on, t.env)), std::nullopt);  // no table
  corvane::testing::put_file(
      t.env->default_route.file,
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  EXPECT_EQ(t.rt.run(default_route(on, t.env)), "eth0 \u00b7 192.168.1.1");
  on.network_changed = false;
  EXPECT_EQ(t.rt.run(default_route(on, t.env)), std::nullopt);
  EXPECT_TRUE(t.runner->lines().empty());  // no command for the route
#if !defined(__APPLE__)
  // The real environment reads the kernel's table here, never the macOS tool.
  EXPECT_TRUE(Environment{}.default_route.program.empty());
  EXPECT_EQ(Environment{}.default_route.file, "/proc/net/route");
#endif
}

TEST(HealthProbesTest, TheMacOSDefaultRouteComesFromTheRouteTool) {
  CannedTools t;
  t.env->default_route = macos_default_route_read_back();
  HealthSettings on;
  const auto probe = [&] { return t.rt.run(default_route(on, t.env)); };
  EXPECT_EQ(probe(), std::nullopt);  // no route on the machine
  t.runner->on({"/sbin/route", "-n", "get", "default"},
               RecordingCommandRunner::exits(0, "    gateway: 192.168.1.1\n  interface: en0\n"));
  EXPECT_EQ(probe(), "en0 \u00b7 192.168.1.1");
  const auto lines = t.runner->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (platform::CommandLine{"/sbin/route", {"-n", "get", "default"}, kProbeTimeout}));
  on.network_changed = false;
  EXPECT_EQ(probe(), std::nullopt);
  EXPECT_EQ(t.runner->lines().size(), 2u);  // not run when switched off

  // A failing run gives no value even when it printed the lines.
  on.network_changed = true;
  CannedTools failing;
  failing.env->default_route = macos_default_route_read_back();
  failing.runner->on({"/sbin/route"},
                     RecordingCommandRunner::exits(1, "gateway: 10.0.0.1\ninterface: en0\n"));
  EXPECT_EQ(failing.rt.run(default_route(on, failing.env)), std::nullopt);
}

TEST(HealthProbesTest, CollectRunsThemAllAndSkipsWhatIsOff) {
  CannedTools t;
  ScriptedServer accepting([](asio::ip::tcp::socket&) {});
  t.env->internet_endpoints = {fmt::format("127.0.0.1:{}", accepting.port())};
  corvane::testing::put_file(t.env->default_route.file,
                             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                             "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\n");
  Inputs in;
  in.settings.internet_unreachable = true;
  EXPECT_EQ(t.rt.run(collect(in, t.env)),
            (Results{std::nullopt, std::nullopt, true, "wlan0 \u00b7 10.0.0.1"}));
  in.settings = {};
  in.settings.internet_unreachable = false;
  in.settings.network_changed = false;
  EXPECT_EQ(t.rt.run(collect(in, t.env)), Results{});
}

}  // namespace
}  // namespace corvane::health::probes
