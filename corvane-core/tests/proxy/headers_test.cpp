// Header handling: visible and valid values, canonical pairs, hop-by-hop fields dropped, framing
// fields replaced, comma-list tokens, Content-Length read strictly, and patches applied in place.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "http/header_utils.h"
#include "http/headers.h"

namespace corvane::proxy {
namespace {

using http::client_response_headers;
using http::header_contains_token;
using http::remove_encoding_headers;
using http::response_content_length;
using http::update_content_length;

TEST(HeaderPredicates, VisibleAndValidValuesDifferOnObsTextAndControls) {
  struct Case {
    std::string value;
    bool visible;
    bool valid;
  };
  const Case cases[] = {
      {"text/html; q=0.9", true, true},
      {"a\tb", true, true},
      {"caf\xc3\xa9", false, true},
      {"line\nfeed", false, false},
      {"del\x7f", false, false},
      {std::string("nul\0", 4), false, false},
      {"", true, true},
      {"\x1f", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_visible_value(c.value), c.visible) << c.value;
    EXPECT_EQ(is_valid_value(c.value), c.valid) << c.value;
  }
  EXPECT_TRUE(is_valid_name("X-Custom_Header.1~"));
  EXPECT_FALSE(is_valid_name(""));
  EXPECT_FALSE(is_valid_name("bad name"));
  EXPECT_FALSE(is_valid_name("colon:"));
}

// A value is looked at eight bytes at a time: a control byte anywhere in a long value, in a word or
// in the tail, makes it invalid; a tab or a byte past ASCII there does not.
TEST(HeaderPredicates, AControlByteAnywhereInALongValueIsFound) {
  for (std::size_t at = 0; at < 21; ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string value(21, 'v');
      value[at] = static_cast<char>(byte);
      const bool valid = byte == '\t' || (byte >= 0x20 && byte != 0x7f);
      ASSERT_EQ(is_valid_value(value), valid) << at << " " << byte;
    }
  }
}

TEST(CanonicalHeaderPairs, LowerCasesAndGroupsByFirstAppearance) {
  HeaderList raw = {{"Host", "a"},   {"Accept", "1"}, {"X-Utf", "caf\xc3\xa9"},
                    {"ACCEPT", "2"}, {"host", "b"},   {"X-Bin", "\x80z\xff"}};
  HeaderList expected = {{"host", "a"},
                         {"host", "b"},
                         {"accept", "1"},
                         {"accept", "2"},
                         {"x-utf", "caf\xc3\xa9"},
                         {"x-bin", "\xEF\xBF\xBDz\xEF\xBF\xBD"}};
  EXPECT_EQ(canonical_header_pairs(raw), expected);

  // Past 64 pairs, where the marks of pairs already placed no longer fit in a word.
  HeaderList many;
  HeaderList many_expected;
  for (int i = 0; i < 66; ++i) {
    many.emplace_back(fmt::format("N{}", i), fmt::format("v{}", i));
    many_expected.emplace_back(fmt::format("n{}", i), fmt::format("v{}", i));
    if (i < 2) many_expected.emplace_back(fmt::format("n{}", i), fmt::format("late{}", i));
  }
  many.emplace_back("n1", "late1");
  many.emplace_back("N0", "late0");
  EXPECT_EQ(grouped_header_pairs(many), many_expected);
}

TEST(ClientResponseHeaders, DropsHopByHopAndConnectionNamedHeaders) {
  HeaderList in = {{"Content-Type", "text/plain"},
                   {"Connection", "keep-alive, X-Secret ,"},
                   {"X-Secret", "s"},
                   {"Keep-Alive", "timeout=5"},
                   {"Transfer-Encoding", "chunked"},
                   {"TE", "trailers"},
                   {"Upgrade", "h2c"},
                   {"Proxy-Connection", "close"},
                   {"Trailer", "Expires"},
                   {"Proxy-Authenticate", "Basic"}};
  HeaderList expected = {
      {"Content-Type", "text/plain"}, {"Trailer", "Expires"}, {"Proxy-Authenticate", "Basic"}};
  EXPECT_EQ(client_response_headers(in), expected);
}

TEST(HeaderEdits, ContentLengthReplacesEveryFramingField) {
  HeaderList h = {{"Content-Length", "5"},
                  {"content-type", "a"},
                  {"CONTENT-LENGTH", "5"},
                  {"Transfer-Encoding", "chunked"}};
  update_content_length(h, 12);
  HeaderList expected = {{"content-type", "a"}, {"content-length", "12"}};
  EXPECT_EQ(h, expected);

  HeaderList e = {{"Content-Encoding", "gzip"}, {"content-type", "a"}, {"TRANSFER-ENCODING", "chunked"}};
  remove_encoding_headers(e);
  EXPECT_EQ(e, (HeaderList{{"content-type", "a"}}));
}

TEST(HeaderContainsToken, SplitsCommaListsAndSkipsNonVisibleValues) {
  HeaderList h = {{"Connection", "keep-alive, Upgrade"}};
  EXPECT_TRUE(header_contains_token(h, "connection", "upgrade"));
  EXPECT_FALSE(header_contains_token(h, "connection", "close"));
  HeaderList binary = {{"Connection", "upgrade\xff"}, {"Connection", "close"}};
  EXPECT_FALSE(header_contains_token(binary, "connection", "upgrade"));
  EXPECT_TRUE(header_contains_token(binary, "connection", "close"));
}

TEST(ResponseContentLength, ReadsOnlyAPlainNumberFromTheFirstField) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {{" 42 ", 42},
                        {"+42", 42},
                        {"4 2", std::nullopt},
                        {"-1", std::nullopt},
                        {"+", std::nullopt},
                        {"", std::nullopt},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt},
                        {"4\xff", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(response_content_length({{"Content-Length", c.value}}), c.expected) << c.value;
  }
  EXPECT_EQ(response_content_length({{"content-length", "7"}, {"Content-Length", "9"}}), 7u);
  EXPECT_EQ(response_content_length({{"content-type", "7"}}), std::nullopt);
}

TEST(ApplyPatch, KeepsFirstSpellingAndPositionAndReportsRealChanges) {
  HeaderList h = {{"X-A", "1"}, {"Accept", "x"}, {"x-a", "2"}};
  EXPECT_TRUE(headers::apply_patch(h, {{"X-a", "3"}}, {}));
  EXPECT_EQ(h, (HeaderList{{"X-A", "3"}, {"Accept", "x"}}));

  EXPECT_FALSE(headers::apply_patch(h, {{"x-A", "3"}}, {}));
  EXPECT_FALSE(headers::apply_patch(h, {}, {}));
  EXPECT_FALSE(headers::apply_patch(h, {}, {"missing"}));

  // Removals go first, so a name in both lists ends up present with the set value, at the end.
  EXPECT_TRUE(headers::apply_patch(h, {{"X-A", "9"}, {"New", "n"}}, {"x-a"}));
  EXPECT_EQ(h, (HeaderList{{"Accept", "x"}, {"X-A", "9"}, {"New", "n"}}));
}

}  // namespace
}  // namespace corvane::proxy
