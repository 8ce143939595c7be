// The PROXY protocol v1 prelude: lines of either family and UNKNOWN, the first fault of a bad line,
// exactly the prelude consumed, and the line length limit.
#include "network/proxy_protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>

#include "test_support.h"

namespace corvane::network::proxy_protocol {
namespace {

using testing::Runtime;
using testing::ScriptedServer;
namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint ep(const char* ip, uint16_t port) {
  return tcp::endpoint(asio::ip::make_address(ip), port);
}

TEST(ProxyV1ParseTest, AcceptsTcpLinesOfEitherFamily) {
  struct Case {
    std::string line;
    TcpHeader header;
  } cases[] = {
      {"PROXY TCP4 192.168.0.1 192.168.0.11 56324 443", {ep("192.168.0.1", 56324), ep("192.168.0.11", 443)}},
      {"PROXY TCP6 2001:db8::1 ::1 0 65535", {ep("2001:db8::1", 0), ep("::1", 65535)}},
      {"PROXY TCP4 2001:db8::1 10.0.0.1 +80 81", {ep("2001:db8::1", 80), ep("10.0.0.1", 81)}},
      {"PROXY TCP6 10.0.0.1 10.0.0.2 1 2", {ep("10.0.0.1", 1), ep("10.0.0.2", 2)}},
      // Leading zeros are the number's, however many.
      {"PROXY TCP4 10.0.0.1 10.0.0.2 000080 0000000443", {ep("10.0.0.1", 80), ep("10.0.0.2", 443)}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_v1(c.line);
    ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().full_text();
    EXPECT_EQ(std::get<TcpHeader>(*parsed), c.header) << c.line;
  }
  auto v6 = std::get<TcpHeader>(*parse_v1("PROXY TCP6 fe80::1 ::1 1 2"));
  EXPECT_EQ(v6.source.address().to_v6().scope_id(), 0u);
}

TEST(ProxyV1ParseTest, UnknownIgnoresTheRestOfTheLine) {
  for (const char* line :
       {"PROXY UNKNOWN", "PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2", "PROXY UNKNOWN  any \"thing\""}) {
    auto parsed = parse_v1(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_TRUE(std::holds_alternative<UnknownHeader>(*parsed));
  }
}

TEST(ProxyV1ParseTest, NamesTheFirstFaultOfABadLine) {
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {"PROXY", "missing protocol token: \"PROXY\""},
      {"HELLO TCP4", "PROXY v1 line does not start with PROXY: \"HELLO TCP4\""},
      {"PROXYX\tTCP4", "PROXY v1 line does not start with PROXY: \"PROXYX\\tTCP4\""},
      {"PROXY  TCP4 1.2.3.4 5.6.7.8 1 2", "unknown PROXY v1 protocol: "},
      {"PROXY tcp4 1.2.3.4 5.6.7.8 1 2", "unknown PROXY v1 protocol: tcp4"},
      {"PROXY TCP4", "missing src IP"},
      {"PROXY TCP4 1.2.3", "parsing src IP"},
      {"PROXY TCP4 1.2.3.4", "missing dst IP"},
      {"PROXY TCP4 1.2.3.4 [::1]", "parsing dst IP"},
      {"PROXY TCP6 fe80::1%eth0 ::1 1 2", "parsing src IP"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8", "missing src port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 1", "parsing src port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 -1 1", "parsing src port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 + 1", "parsing src port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1", "missing dst port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 8O", "parsing dst port"},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 ",
       "trailing tokens in PROXY v1 line: \"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \""},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 x",
       "trailing tokens in PROXY v1 line: \"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 x\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_v1(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().message, c.message) << c.line;
  }
}

// Sends `bytes` to the reader in one-byte writes, then `after`, then closes.
struct Fixture {
  Runtime runtime{testing::kRuntimeThreads};

  struct Read {
    std::expected<ProxyV1Header, Error> header;
    std::string rest;  // what the stream holds after the prelude
  };

  Read read(std::string bytes, bool close_after = true) {
    ScriptedServer server([bytes, close_after](tcp::socket& s) {
      for (char c : bytes) testing::write_all(s, std::string_view(&c, 1));
      if (close_after) {
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
        testing::wait_for_close(s);
      }
    });
    return runtime.run([](uint16_t port) -> asio::awaitable<Read> {
      tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                    asio::use_awaitable);
      auto header = co_await read_v1(socket);
      Read out{std::move(header), {}};
      if (out.header) {
        std::string rest(64, '\0');
        auto [ec, n] =
            co_await asio::async_read(socket, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
        rest.resize(n);
        out.rest = rest;
      }
      co_return out;
    }(server.port()));
  }
};

TEST(ProxyV1ReadTest, ConsumesExactlyThePrelude) {
  Fixture f;
  auto r = f.read("PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\nGET / HTTP/1.1\r\n");
  ASSERT_TRUE(r.header) << r.header.error().full_text();
  EXPECT_EQ(std::get<TcpHeader>(*r.header).source, ep("192.168.0.1", 56324));
  EXPECT_EQ(r.rest, "GET / HTTP/1.1\r\n");
}

TEST(ProxyV1ReadTest, LineLengthLimitCountsTheCrLf) {
  Fixture f;
  // "PROXY UNKNOWN " is 14 bytes; pad to the wanted total with the CR LF included.
  auto line_of = [](std::size_t total) { return "PROXY UNKNOWN " + std::string(total - 16, 'x') + "\r\n"; };
  EXPECT_TRUE(f.read(line_of(107)).header);
  EXPECT_TRUE(f.read(line_of(108)).header);
  auto too_long = f.read("PROXY UNKNOWN " + std::string(94, 'x'));
  ASSERT_FALSE(too_long.header);
  EXPECT_EQ(too_long.header.error().message, "PROXY v1 line too long: 108 bytes");
  // A lone LF never ends the line.
  auto lf_only = f.read("PROXY UNKNOWN\nGET / HTTP/1.1\n");
  ASSERT_FALSE(lf_only.header);
  EXPECT_EQ(lf_only.header.error().message, "connection closed before PROXY v1 line completed");
}

TEST(ProxyV1ReadTest, RefusesStreamsWithoutAValidPrelude) {
  Fixture f;
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "missing PROXY v1 magic (got [71, 69, 84, 32, 47, 32])"},
      {"PRO", "reading PROXY v1 magic"},
      {"PROXY TCP4 1.2.3.4", "connection closed before PROXY v1 line completed"},
      {"PROXY UNKNOWN \xff\xfe\r\n", "PROXY v1 line is not UTF-8"},
      {"PROXY \r\n", "unknown PROXY v1 protocol: "},
  };
  for (const auto& c : cases) {
    auto r = f.read(c.bytes);
    ASSERT_FALSE(r.header) << c.bytes;
    EXPECT_EQ(r.header.error().message, c.message) << c.bytes;
  }
}

}  // namespace
}  // namespace corvane::network::proxy_protocol
