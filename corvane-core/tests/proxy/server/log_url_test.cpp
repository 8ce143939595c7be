// URLs in log lines: the password of their user information never appears in clear, while the
// stored exchange keeps the URL as the client sent it.

#include "base/log_url.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "certs/manager.h"
#include "certs/test_ca_support.h"
#include "models/block_rule.h"
#include "proxy/echo_origin.h"
#include "proxy/running_proxy.h"
#include "proxy/server/handler_shared.h"
#include "proxy/test_ca_upstream.h"
#include "rules/engine.h"
#include "state/traffic/traffic_store.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tool_switches.h"

namespace corvane::proxy::pipeline {
namespace {

using base::LogUrl;
using base::url_for_log;

TEST(LogUrl, ThePasswordOrALoneUserNameIsReplaced) {
  struct Case {
    std::string_view url;
    std::string_view logged;
  };
  const Case cases[] = {
      {"http://user:pw@host/", "http://user:***@host/"},
      {"https://user:pw@host:8443/a?b=c#d", "https://user:***@host:8443/a?b=c#d"},
      {"http://user:pw@host", "http://user:***@host"},
      {"http://user:pw@host?q", "http://user:***@host?q"},
      {"http://user:pw@host#f", "http://user:***@host#f"},
      // The last '@' of the authority ends the user information; the first ':' in it starts the password.
      {"http://user:p@ss:w@host/", "http://user:***@host/"},
      {"http://user:p:w@host/", "http://user:***@host/"},
      {"http://:pw@host/", "http://:***@host/"},
      // Slashes and backslashes after the scheme are skipped as the URL parser does.
      {"http:user:pw@host/", "http:user:***@host/"},
      {"http:\\\\user:pw@host\\x", "http:\\\\user:***@host\\x"},
      {"HTTP:////user:pw@host/", "HTTP:////user:***@host/"},
      {"ws://user:pw@[::1]:80/", "ws://user:***@[::1]:80/"},
      // A user name alone is hidden whole; an empty password is shown as one.
      {"https://TOKEN@host/", "https://***@host/"},
      {"https://TOKEN@host", "https://***@host"},
      {"http://user:@host/", "http://user:***@host/"},
      {"ws://a@b@host/x@y", "ws://***@host/x@y"},
      // Every URL form a line shows: a target of another scheme behind the "http://host:port" the
      // proxy put in front of it, a scheme-relative target, a CONNECT target, a URL inside a URL.
      {"ftp://user:pw@host/f", "ftp://user:***@host/f"},
      {"http://127.0.0.1:80ftp://user:pw@host/f", "http://127.0.0.1:80ftp://user:***@host/f"},
      {"http://h:80ftp://TOKEN@host/f", "http://h:80ftp://***@host/f"},
      {"http://u:a@h:80ftp://user:pw@host/f@x", "http://u:***@h:80ftp://user:***@host/f@x"},
      {"//user:pw@host/x", "//user:***@host/x"},
      {"http://h:80//user:pw@host/x", "http://h:80//user:***@host/x"},
      {"\\\\user:pw@host\\x", "\\\\user:***@host\\x"},
      {"user:pw@host:443", "user:***@host:443"},
      {"TOKEN@host:443", "***@host:443"},
      {"http://host/go?to=https://user:pw@other/", "http://host/go?to=https://user:***@other/"},
      // Nothing to hide.
      {"http://host/", "http://host/"},
      {"http://h:80ftp://host/f@x", "http://h:80ftp://host/f@x"},
      {"http://h/a/b@c", "http://h/a/b@c"},
      {"http://@host/", "http://@host/"},
      {"http://host/path:x@y", "http://host/path:x@y"},
      {"http://host/?to=a:b@c", "http://host/?to=a:b@c"},
      {"/origin/form:a@b", "/origin/form:a@b"},
      {"host:443", "host:443"},
      {"", ""},
      // A query value whose name names a secret, however the name is spelt or encoded; others stay.
      {"http://host/a?token=abc&x=1", "http://host/a?token=[REDACTED]&x=1"},
      {"/a?X-Api-Key=abc&q=1#f", "/a?X-Api-Key=[REDACTED]&q=1#f"},
      {"http://host/?api%5Fkey=abc&&password=&q", "http://host/?api%5Fkey=[REDACTED]&&password=[REDACTED]&q"},
      {"https://u:pw@host/?access_token=abc", "https://u:***@host/?access_token=[REDACTED]"},
      // Free-text secrets anywhere, as a sanitised export hides them.
      {"http://host/reset/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlc2ln",
       "http://host/reset/[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_for_log(c.url), c.logged) << c.url;
    EXPECT_EQ(fmt::format("[{}]", LogUrl{c.url}), fmt::format("[{}]", c.logged)) << c.url;
  }
}

TEST(LogUrl, TheProxysLogLinesHideThePasswordAndTheRecordKeepsIt) {
  corvane::testing::LogCapture logs;
  corvane::testing::LogCapture handler_logs(handler_logger(), spdlog::level::debug);
  test::RunningProxy running;
  const auto port = running.endpoint().port();

  // A block rule's line goes to the default logger, the refusal of a request to the proxy itself
  // and the handler's debug lines to the handler's logger.
  models::BlockRule rule;
  rule.common.id = rule.common.name = "block";
  rule.common.url_pattern = "*/blocked*";
  rule.common.created_at = rule.common.updated_at = base::Timestamp::now();
  ASSERT_TRUE(running.state().rule_engine()->add(rule));
  models::ScenarioRuleRefs refs;
  refs.block_list = {"block"};
  models::ScenarioToolStates tools;
  tools.block_list = true;
  running.state().rule_engine()->set_active_rule_refs(refs, tools);
  corvane::state::ToolSwitchesForTests::set(running.state(), tools);

  const std::string blocked = "http://user:s3cret@127.0.0.1:1/blocked";
  const std::string looped = fmt::format("http://user:s3cret@0.0.0.0:{}/", port);
  const std::string token = "http://s3cretT0KEN@127.0.0.1:1/blocked";
  // Not http or https: the proxy puts "http://host:port" in front of it.
  const std::string ftp = "ftp://user:s3cret@127.0.0.1:1/blocked";
  for (const auto& url : {blocked, looped, token, ftp})
    (void)running.request(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", url));

  std::vector<std::string> all;
  for (const auto* capture : {&handler_logs, &logs})
    for (const auto& line : capture->lines()) all.push_back(line.text);
  auto has = [&](const std::string& text) {
    return std::any_of(all.begin(), all.end(),
                       [&](const auto& line) { return line.find(text) != line.npos; });
  };
  EXPECT_TRUE(has("Request blocked by block list rule: http://user:***@127.0.0.1:1/blocked "));
  EXPECT_TRUE(has("Received GET http://user:***@127.0.0.1:1/blocked from "));
  EXPECT_TRUE(has("Received GET http://***@127.0.0.1:1/blocked from "));
  EXPECT_TRUE(has("HTTP GET http://127.0.0.1:1ftp://user:***@127.0.0.1:1/blocked -> 127.0.0.1:1"));
  EXPECT_TRUE(has(fmt::format(
      "Refusing request to http://user:***@0.0.0.0:{}/: it is addressed to the proxy itself", port)));
  for (const auto& line : all) EXPECT_EQ(line.find("s3cret"), line.npos) << line;

  std::vector<std::string> recorded;
  for (const auto& summary : running.state().traffic().get_all_summaries()) recorded.push_back(summary.url);
  std::sort(recorded.begin(), recorded.end());
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_TRUE(recorded[0].ends_with(ftp)) << recorded[0];
  EXPECT_EQ(std::vector<std::string>(recorded.begin() + 1, recorded.end()),
            (std::vector<std::string>{token, looped, blocked}));
}

TEST(LogHeader, ASecretHeaderShowsTheMarkerAndOthersTheirValue) {
  EXPECT_EQ(fmt::format("{}", base::LogHeader{"Authorization", "Bearer abc"}), "Authorization: [REDACTED]");
  EXPECT_EQ(fmt::format("{}", base::LogHeader{"Cookie", "sid=abc"}), "Cookie: [REDACTED]");
  EXPECT_EQ(fmt::format("{}", base::LogHeader{"X-Trace", "Bearer abcdefghijklmnop"}),
            "X-Trace: Bearer [REDACTED]");
  EXPECT_EQ(fmt::format("{}", base::LogHeader{"Accept", "text/html"}), "Accept: text/html");
}

// Every line that plain, intercepted (HTTP/1.1 and HTTP/2) and tunnelled requests leave at the
// most talkative level is free of their secrets, which the stored exchanges keep.
TEST(LogSecrets, NoLineOfAProxiedRequestCarriesItsCredentials) {
  corvane::testing::LogCapture logs;
  corvane::testing::TestCa ca;
  const corvane::testing::IssuedCert cert = ca.issue({});
  test::RunningProxy proxy(nullptr, [&](const std::shared_ptr<const ProxyServices>& services) {
    return testing::engine_interception(services, ca.pem());
  });
  ASSERT_TRUE(testing::intercept_host(proxy.state(), "localhost"));
  corvane::testing::EchoOrigin plain({});
  corvane::testing::EchoOrigin tls({.cert = &cert});
  const std::string ca_file = certs::manager::ca_cert_file(proxy.data_dir()).string();
  const std::string secrets =
      "-H 'Authorization: Bearer s3cretAUTH' -H 'Cookie: sid=s3cretCOOKIE' -H 'X-Api-Key: s3cretHEADER' "
      "-H 'Proxy-Authorization: Basic czNjcmV0UFJPWFk='";
  const std::string query = "?token=s3cretTOKEN&api_key=s3cretKEY&x=1";
  const std::string plain_url = fmt::format("http://user:s3cretPW@127.0.0.1:{}/plain{}", plain.port(), query);
  const std::string intercepted = fmt::format("https://localhost:{}/intercepted{}", tls.port(), query);
  for (const auto& [version, url] : {std::pair<std::string, std::string>{"--http1.1", plain_url},
                                     {"--http1.1", intercepted},
                                     {"--http2", intercepted}}) {
    SCOPED_TRACE(version + " " + url);
    const std::string answer = proxy.curl(fmt::format(
        "{} --cacert '{}' {} -o /dev/null -w '%{{http_code}}' '{}'", version, ca_file, secrets, url));
    EXPECT_EQ(answer, "200");
  }
  // A raw tunnel to a host that is not intercepted, and a request the proxy answers itself.
  const std::string tunnelled =
      proxy.curl(fmt::format("--cacert '{}' -k {} -o /dev/null -w '%{{http_code}}' "
                             "'https://127.0.0.1:{}/tunnel{}'",
                             ca_file, secrets, tls.port(), query));
  EXPECT_EQ(tunnelled, "200");
  (void)proxy.request(
      fmt::format("GET http://0.0.0.0:{}/self{} HTTP/1.1\r\nHost: x\r\n"
                  "Authorization: Bearer s3cretAUTH\r\n\r\n",
                  proxy.endpoint().port(), query));

  const auto stored = proxy.state().traffic().get_all_summaries();
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [](const auto& summary) {
    return summary.url.find("s3cretTOKEN") != std::string::npos;
  }));
  std::size_t lines = 0;
  for (const auto& line : logs.lines()) {
    ++lines;
    EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("czNjcmV0"), std::string::npos) << line.text;
  }
  EXPECT_GT(lines, 20u);
}

TEST(LogField, AnOutsideFieldIsCutAtACharacterBoundaryWithItsLengthSaid) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string logged;
  };
  const std::string e_acute = "\xc3\xa9";      // two bytes
  const std::string snowman = "\xe2\x98\x83";  // three bytes
  const Case cases[] = {
      {"short text as it is", "GET /a?b=c", 16, "GET /a?b=c"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte past it", "abcde", 4, "abcd\xe2\x80\xa6(5 bytes)"},
      {"a cut inside a two-byte sequence moves before it", "abc" + e_acute + "x", 4,
       "abc\xe2\x80\xa6(6 bytes)"},
      {"a cut inside a three-byte sequence moves before it", "ab" + snowman + "x", 4,
       "ab\xe2\x80\xa6(6 bytes)"},
      {"a sequence that ends at the limit stays", "ab" + e_acute + "x", 4,
       "ab" + e_acute + "\xe2\x80\xa6(5 bytes)"},
      {"controls are escaped", "a\r\nb\x1b[31m\x7f\tc", 64, "a\\x0d\\x0ab\\x1b[31m\\x7f\\x09c"},
      {"an escape counts with its own length", "ab\ncd", 5, "ab\xe2\x80\xa6(5 bytes)"},
      {"ill-formed bytes move the cut back at most three", std::string(8, '\x80'), 6,
       std::string(3, '\x80') + "\xe2\x80\xa6(8 bytes)"},
      {"empty", "", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base::field_for_log(c.text, c.limit), c.logged);
  }
  // The formatters cut with the default limit; a URL's secrets are hidden before its cut, and the
  // length said is the URL's own.
  const std::string long_path(70'000, 'p');
  const std::string url = "http://user:pw@h/" + long_path;
  const std::string shown = fmt::format("{}", LogUrl{url});
  EXPECT_EQ(shown, "http://user:***@h/" + long_path.substr(0, base::kLogFieldBytes - 18) +
                       fmt::format("\xe2\x80\xa6({} bytes)", url.size()));
  EXPECT_EQ(fmt::format("{}", base::LogHeader{"X-Fill", std::string(5000, 'v')}),
            "X-Fill: " + std::string(base::kLogFieldBytes, 'v') + "\xe2\x80\xa6(5000 bytes)");
  EXPECT_EQ(fmt::format("{}", base::LogText{std::string(2000, 'n')}),
            std::string(base::kLogFieldBytes, 'n') + "\xe2\x80\xa6(2000 bytes)");
}

// What could break a line or make it read other than it is in a viewer is escaped as its code point;
// every other character, ASCII or not, is written as it came.
TEST(LogField, ControlLineAndBidirectionalCharactersAreEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const std::string nel = "\xc2\x85", csi = "\xc2\x9b", line_sep = "\xe2\x80\xa8", rlo = "\xe2\x80\xae";
  const Case cases[] = {
      {"a" + nel + "b", "a\\x85b"},              // a line end
      {csi + "31m", "\\x9b31m"},                 // a terminal's command
      {"\xc2\x80\xc2\x9f", "\\x80\\x9f"},        // the ends of C1
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},  // no-break space and é stay
      {"a" + line_sep + "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"x\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad" + rlo + "y",
       "x\\u202a\\u202b\\u202c\\u202d\\u202ey"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      // Their neighbours stay: U+2027, U+202F, U+2065, U+206A, and the ellipsis.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\xa6",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\xa6"},
      // A sequence cut short by the end of the text is no such character.
      {"a\xc2", "a\xc2"},
      {"a\xe2\x80", "a\xe2\x80"},
      {"\x1b" + csi + "\x7f", "\\x1b\\x9b\\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::field_for_log(c.text), c.logged) << base::field_for_log(c.text);
    // The formatters write the same, a URL's after its secrets are hidden.
    EXPECT_EQ(fmt::format("{}", base::LogText{c.text}), c.logged);
    EXPECT_EQ(fmt::format("{}", LogUrl{"http://u:pw@h/" + c.text}), "http://u:***@h/" + c.logged);
  }
  // An escape counts with its own length, and a character is escaped whole or not shown.
  EXPECT_EQ(base::field_for_log("ab" + rlo, 8), "ab\\u202e");
  EXPECT_EQ(base::field_for_log("ab" + rlo, 7), "ab\xe2\x80\xa6(5 bytes)");
  EXPECT_EQ(base::field_for_log("ab" + nel + "c", 6), "ab\\x85\xe2\x80\xa6(5 bytes)");
  EXPECT_EQ(base::field_for_log("ab" + nel + "c", 5), "ab\xe2\x80\xa6(5 bytes)");
  std::string appended = "kept ";
  base::append_field_for_log(appended, "x" + rlo);
  EXPECT_EQ(appended, "kept x\\u202e");
}

// A field is scanned eight bytes at a time for what must be escaped: a control byte at any place in a
// long field is found, and a plain one is written as it is.
TEST(LogField, AControlAnywhereInALongFieldIsEscaped) {
  const std::string plain(23, 'f');
  EXPECT_TRUE(base::shown_as_is_in_log(plain));
  for (std::size_t at = 0; at < plain.size(); ++at) {
    for (const char byte : {'\x00', '\x09', '\x0a', '\x1b', '\x1f', '\x7f'}) {
      std::string text = plain;
      text[at] = byte;
      EXPECT_FALSE(base::shown_as_is_in_log(text)) << at << " " << int(byte);
      std::string escaped = plain;
      escaped.replace(at, 1, fmt::format("\\x{:02x}", static_cast<unsigned char>(byte)));
      EXPECT_EQ(base::field_for_log(text), escaped);
    }
    // A byte past ASCII takes the long way and, being no control, is written as it came.
    std::string accented = plain;
    accented.replace(at, 1, "\xc3\xa9");
    EXPECT_FALSE(base::shown_as_is_in_log(accented));
    EXPECT_EQ(base::field_for_log(accented), accented);
  }
}

// A client decides how long its URL and headers are; the log lines its requests leave at the
// default level stay a few KiB however long they are, plain or intercepted.
TEST(LogField, ARequestWithAHugeUrlAndHeadersCostsTheLogAFewKiB) {
  corvane::testing::LogCapture logs;
  corvane::testing::TestCa ca;
  const corvane::testing::IssuedCert cert = ca.issue({});
  test::RunningProxy proxy(nullptr, [&](const std::shared_ptr<const ProxyServices>& services) {
    return testing::engine_interception(services, ca.pem());
  });
  ASSERT_TRUE(testing::intercept_host(proxy.state(), "localhost"));
  corvane::testing::EchoOrigin plain({});
  corvane::testing::EchoOrigin tls({.cert = &cert});
  const std::string ca_file = certs::manager::ca_cert_file(proxy.data_dir()).string();
  // 64 KiB of path and query, and 60 headers of 1 KiB that the origin echoes back.
  const std::string path = "/" + std::string(32 * 1024, 'p') + "?q=" + std::string(32 * 1024 - 4, 'q');
  std::string headers;
  for (int i = 0; i < 60; ++i) headers += fmt::format(" -H 'X-Fill-{}: {}'", i, std::string(1000, 'h'));
  const std::pair<std::string, std::string> runs[] = {
      {"--http1.1", fmt::format("http://127.0.0.1:{}{}", plain.port(), path)},
      {"--http1.1", fmt::format("https://localhost:{}{}", tls.port(), path)}};
  for (const auto& [version, url] : runs) {
    SCOPED_TRACE(version + " " + url.substr(0, 40));
    logs.clear();
    const std::string answer = proxy.curl(fmt::format(
        "{} --cacert '{}'{} -o /dev/null -w '%{{http_code}}' '{}'", version, ca_file, headers, url));
    EXPECT_EQ(answer, "200");
    std::size_t bytes = 0;
    std::size_t longest = 0;
    for (const auto& line : logs.lines()) {
      if (line.level < spdlog::level::debug) continue;  // below the default level
      bytes += line.text.size();
      longest = std::max(longest, line.text.size());
    }
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(longest, 3u * 1024);
    EXPECT_LE(bytes, 16u * 1024);
  }
}

// Each connection that ends on a malformed request leaves its own error line naming its peer, so
// no failing client drops out of the log.
TEST(ConnectionErrorLog, EveryMalformedRequestIsLoggedWithItsPeer) {
  corvane::testing::LogCapture logs;
  test::RunningProxy running;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(running.raw("GARBAGE\r\n\r\n").starts_with("HTTP/1.1 400 ")) << i;
  const auto error_lines = [&] {
    std::vector<std::string> found;
    for (const auto& text : logs.at(spdlog::level::err))
      if (text.starts_with("Connection error from 127.0.0.1:")) found.push_back(text);
    return found;
  };
  // A line follows its connection's close by a moment.
  EXPECT_TRUE(corvane::testing::eventually([&] { return error_lines().size() >= 20; }));
  const auto lines = error_lines();
  EXPECT_EQ(lines.size(), 20u);
  for (const auto& text : lines) EXPECT_EQ(text.find("similar suppressed"), text.npos) << text;
}

}  // namespace
}  // namespace corvane::proxy::pipeline
