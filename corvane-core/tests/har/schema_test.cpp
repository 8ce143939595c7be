// The HAR schema checker itself: it must refuse what the schema refuses, or passing it means nothing.
#include <gtest/gtest.h>

#include <string>

#include "har_schema.h"

namespace corvane::har::testing {
namespace {

// Almost all the cases below are built as text from two helpers: this one wraps entry text in an
// otherwise valid log, and the next makes an entry that is valid until a caller adds a fragment.
// With the rest of the document sound, an error can be traced to that fragment. The second test
// calls the format predicates directly, without a document around them.
std::string with_entry(const std::string& entry) {
  return R"({"log":{"version":"1.2","creator":{"name":"c","version":"1"},"pages":[],"entries":[)" + entry +
         "]}}";
}

// `extra` lands after the timings object and before the closing brace, so a non-empty one must
// bring its own leading comma. `cookie` is put inside the request's cookies array as it is.
std::string entry(const std::string& extra = "", const std::string& cookie = R"({"name":"a","value":"1"})") {
  return R"({"startedDateTime":"2024-05-01T10:20:30.123Z","time":1.0,"request":{"method":"GET",)"
         R"("url":"https://a.test/","httpVersion":"HTTP/1.1","cookies":[)" +
         cookie +
         R"(],"headers":[],"queryString":[],"headersSize":-1,"bodySize":0},"response":{"status":200,)"
         R"("statusText":"OK","httpVersion":"HTTP/1.1","cookies":[],"headers":[],"content":{"size":0,)"
         R"("mimeType":"x-unknown"},"redirectURL":"","headersSize":-1,"bodySize":-1},"cache":{},)"
         R"("timings":{"send":0.0,"wait":0.0,"receive":0.0})" +
         extra + "}";
}

TEST(HarSchemaChecker, AcceptsAValidFileAndRefusesViolations) {
  EXPECT_EQ(har_schema_errors(with_entry(entry(R"(,"serverIPAddress":"::1")"))), std::vector<std::string>{});
  // Each expected text is only a prefix of the first error. The \xff case uses an ordinary literal
  // because a raw string would keep the escape as four characters.
  const std::pair<std::string, std::string> refused[] = {
      {"not json", ": not JSON"},
      {std::string("{\"log\":\"\xff\"}"), ": not JSON"},
      {R"({"log":{"version":"1.2","creator":{"name":"c"},"entries":[]}})",
       "/log/creator: must have required property 'version'"},
      {with_entry(entry(R"(,"serverIPAddress":"localhost")")),
       "/log/entries/0/serverIPAddress: must match exactly one of ipv4, ipv6"},
      {with_entry(entry("", R"({"name":"a","value":"1","expires":"Wed, 21 Oct 2015 07:28:00 GMT"})")),
       "/log/entries/0/request/cookies/0/expires: must match format \"date-time\""},
      {with_entry(entry("", R"({"name":"a","value":"1","httpOnly":"yes"})")),
       "/log/entries/0/request/cookies/0/httpOnly: must be boolean"},
      {with_entry(R"({"startedDateTime":"2024-05-01 10:20:30Z"})"),
       "/log/entries/0: must have required property 'time'"},
  };
  for (const auto& [text, error] : refused) {
    // Order matters in the last case: its date is malformed too, yet the missing 'time' has to
    // come first.
    const auto errors = har_schema_errors(text);
    ASSERT_FALSE(errors.empty()) << text;
    EXPECT_TRUE(errors.front().starts_with(error)) << errors.front();
  }
}

TEST(HarSchemaChecker, Formats) {
  // Accepted on purpose: a leap day, a lower-case t and second 60.
  for (const char* valid : {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30.123Z", "2024-02-29t23:59:60+05:30",
                            "2015-10-21T07:28:00-09:30"})
    EXPECT_TRUE(is_rfc3339_date_time(valid)) << valid;
  // 2023 has no 29 February; the others break the separator, the hour, the offset or the fraction.
  for (const char* invalid : {"2024-05-01 10:20:30Z", "2023-02-29T10:20:30Z", "2024-05-01T24:00:00Z",
                              "2024-05-01T10:20:30", "2024-05-01T10:20:30.Z", "2024-05-01T10:20:30+0530"})
    EXPECT_FALSE(is_rfc3339_date_time(invalid)) << invalid;
  EXPECT_TRUE(is_uri("https://a.test/x?y=%5B"));
  EXPECT_FALSE(is_uri("/relative"));
  EXPECT_FALSE(is_uri("https://a.test/with space"));
  EXPECT_TRUE(is_ipv4("10.0.0.1"));
  EXPECT_FALSE(is_ipv4("010.0.0.1"));
  EXPECT_TRUE(is_ipv6("2001:db8::1"));
  // Brackets belong to a URI's host, not to the address.
  EXPECT_FALSE(is_ipv6("[::1]"));
}

}  // namespace
}  // namespace corvane::har::testing
