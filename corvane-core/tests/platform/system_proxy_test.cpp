// Setting the system proxy: the macOS network service and its networksetup commands in order, and
// GNOME's gsettings with the mode found restored on reset, each with the failures it reports.
#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/macos_system_proxy.h"

namespace corvane::platform {
namespace {

using Runner = RecordingCommandRunner;

// The recorded command lines, one text each: program and arguments, empty ones shown as ''.
std::vector<std::string> recorded(const Runner& runner) {
  std::vector<std::string> out;
  for (const auto& line : runner.lines()) {
    EXPECT_EQ(line.time_limit, kSystemProxyCommandLimit) << line.program;
    std::string text = line.program;
    for (const auto& arg : line.args) text += " " + (arg.empty() ? std::string("''") : arg);
    out.push_back(std::move(text));
  }
  return out;
}

// The failure's text, or "" for a success.
std::string failure_text(const std::expected<void, std::string>& result) {
  return result ? std::string() : result.error();
}

constexpr std::string_view kRouteEn0 =
    "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
    "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
constexpr std::string_view kPorts =
    "\r\nHardware Port: Thunderbolt Ethernet\r\nDevice: en10\r\nEthernet Address: aa:bb\r\n\r\n"
    "Hardware Port: Wi-Fi\r\nDevice: en0\r\nEthernet Address: cc:dd\r\n\r\n"
    "Hardware Port: USB LAN \r\nDevice: en1\r\n";

const std::vector<std::string> kResetWifi{
    "networksetup -setwebproxystate Wi-Fi off", "networksetup -setsecurewebproxystate Wi-Fi off",
    "networksetup -setwebproxy Wi-Fi '' ''",    "networksetup -setsecurewebproxy Wi-Fi '' ''",
    "networksetup -setwebproxystate Wi-Fi off", "networksetup -setsecurewebproxystate Wi-Fi off",
};

// A Mac whose default route leaves through en0, the Wi-Fi port.
struct MacFixture {
  std::shared_ptr<Runner> runner = std::make_shared<Runner>();
  MacOSProxyConfig mac{runner};

