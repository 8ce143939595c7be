// Choosing the machine's local address: routable addresses on en interfaces first, and an answer
// that is absent or a dotted quad.
#include "network/local_ip.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

namespace corvane::network::local_ip {
namespace {

constexpr unsigned kUp = kFlagUp;

InterfaceAddress entry(std::string name, unsigned flags, const char* ip) {
  return {std::move(name), flags,
          ip ? std::optional<uint32_t>(boost::asio::ip::make_address_v4(ip).to_uint()) : std::nullopt};
}

TEST(LocalIpTest, PrefersRoutableAddressesOnEnInterfaces) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> entries;
    std::optional<std::string> chosen;
  } cases[] = {
      {"loopback only", {entry("lo", kUp | kFlagLoopback, "127.0.0.1")}, std::nullopt},
      {"point-to-point never", {entry("en5", kUp | kFlagPointToPoint, "10.8.0.2")}, std::nullopt},
      {"en beats an earlier bridge",
       {entry("bridge0", kUp, "192.168.2.1"), entry("en0", kUp, "10.0.0.5")},
       "10.0.0.5"},
      {"routable beats link-local en",
       {entry("en0", kUp, "169.254.3.4"), entry("bridge100", kUp, "192.168.64.1")},
       "192.168.64.1"},
      {"first among equals",
       {entry("en0", kUp, "192.168.1.20"), entry("en1", kUp, "192.168.1.21")},
       "192.168.1.20"},
      {"down interface ignored",
       {entry("en0", 0, "192.168.1.20"), entry("wlan0", kUp, "192.168.1.30")},
       "192.168.1.30"},
      {"169 outside 169.254 is routable", {entry("e", kUp, "169.1.2.3")}, "169.1.2.3"},
      {"0.x kept", {entry("eth0", kUp, "0.1.2.3")}, "0.1.2.3"},
      {"unusable addresses skipped",
       {entry("en0", kUp, "0.0.0.0"), entry("en1", kUp, "127.0.0.1"), entry("en2", kUp, "224.0.0.1"),
        entry("en3", kUp, "239.1.1.1"), entry("en4", kUp, nullptr)},
       std::nullopt},
      {"one-letter e is not en", {entry("e", kUp, "10.0.0.1"), entry("en9", kUp, "10.0.0.2")}, "10.0.0.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_local_ip(c.entries), c.chosen) << c.what;
}

TEST(LocalIpTest, MachineAnswerIsAbsentOrADottedQuad) {
  auto ip = local_ip();
  if (!ip) return;
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address_v4(*ip, ec);
  EXPECT_FALSE(ec) << *ip;
  EXPECT_FALSE(parsed.is_loopback());
}

}  // namespace
}  // namespace corvane::network::local_ip
