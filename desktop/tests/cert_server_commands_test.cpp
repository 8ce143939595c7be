// The certificate-sharing command bodies over a real application state: the server started on the
// default port or, when that is taken, on a free one, its addresses and PAC text as a device sees
// them (curl), the claim given back on every failed start, and the QR code of the install address
// drawn to SVG, rendered by rsvg-convert and read back by zbarimg.
#include "commands/cert_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <regex>

#include "command_state.h"
#include "commands/certificates.h"
#include "commands/proxy.h"

namespace corvane::commands::cert_server {
namespace {

using nlohmann::json;
using testing::as_json;
namespace asio = boost::asio;

// The text a command prints, or empty.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

std::string fetch(uint16_t port, std::string_view path) {
  return output_of(
      fmt::format("curl -s --max-time 5 --noproxy '*' http://127.0.0.1:{}{} 2>/dev/null", port, path));
}

// The port lock comes first: it is taken before the state exists and given back after it is gone.
class CertServerCommandsTest : private testing::CertServerPortLock, public testing::CommandState {
 protected:
  const LocalIpLookup lan_ = [] { return std::optional<std::string>("192.0.2.7"); };
  const LocalIpLookup no_lan_ = [] { return std::optional<std::string>(); };
  // A device on the LAN: the server's PAC file names this address.
  corvane::cert_server::CertServerOptions options() const { return {.local_ip = lan_}; }
};

TEST_F(CertServerCommandsTest, ThePortRulePrefersTheDefaultUnlessTheProxyHasIt) {
  struct Case {
    std::optional<uint16_t> requested;
    bool proxy_running;
    uint16_t proxy_port;
    uint16_t chosen;
  };
  const Case cases[] = {
      {std::nullopt, false, 7676, 7676},
      {std::nullopt, true, 7676, 0},
      {std::nullopt, true, 8080, 7676},
      {1024, true, 7676, 1024},
  };
  for (const auto& c : cases) {
    state_->set_proxy_running(c.proxy_running);
    state_->store_proxy_port(c.proxy_port);
    EXPECT_EQ(preferred_cert_server_port(c.requested, *state_), c.chosen)
        << c.proxy_running << " " << c.proxy_port;
  }
  state_->set_proxy_running(false);
}

TEST_F(CertServerCommandsTest, ATakenDefaultPortIsGivenUpOnceForAFreeOne) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(asio::ip::tcp::v4(), ec);
  if (!ec) holder.bind({asio::ip::address_v4::any(), kDefaultCertServerPort}, ec);
  if (!ec) holder.listen(1, ec);
  if (ec) GTEST_SKIP() << "another program holds port 7676: " << ec.message();

  // Asked for by name, the taken port is a failure, and the claim is free again afterwards.
  auto named = run(start_cert_server(state_, kDefaultCertServerPort, options()));
  ASSERT_FALSE(named);
  EXPECT_EQ(as_json(named.error()).at("type"), "bindFailed");
  EXPECT_EQ(named.error().detail().rfind("Failed to start certificate server: ", 0), 0u)
      << named.error().detail();
  EXPECT_TRUE(run(certificates::regenerate_ca_certificate(state_)));

  auto started = run(start_cert_server(state_, std::nullopt, options()));
  ASSERT_TRUE(started) << started.error().user_text();
  EXPECT_NE(*started, kDefaultCertServerPort);
  EXPECT_NE(fetch(*started, "/install").find("<html"), std::string::npos);
  run(stop_cert_server(state_));
  holder.close();