  explicit MacFixture(std::string route = std::string(kRouteEn0), std::string ports = std::string(kPorts)) {
    runner->on({"route", "-n", "get", "default"}, Runner::exits(0, std::move(route)));
    runner->on({"networksetup", "-listallhardwareports"}, Runner::exits(0, std::move(ports)));
  }
};

struct ServiceCase {
  std::string name;
  std::string route;
  std::string ports;
  std::vector<std::string> fallbacks_answering;  // every other probe exits 1
  std::string expected;                          // the service, or the error text
  bool found;
};

TEST(MacOSSystemProxyTest, PrimaryServiceComesFromTheExactDeviceNameOrTheFallbacks) {
  const std::vector<ServiceCase> cases{
      {"en0 is Wi-Fi", std::string(kRouteEn0), std::string(kPorts), {}, "Wi-Fi", true},
      {"en1 is not en10; the name keeps its spaces",
       "interface: en1\n",
       std::string(kPorts),
       {},
       "USB LAN ",
       true},
      {"only en10 listed: en1 falls back",
       "interface: en1\n",
       "Hardware Port: TB\nDevice: en10\n",
       {"Ethernet"},
       "Ethernet",
       true},
      {"a Device line first has no port line",
       "interface: en5\n",
       "Device: en5\nHardware Port: X\n",
       {"Thunderbolt Bridge"},
       "Thunderbolt Bridge",
       true},
      {"a second colon ends the name",
       "interface: en2: extra\n",
       "Hardware Port: Dock\nDevice: en2\n",
       {},
       "Dock",
       true},
      {"no interface line",
       "route: writing to routing socket: not in table\n",
       std::string(kPorts),
       {},
       "Could not determine primary network interface",
       false},
      {"no fallback answers",
       "interface: en7\n",
       std::string(kPorts),
       {},
       "Could not find primary network service",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MacFixture f(c.route, c.ports);
    for (const auto& name : c.fallbacks_answering)
      f.runner->on({"networksetup", "-getwebproxy", name}, Runner::exits(0));
    f.runner->on({"networksetup", "-getwebproxy"}, Runner::exits(1));
    const auto got = f.mac.get_primary_network_service();
    if (c.found) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected);
    }
  }
}

TEST(MacOSSystemProxyTest, FallbacksAreProbedInOrderUntilOneAnswers) {
  MacFixture f("interface: en9\n");
  f.runner->on({"networksetup", "-getwebproxy", "Wi-Fi"}, Runner::exits(1));
  f.runner->on({"networksetup", "-getwebproxy", "Ethernet"}, Runner::exits(0));
  ASSERT_EQ(f.mac.get_primary_network_service().value_or(""), "Ethernet");
  EXPECT_EQ(
      recorded(*f.runner),
      (std::vector<std::string>{"route -n get default", "networksetup -listallhardwareports",
                                "networksetup -getwebproxy Wi-Fi", "networksetup -getwebproxy Ethernet"}));
}

TEST(MacOSSystemProxyTest, ConfiguringRunsTheFourSettingsInOrder) {
  MacFixture f;
  f.runner->on({"networksetup"}, Runner::exits(0));
  ASSERT_TRUE(f.mac.configure("127.0.0.1", 8080));
  EXPECT_EQ(recorded(*f.runner),
            (std::vector<std::string>{"route -n get default", "networksetup -listallhardwareports",
                                      "networksetup -setwebproxy Wi-Fi 127.0.0.1 8080",
                                      "networksetup -setsecurewebproxy Wi-Fi 127.0.0.1 8080",
                                      "networksetup -setwebproxystate Wi-Fi on",
                                      "networksetup -setsecurewebproxystate Wi-Fi on"}));
}

TEST(MacOSSystemProxyTest, AFailedSettingFailsTheConfigurationAndLeavesNothingOn) {
  {
    SCOPED_TRACE("refused address: nothing is switched on");
    MacFixture f;
    f.runner->on({"networksetup", "-setsecurewebproxy"},
                 Runner::exits(14, "", "** Error: permission denied\n"));
    f.runner->on({"networksetup"}, Runner::exits(0));
    const auto got = f.mac.configure("127.0.0.1", 8080);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "Failed to set HTTPS proxy (might need elevated permissions): ** Error: permission denied");
    EXPECT_EQ(recorded(*f.runner).size(), 4u);
  }
  {
    SCOPED_TRACE("the second state fails after the first went on: both are turned off again");
    MacFixture f;
    f.runner->on({"networksetup", "-setsecurewebproxystate", "Wi-Fi", "on"}, Runner::exits(1));
    f.runner->on({"networksetup"}, Runner::exits(0));
    const auto got = f.mac.configure("127.0.0.1", 8080);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Failed to enable HTTPS proxy state (exit status 1)");
    const auto lines = recorded(*f.runner);
    ASSERT_EQ(lines.size(), 6u + kResetWifi.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()), kResetWifi);
  }
  {
    SCOPED_TRACE("a tool that cannot start names the step and the cause");
    MacFixture f;
    const auto got = f.mac.configure("127.0.0.1", 8080);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "Failed to set web proxy: Failed to execute 'networksetup': No such file or directory");
  }
  {
    SCOPED_TRACE("a tool that hangs is stopped at its limit");
    MacFixture f;
    f.runner->on({"networksetup", "-setwebproxy"}, Runner::hangs());
    const auto got = f.mac.configure("127.0.0.1", 8080);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "Failed to set web proxy: 'networksetup' did not finish within 10 seconds and was stopped");
    EXPECT_EQ(recorded(*f.runner).size(), 3u);
  }
}

