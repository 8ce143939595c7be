// One exchange as a HAR entry, compared as the exact JSON a file would hold.
#include <gtest/gtest.h>

#include <string>

#include "base/ascii.h"
#include "har/export.h"
#include "har_fixtures.h"
#include "models/json_form.h"

namespace corvane::har::export_ {
namespace {

using models::json_form::write_compact;
using testing::at;
using testing::exchange;
using testing::response;

// Runs the whole path from captured details to file text, so key order, number layout and omitted
// keys are all part of what a comparison checks.
std::string entry_json(const models::RequestDetails& d, bool sanitize = false) {
  return write_compact(entry_from_details(d, sanitize));
}

// Writes one part of an entry by itself, so that a test can pin its timings, cookies or content
// without spelling out the rest.
template <class Part>
std::string json_of(const Part& part) {
  return write_compact(part);
}

// HAR readers expect a response object even when nothing came back, so the entry carries one with
// status 0, empty texts and -1 for unknown sizes, and puts the reason in `_error`. The query
// `q=a+b` is decoded to "a b" in `queryString`, while `url` keeps the text as captured.
TEST(HarEntry, UnansweredExchangeIsAFullEntryWithItsError) {
  auto d = exchange("1", "https://api.test/items?page=2&q=a+b");
  EXPECT_EQ(
      entry_json(d),
      R"({"startedDateTime":"2024-05-01T10:20:30.123Z","time":0.0,"request":{"method":"GET",)"
      R"("url":"https://api.test/items?page=2&q=a+b","httpVersion":"HTTP/1.1","cookies":[],"headers":[],)"
      R"("queryString":[{"name":"page","value":"2"},{"name":"q","value":"a b"}],"headersSize":-1,)"
      R"("bodySize":0},"response":{"status":0,"statusText":"","httpVersion":"","cookies":[],"headers":[],)"
      R"("content":{"size":0,"mimeType":"x-unknown"},"redirectURL":"","headersSize":-1,"bodySize":-1},)"
      R"("cache":{},"timings":{"blocked":-1.0,"dns":-1.0,"connect":-1.0,"send":0.0,"wait":0.0,)"
      R"("receive":0.0,"ssl":-1.0},"_error":"No response was captured"})");

  // Completed without a response gets the same message as Pending: what counts is that no response
  // is there, not that the status says the exchange is over.
  const std::pair<models::RequestStatus, std::string> errors[] = {
      {models::RequestStatus::Pending, "No response was captured"},
      {models::RequestStatus::Completed, "No response was captured"},
      {models::RequestStatus::Failed, "The request failed before a response arrived"},
      {models::RequestStatus::Blocked, "Blocked by Corvane"},
  };
  for (const auto& [status, error] : errors) {
    d.request.status = status;
    EXPECT_EQ(entry_from_details(d, false).error, error);
  }
  // The status is still Blocked from the last pass of the loop, so this also shows that a recorded
  // failure takes precedence over the status.
  d.meta.failure = models::RequestFailure::CertificateRejected;
  EXPECT_EQ(entry_from_details(d, false).error, "The client rejected the Corvane certificate");
  // The failure and the Blocked status both remain set; the presence of a response alone is enough
  // to drop the error.
  d.response = response(204);
  EXPECT_EQ(entry_from_details(d, false).error, std::nullopt);
}

// Repeated `Accept` headers stay separate and in order. The time to first byte, 12.3456, is
// rounded to 12.346 and becomes `wait`, and with no other phase known it is the total `time` as
// well. The remote address loses its port.
TEST(HarEntry, AnsweredExchange) {
  auto d = exchange("1", "https://api.test/items");
  d.request.headers = {{"Host", "api.test"}, {"Accept", "*/*"}, {"Accept", "text/html"}};
  d.response = response(200, {{"Content-Type", "application/json"}, {"Content-Length", "7"}}, R"({"a":1})");
  d.meta.http_version = "HTTP/2";
  d.meta.remote_address = "93.184.216.34:443";
  // The timing is optional and has to be given a value before a field can be set through the arrow
  // on the next line.
  d.meta.timing = models::TimingInfo{};
  d.meta.timing->ttfb_ms = 12.3456;
  EXPECT_EQ(
      entry_json(d),
      R"({"startedDateTime":"2024-05-01T10:20:30.123Z","time":12.346,"request":{"method":"GET",)"
      R"("url":"https://api.test/items","httpVersion":"HTTP/2","cookies":[],"headers":[{"name":"Host",)"
      R"("value":"api.test"},{"name":"Accept","value":"*/*"},{"name":"Accept","value":"text/html"}],)"
      R"("queryString":[],"headersSize":-1,"bodySize":0},"response":{"status":200,"statusText":"OK",)"
      R"("httpVersion":"HTTP/2","cookies":[],"headers":[{"name":"Content-Type","value":"application/json"},)"
      R"({"name":"Content-Length","value":"7"}],"content":{"size":7,"mimeType":"application/json",)"
      R"("text":"{\"a\":1}"},"redirectURL":"","headersSize":-1,"bodySize":7},"cache":{},)"
      R"("timings":{"blocked":-1.0,"dns":-1.0,"connect":-1.0,"send":0.0,"wait":12.346,"receive":0.0,)"
      R"("ssl":-1.0},"serverIPAddress":"93.184.216.34"})");
}

// A phase that was not measured is written as -1 for `dns`, `connect` and `ssl`, but as 0 for
// `send`, `wait` and `receive`. The -1 values do not take part in the total.
TEST(HarEntry, Timings) {
  struct Case {
    const char* name;
    models::TimingInfo timing;
    // When false, the exchange has no response, so there is no span from which a wait could be
    // worked out and it stays 0.
    bool answered_a_second_later;
    std::string timings;
    double time;
  };
  models::TimingInfo tls;
  // HAR counts the TLS handshake inside `connect`: 10.0004 + 5.0 is rounded to 15.0 and `ssl`
  // repeats the 5.0. The total is therefore 15.0, not 20.0.
  tls.tcp_connect_ms = 10.0004;
  tls.tls_handshake_ms = 5.0;
  models::TimingInfo tls_only;
  // With no TCP time, `connect` stays -1 even though `ssl` is known. As `ssl` is not added to the
  // total, `time` is 0.0.
  tls_only.tls_handshake_ms = 5.0;
  // The span is 1000 ms, of which 2 + 8 + 1 + 4 = 15 are accounted for, leaving a wait of 985. The
  // 100 ms of pool wait changes neither `blocked` nor the wait.
  models::TimingInfo phases;
  phases.dns_resolution_ms = 2;
  phases.tcp_connect_ms = 8;
  phases.request_upload_ms = 1;
  phases.response_download_ms = 4;
  phases.pool_wait_ms = 100;  // not a HAR phase
  models::TimingInfo slow_phases = phases;
  // Here the measured phases exceed the 1000 ms span. The wait is held at 0 instead of going
  // negative, and the total becomes the sum of the phases, 2 + 2000 + 1 + 4 = 2007, rather than
  // the span.
  slow_phases.tcp_connect_ms = 2000;
  const Case cases[] = {
      {"connect includes TLS", tls, false,
       R"({"blocked":-1.0,"dns":-1.0,"connect":15.0,"send":0.0,"wait":0.0,"receive":0.0,"ssl":5.0})", 15.0},
      {"no connect without TCP", tls_only, false,
       R"({"blocked":-1.0,"dns":-1.0,"connect":-1.0,"send":0.0,"wait":0.0,"receive":0.0,"ssl":5.0})", 0.0},
      {"wait is the rest of the span", phases, true,
       R"({"blocked":-1.0,"dns":2.0,"connect":8.0,"send":1.0,"wait":985.0,"receive":4.0,"ssl":-1.0})",
       1000.0},
      {"wait never below zero", slow_phases, true,
       R"({"blocked":-1.0,"dns":2.0,"connect":2000.0,"send":1.0,"wait":0.0,"receive":4.0,"ssl":-1.0})",
       2007.0},
  };
  for (const auto& c : cases) {
    auto d = exchange("1");
    // Both timestamps are fixed by the test, so the span is exactly 1000 ms whenever there is a
    // response.
    d.request.timestamp = at(30);
    d.meta.timing = c.timing;
    if (c.answered_a_second_later) {
      d.response = response(200);
      d.response->timestamp = at(31);
    }
    const auto entry = entry_from_details(d, false);
    EXPECT_EQ(json_of(entry.timings), c.timings) << c.name;
    EXPECT_EQ(entry.time, c.time) << c.name;
  }

  // Without any timing, a response makes the whole span the wait, in whole microseconds.
  auto d = exchange("1");
  d.request.timestamp = at(30, 100'000'000);
  d.response = response(200);
  // The span is 1.250250999 s, or 1250.250999 ms. Cutting to whole microseconds gives 1250.25,
  // where rounding would give 1250.251.
  d.response->timestamp = at(31, 350'250'999);
  const auto entry = entry_from_details(d, false);
  EXPECT_EQ(entry.timings.wait, 1250.25);
  EXPECT_EQ(entry.time, 1250.25);
}

// Content type and body together decide the form of the post data. A text form is split into
// `params` and also kept as text; its type is recognised despite a leading space, other letter
// case or a charset. In `a=1&b=x+y&&c` the empty piece is skipped, the plus becomes a space and
// `c` gets an empty value. Bytes that are not text are written as base64, even under a form type.
TEST(HarEntry, PostData) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    bool sanitize;
    std::string post_data;
    // Needed by the sanitised form alone: `user=bob&password=%5BREDACTED%5D` is 32 bytes, against
    // 21 captured. A body removed by sanitising still reports its captured size, although its text
    // is empty.
    std::optional<int64_t> body_size = std::nullopt;  // when not the captured body's
  };
  // This is the tail of an object, closing brace included, and has to be appended right after a
  // trailing comma.
  const std::string removed =
      R"("comment":"Body removed: Corvane could not check it for credentials when sanitizing."})";
  // The binary bodies pass an explicit length of 3 because they contain a zero byte, at which a
  // plain literal would end.
  const Case cases[] = {
      {"no content type", std::nullopt, "a=1", false, R"({"mimeType":"","text":"a=1"})"},
      {"form with parameters", " Application/X-WWW-Form-URLencoded; charset=UTF-8", "a=1&b=x+y&&c", false,
       R"({"mimeType":" Application/X-WWW-Form-URLencoded; charset=UTF-8","params":[{"name":"a","value":"1"},)"
       R"({"name":"b","value":"x y"},{"name":"c","value":""}],"text":"a=1&b=x+y&&c"})"},
      {"binary", "application/octet-stream", std::string("\xff\x00\x01", 3), false,
       R"({"mimeType":"application/octet-stream","text":"/wAB","_encoding":"base64"})"},
      {"binary sanitised", "application/octet-stream", std::string("\xff\x00\x01", 3), true,
       R"({"mimeType":"application/octet-stream","text":"",)" + removed},
      {"binary form keeps no params", "application/x-www-form-urlencoded", "a=\xff", false,
       R"({"mimeType":"application/x-www-form-urlencoded","text":"YT3/","_encoding":"base64"})"},
      {"multipart sanitised", "multipart/form-data; boundary=x", "--x--", true,
       R"({"mimeType":"multipart/form-data; boundary=x","text":"",)" + removed},
      {"form sanitised", "application/x-www-form-urlencoded", "user=bob&password=pw1", true,
       R"({"mimeType":"application/x-www-form-urlencoded","params":[{"name":"user","value":"bob"},)"
       R"({"name":"password","value":"[REDACTED]"}],"text":"user=bob&password=%5BREDACTED%5D"})",
       32},
  };
  for (const auto& c : cases) {
    auto d = exchange("1");
    d.request.method = "POST";
    // Without a content type no header is added at all, which is the case that must produce an
    // empty `mimeType`.
    if (c.content_type) d.request.headers = {{"content-type", *c.content_type}};
    d.request.body = models::to_bytes(c.body);
    const auto entry = entry_from_details(d, c.sanitize);
    // Stops here if there is no post data, since the next line dereferences it.
    ASSERT_TRUE(entry.request.post_data) << c.name;
    EXPECT_EQ(json_of(*entry.request.post_data), c.post_data) << c.name;
    EXPECT_EQ(entry.request.body_size, c.body_size.value_or(static_cast<int64_t>(c.body.size()))) << c.name;
  }

  // A body that is present but empty counts as no post data, the same as a request without one.
  auto empty = exchange("1");
  empty.request.body = models::Bytes{};
  EXPECT_FALSE(entry_from_details(empty, false).request.post_data);
}

// Cookies are parsed leniently, and what cannot be used is dropped without failing the entry.
// Sanitising removes both cookie lists whole instead of masking single values.
TEST(HarEntry, CookiesAndSetCookies) {
  auto d = exchange("1");
  // The header name matches in any letter case, and both headers feed one list. The blank piece is
  // skipped, `b` without an equals sign gets an empty value, spaces around name and value are
  // trimmed, and `e=5=6` is split at its first equals sign.
  d.request.headers = {{"Cookie", "a=1; ; b"}, {"X-Other", "c=3"}, {"cookie", " d = 4 ;e=5=6"}};
  // Seven headers give five cookies: `flag` has no equals sign and the empty one has nothing to
  // read, yet `=anonymous` is kept with an empty name. The second `domain` replaces the first,
  // while the unreadable `Expires=soon` does not displace the valid date before it. The two-digit
  // year 15 becomes 2015, missing seconds become 00 and the +0200 offset is preserved. The dashed
  // date is not understood, so that cookie survives without `expires`. `SameSite` and `Max-Age` do
  // not appear in the output.
  d.response =
      response(200, {
                        {"Set-Cookie",
                         "theme=dark; Path=/; HttpOnly; Secure; Expires=Wed, 21 Oct 2015 "
                         "07:28:00 GMT; SameSite=Lax"},
                        {"Set-Cookie", "flag"},
                        {"Set-Cookie", ""},
                        {"set-cookie", "=anonymous; Max-Age=10; Domain=api.test; domain=b.test"},
                        {"Set-Cookie", "zoned=1; expires=Wed, 21 Oct 15 07:28 +0200 (CEST)"},
                        {"Set-Cookie", "later=1; Expires=Thu, 01 Jan 2015 00:00:00 GMT; Expires=soon"},
                        {"Set-Cookie", "netscape=1; expires=Wed, 21-Oct-2015 07:28:00 GMT"},
                    });
  const auto entry = entry_from_details(d, false);
  EXPECT_EQ(json_of(entry.request.cookies),
            R"([{"name":"a","value":"1"},{"name":"b","value":""},{"name":"d","value":"4"},)"
            R"({"name":"e","value":"5=6"}])");
  EXPECT_EQ(json_of(entry.response.cookies),
            R"([{"name":"theme","value":"dark","path":"/","expires":"2015-10-21T07:28:00Z","httpOnly":true,)"
            R"("secure":true},{"name":"","value":"anonymous","domain":"b.test"},{"name":"zoned","value":"1",)"
            R"("expires":"2015-10-21T07:28:00+02:00"},{"name":"later","value":"1",)"
            R"("expires":"2015-01-01T00:00:00Z"},{"name":"netscape","value":"1"}])");

  const auto sanitised = entry_from_details(d, true);
  EXPECT_TRUE(sanitised.request.cookies.empty());
  EXPECT_TRUE(sanitised.response.cookies.empty());
  // Attributes that are not set are left out of the JSON rather than written as null or false.
  EXPECT_EQ(json_of(plain_cookie("n", "v")), R"({"name":"n","value":"v"})");
}

// `content.size` describes the body the entry holds, while `bodySize` describes what went over the
// wire, so the two can differ.
TEST(HarEntry, ResponseContentAndSizes) {
  auto coded = exchange("1");
  coded.response =
      response(200, {{"Content-Encoding", "gzip"}, {"content-type", "text/plain"}}, "decoded text");
  // The 40 bytes counted are not reported: with a content coding `bodySize` is -1, and
  // `content.size` is the 12 bytes of the decoded text.
  coded.response_body_size = 40;
  auto entry = entry_from_details(coded, false);
  EXPECT_EQ(entry.response.body_size, -1);
  EXPECT_EQ(json_of(entry.response.content), R"({"size":12,"mimeType":"text/plain","text":"decoded text"})");

  // No body was kept but its bytes were counted, so both sizes come from the count and a comment
  // explains the missing text.
  auto streamed = exchange("1");
  streamed.response = response(200);
  streamed.response_body_size = 5000;
  entry = entry_from_details(streamed, false);
  EXPECT_EQ(
      json_of(entry.response.content),
      R"({"size":5000,"mimeType":"x-unknown","comment":"Body was streamed through Corvane without being )"
      R"(stored."})");
  EXPECT_EQ(entry.response.body_size, 5000);

  // With neither a body nor a count, the sizes fall to 0 and no comment is written.
  streamed.response_body_size.reset();
  entry = entry_from_details(streamed, false);
  EXPECT_EQ(json_of(entry.response.content), R"({"size":0,"mimeType":"x-unknown"})");
  EXPECT_EQ(entry.response.body_size, 0);

  // A body kept as empty differs from a missing one: `text` is present as "". Sanitising is on
  // here and adds no removal comment, as there was nothing to remove.
  auto kept_empty = exchange("1");
  kept_empty.response = response(204, {}, "");
  EXPECT_EQ(json_of(entry_from_details(kept_empty, true).response.content),
            R"({"size":0,"mimeType":"x-unknown","text":""})");

  auto redirect = exchange("1");
  redirect.response = response(302, {{"Location", "https://api.test/next?token=abc123&x=1"}});
  EXPECT_EQ(entry_from_details(redirect, false).response.redirect_url,
            "https://api.test/next?token=abc123&x=1");
  // Only the token's value may go; the rest of the redirect target has to survive, so the check
  // looks for the untouched parameter too.
  const auto masked = entry_from_details(redirect, true).response.redirect_url;
  EXPECT_EQ(masked.find("abc123"), std::string::npos) << masked;
  EXPECT_NE(masked.find("x=1"), std::string::npos) << masked;
}

// The text is looked up from the code. Codes without a known text, including ones outside the HTTP
// range such as 0, 99 and 1000, give an empty string and no error.
TEST(HarEntry, StatusTexts) {
  const std::pair<uint16_t, std::string_view> cases[] = {
      {200, "OK"},
      {203, "Non Authoritative Information"},
      {418, "I'm a teapot"},
      {511, "Network Authentication Required"},
      {299, ""},
      {1000, ""},
      {99, ""},
      {0, ""},
  };
  for (const auto& [status, text] : cases) {
    auto d = exchange("1");
    d.response = response(status);
    EXPECT_EQ(entry_from_details(d, false).response.status_text, text) << status;
  }
}

// An address is accepted bare or with a port, and an IPv6 address with a port needs brackets. The
// result is the canonical form, so letters become lower case and runs of zero groups are
// shortened. Brackets without a port, or a port above 65535, make the whole text unusable even
// though an address could be picked out of it.
TEST(HarEntry, ServerIpAddress) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"127.0.0.1:8080", "127.0.0.1"},
      {"[::1]:8080", "::1"},
      {"[0:0:0:0:0:0:0:1]:443", "::1"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      // Not IP addresses: HAR has no place for them.
      {"localhost", std::nullopt},
      {"localhost:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"127.0.0.1:99999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [remote, ip] : cases) {
    auto d = exchange("1");
    d.meta.remote_address = remote;
    EXPECT_EQ(entry_from_details(d, false).server_ip_address, ip) << remote;
  }
  // An exchange with no remote address recorded gives no value, just as the empty text does.
  EXPECT_EQ(entry_from_details(exchange("1"), false).server_ip_address, std::nullopt);
}

// The extension is written when it has something to hold. Sanitising drops the client name but
// keeps the tools, so an extension with just a client disappears entirely, while one with tools
// shrinks to them.
TEST(HarEntry, CorvaneExtension) {
  auto d = exchange("1");
  EXPECT_EQ(entry_json(d).find("_corvane"), std::string::npos);
  d.request.client = "Safari";
  EXPECT_NE(entry_json(d).find(R"("_corvane":{"client":"Safari"})"), std::string::npos);
  EXPECT_EQ(entry_json(d, true).find("_corvane"), std::string::npos);
  d.meta.request_tools = {models::ToolName::MapLocal, models::ToolName::Scripting};
  d.meta.response_tools = {models::ToolName::Breakpoint};
  EXPECT_NE(entry_json(d).find(R"("_corvane":{"client":"Safari","requestTools":["map-local","scripting"],)"
                               R"("responseTools":["breakpoint"]})"),
            std::string::npos);
  EXPECT_NE(entry_json(d, true).find(R"("_corvane":{"requestTools":["map-local","scripting"],)"
                                     R"("responseTools":["breakpoint"]})"),
            std::string::npos);
}

// Each secret is first looked for in the unsanitised text. Without that, a fixture that had lost a
// secret would let the second check pass without testing anything.
TEST(HarEntry, SanitisedEntryHoldsNoSecret) {
  const auto d = testing::secrets_fixture();
  const std::string raw = entry_json(d, false);
  const std::string clean = entry_json(d, true);
  for (const auto secret : testing::kSecrets) {
    EXPECT_NE(raw.find(secret), std::string::npos) << secret;
    EXPECT_EQ(clean.find(secret), std::string::npos) << secret << " in " << clean;
  }
  const auto entry = entry_from_details(d, true);
  // Redaction replaces the header's value and keeps the header; the method and status stay as
  // captured.
  EXPECT_EQ(entry.request.headers.front().value, "[REDACTED]");
  EXPECT_EQ(entry.request.method, "POST");
  EXPECT_EQ(entry.response.status, 200);
}

// A reader that replays a sanitised entry (httpsnippet, a browser's import) must find a valid URL
// and sizes that agree with the text it sends.
TEST(HarEntry, SanitisedUrlsAreValidAndSizesMatchTheRedactedText) {
  auto d = testing::secrets_fixture();
  // The fixture's headers get lengths that are right for the captured bodies, so the checks below
  // can tell whether sanitising restated them.
  d.request.headers.push_back({"Content-Length", std::to_string(d.request.body->size())});
  d.response->headers.push_back({"Location", "https://api.test/next?access_token=abc&q=1"});
  d.response->headers.push_back({"content-length", std::to_string(d.response->body->size())});
  d.response_body_size = d.response->body->size();
  const auto entry = entry_from_details(d, true);

  // Square brackets are not allowed unescaped in a URL query, so the marker is percent-encoded in
  // both URLs. The query list holds decoded values and shows it with plain brackets.
  for (const auto& url : {entry.request.url, entry.response.redirect_url}) {
    EXPECT_EQ(url.find_first_of("[]"), std::string::npos) << url;
    EXPECT_NE(url.find("%5BREDACTED%5D"), std::string::npos) << url;
  }
  EXPECT_EQ(json_of(entry.request.query_string),
            R"([{"name":"token","value":"[REDACTED]"},{"name":"page","value":"2"}])");

  // Returns the first match in any letter case, or an empty string, which cannot equal a length
  // and so fails the comparison if the header is gone.
  const auto header = [](const auto& headers, std::string_view name) {
    for (const auto& h : headers)
      if (base::equals_ignore_ascii_case(h.name, name)) return h.value;
    return std::string();
  };
  const auto sent = static_cast<int64_t>(entry.request.post_data->text.size());
  // Guards the checks that follow: if the redacted text happened to be as long as the original,
  // they would pass even with the old size left in place.
  EXPECT_NE(sent, static_cast<int64_t>(d.request.body->size()));
  EXPECT_EQ(entry.request.body_size, sent);
  EXPECT_EQ(header(entry.request.headers, "content-length"), std::to_string(sent));
  const auto answered = static_cast<int64_t>(entry.response.content.text->size());
  EXPECT_NE(answered, static_cast<int64_t>(d.response->body->size()));
  // The size has to agree in three places: the content, `bodySize` and the length header.
  EXPECT_EQ(entry.response.content.size, answered);
  EXPECT_EQ(entry.response.body_size, answered);
  EXPECT_EQ(header(entry.response.headers, "content-length"), std::to_string(answered));

  // A coded body's Content-Length counts bytes the entry does not hold, and stays.
  d.response->headers.push_back({"Content-Encoding", "gzip"});
  // The same details are exported again with the coding added, so the only change is that the
  // length header keeps the captured size and `bodySize` becomes unknown.
  const auto coded = entry_from_details(d, true);
  EXPECT_EQ(coded.response.body_size, -1);
  EXPECT_EQ(header(coded.response.headers, "content-length"), std::to_string(d.response->body->size()));
  // Without sanitising nothing is restated.
  const auto raw = entry_from_details(d, false);
  EXPECT_EQ(raw.request.body_size, static_cast<int64_t>(d.request.body->size()));
  EXPECT_EQ(raw.request.url, d.request.url);
}

}  // namespace
}  // namespace corvane::har::export_
