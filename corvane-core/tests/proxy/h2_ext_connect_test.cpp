// HTTP/2 extended CONNECT turned into an HTTP/1.1 upgrade and back: which pairs are added, kept or
// never passed, a fresh key each time, and 101 answered as 200.
#include "http/h2_ext_connect.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace corvane::proxy::pipeline {
namespace {

// The pairs the translation appends after the kept ones, the key replaced by a marker.
HeaderList with_key_masked(HeaderList headers) {
  for (auto& [name, value] : headers)
    if (name == "Sec-WebSocket-Key") value = "<key>";
  return headers;
}

TEST(ExtendedConnectRequest, WebSocketBecomesAnUpgradeGetKeepingOtherPairsInOrder) {
  auto out = translate_request_h2_ext_connect_to_h1({{"sec-websocket-version", "13"},
                                                     {"sec-websocket-extensions", "permessage-deflate"},
                                                     {"origin", "https://app.example"},
                                                     {"sec-websocket-protocol", "chat"}},
                                                    "websocket");
  EXPECT_EQ(out.method, "GET");
  EXPECT_EQ(with_key_masked(out.headers), (HeaderList{{"sec-websocket-extensions", "permessage-deflate"},
                                                      {"origin", "https://app.example"},
                                                      {"sec-websocket-protocol", "chat"},
                                                      {"Connection", "Upgrade"},
                                                      {"Upgrade", "websocket"},
                                                      {"Sec-WebSocket-Key", "<key>"},
                                                      {"Sec-WebSocket-Version", "13"}}));
  const std::string& key = out.headers[5].second;
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
  auto raw = base::base64_decode(key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 16u);
}

TEST(ExtendedConnectRequest, ProtocolDecidesTheAddedPairs) {
  struct Case {
    std::string_view protocol;
    HeaderList appended;
  };
  const Case cases[] = {
      {"WebSocket",
       {{"Connection", "Upgrade"},
        {"Upgrade", "WebSocket"},
        {"Sec-WebSocket-Key", "<key>"},
        {"Sec-WebSocket-Version", "13"}}},
      {"connect-udp", {{"Connection", "Upgrade"}, {"Upgrade", "connect-udp"}}},
      {"websocket2", {{"Connection", "Upgrade"}, {"Upgrade", "websocket2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto out = translate_request_h2_ext_connect_to_h1({}, c.protocol);
    EXPECT_EQ(out.method, "GET");
    EXPECT_EQ(with_key_masked(out.headers), c.appended);
  }
}

TEST(ExtendedConnectRequest, UpgradeSpecificPairsOfTheClientNeverPassInAnyCase) {
  auto out = translate_request_h2_ext_connect_to_h1({{"Host", "example.com"},
                                                     {"CONNECTION", "keep-alive"},
                                                     {"upgrade", "h2c"},
                                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                     {"sec-websocket-accept", "x"},
                                                     {"Sec-Websocket-Version", "8"},
                                                     {"x-keep", "1"}},
                                                    "websocket");
  EXPECT_EQ(with_key_masked(out.headers), (HeaderList{{"x-keep", "1"},
                                                      {"Connection", "Upgrade"},
                                                      {"Upgrade", "websocket"},
                                                      {"Sec-WebSocket-Key", "<key>"},
                                                      {"Sec-WebSocket-Version", "13"}}));
  EXPECT_NE(out.headers[3].second, "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST(ExtendedConnectRequest, EveryTranslationMakesAFreshKey) {
  auto a = translate_request_h2_ext_connect_to_h1({}, "websocket");
  auto b = translate_request_h2_ext_connect_to_h1({}, "websocket");
  EXPECT_NE(a.headers[2].second, b.headers[2].second);
}

TEST(ExtendedConnectResponse, SwitchingProtocolsBecomes200WithoutUpgradePairs) {
  auto out = translate_response_h1_upgrade_to_h2_ext_connect(
      {{"upgrade", "websocket"},
       {"Connection", "Upgrade"},
       {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
       {"sec-websocket-extensions", "permessage-deflate"},
       {"Date", "x"},
       {"HOST", "h"}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.headers, (HeaderList{{"sec-websocket-extensions", "permessage-deflate"}, {"Date", "x"}}));
}

}  // namespace
}  // namespace corvane::proxy::pipeline