TEST(MacOSSystemProxyTest, ResetRunsSixCommandsAndFailsOnlyWhenAnOffCommandFails) {
  {
    MacFixture f;
    f.runner->on({"networksetup"}, Runner::exits(0));
    ASSERT_TRUE(f.mac.reset());
    const auto lines = recorded(*f.runner);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), kResetWifi);
  }
  {
    SCOPED_TRACE("clearing the address may fail");
    MacFixture f;
    f.runner->on({"networksetup", "-setwebproxy"}, Runner::exits(1));
    f.runner->on({"networksetup"}, Runner::exits(0));
    EXPECT_TRUE(f.mac.reset());
  }
  {
    SCOPED_TRACE("a failed off fails the reset, and every step still runs");
    MacFixture f;
    f.runner->on({"networksetup", "-setsecurewebproxystate"}, Runner::exits(1, "", "denied"));
    f.runner->on({"networksetup"}, Runner::exits(0));
    const auto got = f.mac.reset();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Failed to disable HTTPS proxy state for Wi-Fi: denied");
    EXPECT_EQ(recorded(*f.runner).size(), 2u + kResetWifi.size());
  }
  {
    SCOPED_TRACE("an off that cannot run stops the reset");
    MacFixture f;
    f.runner->on({"networksetup", "-setwebproxystate"}, Runner::hangs());
    f.runner->on({"networksetup"}, Runner::exits(0));
    const auto got = f.mac.reset();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "Failed to disable web proxy: 'networksetup' did not finish within 10 seconds and was stopped");
    EXPECT_EQ(recorded(*f.runner).size(), 3u);
  }
}

TEST(MacOSSystemProxyTest, WithoutAServiceResetTurnsOffWifiAndEthernetAndNeedsOneToSucceed) {
  {
    MacFixture f("no route\n");
    f.runner->on({"networksetup", "-setwebproxystate", "Ethernet"}, Runner::exits(8));
    f.runner->on({"networksetup"}, Runner::exits(0));
    EXPECT_TRUE(f.mac.reset());
    const auto lines = recorded(*f.runner);
    ASSERT_EQ(lines.size(), 1u + 12u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 7), kResetWifi);
    EXPECT_EQ(lines[7], "networksetup -setwebproxystate Ethernet off");
  }
  {
    MacFixture f("no route\n");
    f.runner->on({"networksetup"}, Runner::exits(1));
    const auto got = f.mac.reset();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "Failed to disable HTTP proxy state for Wi-Fi (exit status 1); "
              "Failed to disable HTTP proxy state for Ethernet (exit status 1)");
  }
}

// GNOME's settings as gsettings shows them, with the mode kept between calls.
struct GnomeFixture {
  std::shared_ptr<Runner> runner = std::make_shared<Runner>();
  std::shared_ptr<SystemProxy> gnome = make_gnome_system_proxy(runner);
  std::shared_ptr<std::string> mode;

  explicit GnomeFixture(std::string initial_mode)
      : mode(std::make_shared<std::string>(std::move(initial_mode))) {
    auto m = mode;
    runner->on({"gsettings", "get", "org.gnome.system.proxy", "mode"},
               [m](const CommandLine& line) { return Runner::exits(0, *m + "\n")(line); });
    runner->on({"gsettings", "set", "org.gnome.system.proxy", "mode"}, [m](const CommandLine& line) {
      *m = line.args.back();
      return Runner::exits(0)(line);
    });
  }
};

const std::vector<std::string> kGnomeConfigure{
    "gsettings get org.gnome.system.proxy mode",
    "gsettings set org.gnome.system.proxy.http host '127.0.0.1'",
    "gsettings set org.gnome.system.proxy.http port 8080",
    "gsettings set org.gnome.system.proxy.https host '127.0.0.1'",
    "gsettings set org.gnome.system.proxy.https port 8080",
    "gsettings set org.gnome.system.proxy mode 'manual'",
};

std::vector<std::string> gnome_reset(std::string_view mode) {
  return {"gsettings get org.gnome.system.proxy mode",
          "gsettings set org.gnome.system.proxy mode " + std::string(mode),
          "gsettings set org.gnome.system.proxy.http host ''",
          "gsettings set org.gnome.system.proxy.http port 0",
          "gsettings set org.gnome.system.proxy.https host ''",
          "gsettings set org.gnome.system.proxy.https port 0"};
}

