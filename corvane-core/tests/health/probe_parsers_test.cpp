// Reading the system's own reports for the health probes: scutil's and GNOME's proxy settings, and
// the default route out of /proc.
#include "health/probe_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::health::probes {
namespace {

// What `scutil --proxy` prints with both proxies on 127.0.0.1:8888; `extra` goes in at the top level.
std::string scutil(std::string http_port = "8888", std::string https_host = "127.0.0.1",
                   std::string extra = "") {
  return "\n<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : HTTPEnable : 0\n  }\n"
         "  FTPPassive : 1\n  HTTPEnable : 1\n  HTTPPort : " +
         http_port +
         "\n  HTTPProxy : localhost\n  HTTPSEnable : 1\n  HTTPSPort : 8888\n  HTTPSProxy : " + https_host +
         "\n" + extra + "}\n";
}

TEST(ProbeParsersTest, MacOSProxyPointsAtUsOnlyWhenBothProxiesNameThisPort) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases{
      {"both on us; the nested HTTPEnable is not read", scutil(), true},
      {"a plus sign is allowed", scutil("+8888"), true},
      {"another port", scutil("8889"), false},
      {"a port past 16 bits", scutil("73424"), false},
      {"a port with a space inside", scutil("88 88"), false},
      {"HTTPS elsewhere", scutil("8888", "10.0.0.1"), false},
      {"a later key replaces an earlier one", scutil("8888", "127.0.0.1", "  HTTPSEnable : 0\n"), false},
      {"a PAC file on", scutil("8888", "127.0.0.1", "  ProxyAutoConfigEnable : 1\n"), false},
      {"discovery on", scutil("8888", "127.0.0.1", "  ProxyAutoDiscoveryEnable : 1\n"), false},
      {"discovery off", scutil("8888", "127.0.0.1", "  ProxyAutoDiscoveryEnable : 0\n"), true},
      {"no HTTPS entries",
       "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 8888\n  HTTPProxy : 127.0.0.1\n}\n", false},
      {"unbalanced", "<dictionary> {\n  HTTPEnable : 1\n", std::nullopt},
      {"not a dictionary", "  <array> {\n}\n", std::nullopt},
      {"too short", "<dictionary> {", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_macos_proxy(c.text, 8888), c.expected) << c.name;
  }
}

constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(ProbeParsersTest, DefaultRouteIsTheUpDefaultWithTheLowestMetric) {
  struct Case {
    std::string name;
    std::string rows;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"one default", "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0 \u00b7 192.168.2.1"},
      {"the lower metric wins, wherever it comes",
       "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth1 \u00b7 192.168.1.1"},
      {"a tie keeps the first",
       "a\t00000000\t0100000A\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
       "b\t00000000\t0200000A\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       "a \u00b7 10.0.0.1"},
      {"a route that is not up is skipped", "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"no default", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"damaged rows are skipped",
       "eth0\t0000000G\t0102A8C0\t0003\t0\t0\t1\t00000000\t0\t0\t0\neth1\t00000000\n"
       "eth2\t00000000\t0102A8C0\t0003\t0\t0\t-1\t00000000\t0\t0\t0\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_route_from_proc(std::string(kHeader) + c.rows), c.expected) << c.name;
  }
  EXPECT_EQ(default_route_from_proc(""), std::nullopt);
}

TEST(ProbeParsersTest, MacOSRouteNamesTheFirstInterfaceAndGatewayLines) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"as route prints it",
       "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
       "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
       " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
       "       0         0         0         0         0         0      1500         0\n",
       "en0 \u00b7 192.168.1.1"},
      {"carriage returns and tabs around the values", "\tinterface:\ten7 \r\ngateway:   fe80::1%en7\t\r\n",
       "en7 \u00b7 fe80::1%en7"},
      {"the first of each line wins",
       "gateway: 10.0.0.1\ninterface: utun3\ngateway: 10.0.0.2\ninterface: en0\n", "utun3 \u00b7 10.0.0.1"},
      {"a label inside a line does not count", "route to: default interface: en0\ngateway: 10.0.0.1\n",
       std::nullopt},
      {"no gateway line", "   route to: default\n  interface: en0\n", std::nullopt},
      {"no interface line", "    gateway: 192.168.1.1\n", std::nullopt},
      {"the error of a machine without a default route", "route: writing to routing socket: not in table\n",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_macos_route(c.output), c.expected) << c.name;
}

// What `gsettings list-recursively org.gnome.system.proxy` prints, with the five keys given.
std::string gsettings(std::string mode = "'manual'", std::string https_host = "'localhost'",
                      std::string http_port = "8888") {
  return "org.gnome.system.proxy autoconfig-url ''\n"
         "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
         "org.gnome.system.proxy mode " +
         mode +
         "\n"
         "org.gnome.system.proxy.ftp host '127.0.0.1'\n"
         "org.gnome.system.proxy.http host '127.0.0.1'\n"
         "org.gnome.system.proxy.http port " +
         http_port +
         "\n"
         "org.gnome.system.proxy.https host " +
         https_host +
         "\n"
         "org.gnome.system.proxy.https port 8888\n"
         "org.gnome.system.proxy.socks port 0\n";
}

TEST(ProbeParsersTest, GnomeProxyPointsAtUsOnlyInManualModeWithBothProtocolsHere) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases{
      {"manual, both here", gsettings(), true},
      {"the mode is off", gsettings("'none'"), false},
      {"automatic", gsettings("'auto'"), false},
      {"HTTPS elsewhere", gsettings("'manual'", "'10.0.0.1'"), false},
      {"HTTPS on ::1", gsettings("'manual'", "'::1'"), false},
      {"another port", gsettings("'manual'", "'localhost'", "8889"), false},
      {"a port with a sign", gsettings("'manual'", "'localhost'", "+8888"), false},
      {"an empty host", gsettings("'manual'", "''"), false},
      {"a key missing",
       "org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http host '127.0.0.1'\n"
       "org.gnome.system.proxy.http port 8888\norg.gnome.system.proxy.https port 8888\n",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_gnome_proxy(c.text, 8888), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvane::health::probes
