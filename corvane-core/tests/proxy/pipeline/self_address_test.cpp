// Which destinations come back to the proxy's own listener, and how often the interface list is
// asked for.

#include "proxy/pipeline/self_address.h"

#include <gtest/gtest.h>

namespace corvane::proxy::pipeline {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint at(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

TEST(SelfAddress, DestinationsOnTheProxysPortAtAnAddressOfThisMachineComeBack) {
  const InterfaceAddresses local = {asio::ip::make_address("192.0.2.2"), asio::ip::make_address("fd00::2"),
                                    asio::ip::make_address("fe80::fc:ff:fe00:1")};
  struct Case {
    const char* destination;
    std::uint16_t port;
    const char* proxy;  // the proxy's end of the client connection
    bool comes_back;
  };
  const Case cases[] = {
      {"127.0.0.1", 4545, "127.0.0.1", true},
      {"::ffff:127.0.0.1", 4545, "127.0.0.1", true},
      {"127.0.0.1", 4545, "::ffff:127.0.0.1", true},
      {"0.0.0.0", 4545, "127.0.0.1", true},
      {"::", 4545, "127.0.0.1", true},
      {"::ffff:0.0.0.0", 4545, "127.0.0.1", true},
      {"127.0.0.2", 4545, "127.0.0.1", true},
      {"::1", 4545, "127.0.0.1", true},
      {"192.0.2.2", 4545, "127.0.0.1",
       true},  // a listener on loopback only is not reached; refused all the same
      {"fd00::2", 4545, "127.0.0.1", true},
      {"fe80::fc:ff:fe00:1%2", 4545, "127.0.0.1", true},  // the scope id does not matter
      {"192.0.2.2", 4545, "192.0.2.2", true},  // a listener on all addresses, reached from the network
      {"127.0.0.1", 4545, "192.0.2.2", true},
      // The same addresses on another port, and other machines on the proxy's port, go out.
      {"0.0.0.0", 8080, "127.0.0.1", false},
      {"192.0.2.2", 8080, "127.0.0.1", false},
      {"127.0.0.1", 4546, "127.0.0.1", false},
      {"192.0.2.3", 4545, "127.0.0.1", false},
      {"fd00::3", 4545, "127.0.0.1", false},
      {"93.184.216.34", 4545, "192.0.2.2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressed_to_proxy(at(c.destination, c.port), at(c.proxy, 4545), local), c.comes_back)
        << c.destination << " port " << c.port << " via " << c.proxy;
  }
}

TEST(SelfAddress, TheInterfaceListIsAskedForOncePerRefreshPeriod) {
  base::ManualClock clock;
  int asked = 0;
  InterfaceAddressCache cache(std::chrono::seconds(30), clock, [&] {
    ++asked;
    return InterfaceAddresses{asio::ip::make_address(asked == 1 ? "192.0.2.2" : "198.51.100.7")};
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(cache.get()->front().to_string(), "192.0.2.2");
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(cache.get()->front().to_string(), "192.0.2.2");
  EXPECT_EQ(asked, 1);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.get()->front().to_string(), "198.51.100.7");  // the machine joined another network
  EXPECT_EQ(asked, 2);
}

TEST(SelfAddress, TheOperatingSystemsListHoldsLoopbackAndIsCanonical) {
  const auto listed = list_interface_addresses();
  EXPECT_NE(std::find(listed.begin(), listed.end(), asio::ip::make_address("127.0.0.1")), listed.end());
  for (const auto& ip : listed) {
    if (!ip.is_v6()) continue;
    EXPECT_EQ(ip.to_v6().scope_id(), 0u) << ip.to_string();
    EXPECT_FALSE(ip.to_v6().is_v4_mapped()) << ip.to_string();
  }
}

}  // namespace
}  // namespace corvane::proxy::pipeline