TEST(GnomeSystemProxyTest, ConfigureSetsBothAddressesThenManualAndResetRestoresTheModeFound) {
  for (const auto& [before, restored] : {std::pair{"'auto'", "'auto'"}, std::pair{"'none'", "'none'"}}) {
    SCOPED_TRACE(before);
    GnomeFixture f(before);
    f.runner->on({"gsettings", "set"}, Runner::exits(0));
    ASSERT_TRUE(f.gnome->configure("127.0.0.1", 8080));
    EXPECT_EQ(*f.mode, "'manual'");
    // A second configuration finds our own 'manual' and keeps what was there before.
    ASSERT_TRUE(f.gnome->configure("127.0.0.1", 8080));
    ASSERT_TRUE(f.gnome->reset());
    EXPECT_EQ(*f.mode, restored);
    auto expected = kGnomeConfigure;
    expected.insert(expected.end(), kGnomeConfigure.begin(), kGnomeConfigure.end());
    const auto reset = gnome_reset(restored);
    expected.insert(expected.end(), reset.begin(), reset.end());
    EXPECT_EQ(recorded(*f.runner), expected);
  }
}

TEST(GnomeSystemProxyTest, AHostIsQuotedSoGsettingsKeepsItAText) {
  GnomeFixture f("'none'");
  f.runner->on({"gsettings", "set"}, Runner::exits(0));
  ASSERT_TRUE(f.gnome->configure("it's\\here", 1));
  EXPECT_EQ(recorded(*f.runner)[1], "gsettings set org.gnome.system.proxy.http host 'it\\'s\\\\here'");
}

TEST(GnomeSystemProxyTest, WithoutGsettingsOrTheSchemaNothingIsSupported) {
  const std::string sentence =
      "System proxy control needs GNOME's settings (gsettings and the org.gnome.system.proxy schema); "
      "other programs take the proxy from the http_proxy and https_proxy variables";
  for (const auto& answer : {Runner::cannot_start(ENOENT), Runner::exits(1, "", "No such schema")}) {
    auto runner = std::make_shared<Runner>();
    runner->on({"gsettings", "get"}, answer);
    const auto gnome = make_gnome_system_proxy(runner);
    EXPECT_FALSE(gnome->system_proxy_supported());
    EXPECT_EQ(failure_text(gnome->configure("127.0.0.1", 8080)), sentence);
    EXPECT_EQ(failure_text(gnome->reset()), sentence);
    // Nothing was set.
    EXPECT_EQ(recorded(*runner), std::vector<std::string>(3, "gsettings get org.gnome.system.proxy mode"));
  }
  GnomeFixture f("'none'");
  EXPECT_TRUE(f.gnome->system_proxy_supported());
}

TEST(GnomeSystemProxyTest, AFailedSetFailsTheCallAndAFailedModeKeepsTheResetFailing) {
  {
    SCOPED_TRACE("a refused port: the mode never becomes manual");
    GnomeFixture f("'auto'");
    f.runner->on({"gsettings", "set", "org.gnome.system.proxy.https", "port"},
                 Runner::exits(1, "", "The key is not writable"));
    f.runner->on({"gsettings", "set"}, Runner::exits(0));
    EXPECT_EQ(failure_text(f.gnome->configure("127.0.0.1", 8080)),
              "Failed to set org.gnome.system.proxy.https port: The key is not writable");
    EXPECT_EQ(*f.mode, "'auto'");
  }
  {
    SCOPED_TRACE("a hanging gsettings is stopped at its limit");
    GnomeFixture f("'none'");
    f.runner->on({"gsettings", "set", "org.gnome.system.proxy.http", "host"}, Runner::hangs());
    EXPECT_EQ(failure_text(f.gnome->configure("127.0.0.1", 8080)),
              "Failed to set org.gnome.system.proxy.http host: "
              "'gsettings' did not finish within 10 seconds and was stopped");
  }
  {
    SCOPED_TRACE("the mode cannot be turned off: the reset fails though the address is cleared");
    auto runner = std::make_shared<Runner>();
    runner->on({"gsettings", "get"}, Runner::exits(0, "'manual'\n"));
    runner->on({"gsettings", "set", "org.gnome.system.proxy", "mode"},
               Runner::exits(1, "", "dconf is read-only"));
    runner->on({"gsettings", "set"}, Runner::exits(0));
    const auto gnome = make_gnome_system_proxy(runner);
    EXPECT_EQ(failure_text(gnome->reset()), "Failed to set org.gnome.system.proxy mode: dconf is read-only");
    EXPECT_EQ(recorded(*runner), gnome_reset("'none'"));
  }
}

}  // namespace
}  // namespace corvane::platform