  // Once 7676 is free the default is taken, and a second start answers it without starting anything.
  auto on_default = run(start_cert_server(state_, std::nullopt, options()));
  ASSERT_TRUE(on_default) << on_default.error().user_text();
  EXPECT_EQ(*on_default, kDefaultCertServerPort);
  EXPECT_EQ(*run(start_cert_server(state_, 2000, options())), kDefaultCertServerPort);
  run(stop_cert_server(state_));
}

TEST_F(CertServerCommandsTest, TheAddressesFollowTheServerTheLanSwitchAndTheMachinesAddress) {
  EXPECT_EQ(as_json(run(start_cert_server(state_, 80, options())).error()),
            json({{"type", "invalidPort"},
                  {"message", "Port 80 is below minimum allowed port 1024. Use a port >= 1024."}}));
  EXPECT_EQ(get_cert_server_url(*state_, lan_), std::nullopt);
  EXPECT_EQ(generate_cert_qr_code(*state_, lan_), std::nullopt);

  // The proxy the PAC file sends devices to.
  state_->set_allow_lan(true);
  auto proxy_up = run(proxy::start_proxy(state_, 0, false));
  ASSERT_TRUE(proxy_up);
  auto started = run(start_cert_server(state_, std::nullopt, options()));
  ASSERT_TRUE(started) << started.error().user_text();
  const uint16_t port = *started;
  EXPECT_EQ(get_cert_server_url(*state_, lan_), fmt::format("http://192.0.2.7:{}/install", port));
  EXPECT_EQ(get_pac_url(*state_, lan_), fmt::format("http://192.0.2.7:{}/proxy.pac", port));
  EXPECT_NE(fetch(port, "/proxy.pac").find(fmt::format("PROXY 192.0.2.7:{}; DIRECT", proxy_up->port)),
            std::string::npos);
  state_->set_allow_lan(false);
  EXPECT_EQ(get_pac_url(*state_, lan_), std::nullopt);
  for (const auto& address : {get_cert_server_url(*state_, no_lan_), get_pac_url(*state_, no_lan_),
                              generate_cert_qr_code(*state_, no_lan_)})
    EXPECT_EQ(address, std::nullopt);

  // Stopping twice answers null both times; the proxy's stop would have closed it too.
  run(stop_cert_server(state_));
  run(stop_cert_server(state_));
  EXPECT_EQ(get_cert_server_url(*state_, lan_), std::nullopt);
  EXPECT_EQ(fetch(port, "/install"), "");
  run(proxy::stop_proxy(state_));
}

TEST_F(CertServerCommandsTest, TheQrCodeReadsBackAsTheInstallAddress) {
  auto started = run(start_cert_server(state_, std::nullopt, options()));
  ASSERT_TRUE(started) << started.error().user_text();
  const auto url = get_cert_server_url(*state_, lan_);
  const auto svg = generate_cert_qr_code(*state_, lan_);
  ASSERT_TRUE(url && svg);

  // The image: a whole number of pixels per module, at most 300 square, four light modules around.
  std::smatch size;
  ASSERT_TRUE(std::regex_search(*svg, size,
                                std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
  const int side = std::stoi(size[1]);
  EXPECT_LE(side, 300);
  EXPECT_EQ(size[2], size[1]);
  EXPECT_EQ(size[3], size[1]);
  std::smatch first;
  ASSERT_TRUE(std::regex_search(*svg, first, std::regex(R"re(d="M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))re")));
  const int module = std::stoi(first[3]);
  EXPECT_EQ(side % module, 0);
  // The top-left finder pattern starts right after the margin.
  EXPECT_EQ(std::stoi(first[1]), 4 * module);
  EXPECT_EQ(std::stoi(first[2]), 4 * module);
  EXPECT_EQ(svg->rfind("<?xml version=\"1.0\" standalone=\"yes\"?>", 0), 0u);
  EXPECT_NE(svg->find("<rect width=\"" + std::to_string(side) + "\" height=\"" + std::to_string(side) +
                      "\" fill=\"#fff\"/><path fill=\"#000\""),
            std::string::npos);

  const auto svg_file = data_dir() / "qr.svg";
  const auto png_file = data_dir() / "qr.png";
  corvane::testing::put_file(svg_file, *svg);
  ASSERT_EQ(
      std::system(fmt::format("rsvg-convert -o '{}' '{}'", png_file.string(), svg_file.string()).c_str()), 0);
  EXPECT_EQ(output_of(fmt::format("zbarimg --raw -q '{}'", png_file.string())), *url + "\n");
  run(stop_cert_server(state_));
}

TEST_F(CertServerCommandsTest, TextThatNoSymbolHoldsHasNoQrCode) {
  EXPECT_EQ(qr_code_svg(std::string(8000, 'x')), std::nullopt);
}

}  // namespace
}  // namespace corvane::commands::cert_server
