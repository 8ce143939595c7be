// The inputs several tools share: the listing view, header patches, replacement bodies, absolute URLs.

#include <gtest/gtest.h>

#include "mcp/tools/view.h"
#include "mcp/tools/wire.h"
#include "models/json_schema.h"
#include "models/json_text_read.h"

namespace corvane::mcp::tools {
namespace {

namespace jf = models::json_form;
using J = nlohmann::json;

// A listing input as the tools declare it.
struct ListingInput {
  std::optional<McpListView> view;
  static constexpr std::string_view kName = "ListingInput";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(jf::Field{"view", jf::Write::WhenPresent, jf::Read::Default, kListViewInputDoc}, self.view);
  }
};

// An editing input with the patch flat beside its own key and an optional body.
struct EditInput {
  std::string id;
  McpHeaderPatchInput patch;
  std::optional<McpBodyInput> body;
  static constexpr std::string_view kName = "EditInput";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(jf::Field{"id"}, self.id);
    McpHeaderPatchInput::json_fields(self.patch, jf::deferred(visit));
    visit(jf::Field{"body", jf::Write::WhenPresent, jf::Read::Default}, self.body);
  }
};

TEST(McpListViewTest, ReadsAsTheListingsTakeIt) {
  struct Case {
    const char* in;
    std::expected<McpListView, std::string> out;
  };
  const Case cases[] = {
      {R"({})", McpListView::Full},
      {R"({"view":null})", McpListView::Full},
      {R"({"view":"full"})", McpListView::Full},
      {R"({"view":"compact"})", McpListView::Compact},
      {R"({"view":{"compact":null}})", McpListView::Compact},
      {R"({"view":"Compact"})", std::unexpected("unknown variant `Compact`, expected `full` or `compact`")},
      {R"({"view":1})", std::unexpected("invalid type: integer `1`, expected string or map")},
      {R"({"view":{"compact":1}})", std::unexpected("invalid type: integer `1`, expected unit")},
  };
  for (const auto& c : cases) {
    auto read = jf::from_buffered<ListingInput>(std::string_view(c.in));
    if (c.out) {
      ASSERT_TRUE(read) << c.in << ": " << read.error();
      EXPECT_EQ(view_or_full(read->view), *c.out) << c.in;
    } else {
      EXPECT_EQ(read.error(), c.out.error()) << c.in;
    }
  }
  EXPECT_EQ(jf::write_compact(McpListView::Compact), R"("compact")");
  EXPECT_EQ(echoed_view(McpListView::Full), std::nullopt);
  EXPECT_EQ(echoed_view(McpListView::Compact), McpListView::Compact);

  int runs = 0;
  EXPECT_EQ(detail(McpListView::Full, [&] { return ++runs; }), 1);
  EXPECT_EQ(detail(McpListView::Compact, [&] { return ++runs; }), std::nullopt);
  EXPECT_EQ(runs, 1);
}

TEST(McpListViewTest, SchemaNamesItAndDescribesEachValue) {
  const J schema = jf::document_schema<ListingInput>(jf::SchemaMode::Input);
  EXPECT_EQ(schema.at("properties").at("view").at("description"),
            "How much of each entry to report. Defaults to `full`.");
  const J& def = schema.at("$defs").at("McpListView");
  EXPECT_EQ(
      def.at("oneOf"),
      J::parse(
          R"([{"type":"string","const":"full","description":"Every field of every entry. What a listing has always returned."},
                         {"type":"string","const":"compact","description":"Identifying fields only."}])"));
  EXPECT_EQ(
      def.at("description"),
      "How much of each entry a listing reports.\n\n`full` (the default) returns every field. `compact` "
      "returns "
      "only the fields\nthat identify an entry, so you can pick one and fetch the whole record by\nid; every "
      "other field is absent rather than empty.");
}

TEST(McpHeaderPatchInputTest, ReadsFlatBesideTheToolsKeys) {
  auto read = jf::from_buffered<EditInput>(std::string_view(
      R"({"id":"1","setHeaders":[{"name":"X-A","value":"1","extra":true}],"removeHeaders":["b"],"body":{"data":"aGk="
          ,"encoding":"base64"}})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->patch.set_headers, (std::vector<McpHeaderInput>{{"X-A", "1"}}));
  EXPECT_EQ(read->patch.remove_headers, std::vector<std::string>{"b"});
  ASSERT_TRUE(read->body);
  EXPECT_EQ(read->body->decode(), (std::vector<uint8_t>{'h', 'i'}));

  struct Case {
    const char* in;
    const char* error;
  };
  const Case refused[] = {
      {R"({"id":"1","setHeaders":[{"name":"a"}]})", "missing field `value`"},
      {R"({"id":"1","setHeaders":[["a","b"]]})", "invalid type: sequence, expected struct McpHeaderInput"},
      {R"({"id":"1","removeHeaders":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"id":"1","removeHeaders":[],"removeHeaders":[]})", "duplicate field `removeHeaders`"},
      {R"({"id":"1","body":{"data":"x","encoding":null}})",
       "invalid type: unit value, expected string or map"},
      {R"({"id":"1","body":{"data":"x","encoding":"BASE64"}})",
       "unknown variant `BASE64`, expected `utf8` or `base64`"},
      {R"({"id":"1","body":{}})", "missing field `data`"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(jf::from_buffered<EditInput>(std::string_view(c.in)).error(), c.error) << c.in;

  // The patch has no name of its own in the schema; its keys sit in the holder's properties.
  const J schema = jf::document_schema<EditInput>(jf::SchemaMode::Input);
  EXPECT_EQ(schema.at("required"), J::array({"id"}));
  EXPECT_EQ(schema.at("properties").at("removeHeaders").at("default"), J::array());
  EXPECT_FALSE(schema.at("properties").at("setHeaders").contains("default"));
  EXPECT_FALSE(schema.at("$defs").contains("McpHeaderPatchInput"));
  EXPECT_TRUE(schema.at("$defs").contains("McpHeaderInput"));
  EXPECT_EQ(schema.at("$defs").at("McpBodyInput").at("required"), J::array({"data"}));
  EXPECT_EQ(schema.at("$defs").at("McpBodyEncoding").at("oneOf").size(), 2u);
}

TEST(McpHeaderPatchInputTest, ValidateNamesTheFirstProblem) {
  struct Case {
    McpHeaderPatchInput patch;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {{{{"X-Tab", "a\tb"}, {"X-Utf8", "caf\xC3\xA9"}}, {"X-Old"}}, std::nullopt},
      {{{{"X-Line", "a\nb"}}, {}}, "the value given for header 'X-Line' is not a valid header value"},
      {{{{"X-Del", "a\x7F"}}, {}}, "the value given for header 'X-Del' is not a valid header value"},
      {{{{"Bad Name", "v"}}, {}}, "'Bad Name' is not a valid header name"},
      {{{{"", "v"}}, {}}, "'' is not a valid header name"},
      {{{{"Ok", "v"}}, {"has space"}}, "'has space' is not a valid header name"},
      {{{{"Ok", "\x01"}}, {"has space"}}, "the value given for header 'Ok' is not a valid header value"},
      {{{{std::string(65'536, 'a'), "v"}}, {}},
       "'" + std::string(65'536, 'a') + "' is not a valid header name"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.patch.validate(), c.problem);
  EXPECT_TRUE(is_valid_header_name(std::string(65'535, 'a')));
  EXPECT_TRUE(is_valid_header_name("!#$%&'*+-.^_`|~09azAZ"));

  const McpHeaderPatchInput empty;
  EXPECT_EQ(empty.removed_names(true), (std::vector<std::string>{"content-encoding", "transfer-encoding"}));
  EXPECT_TRUE(empty.removed_names(false).empty());
  const McpHeaderPatchInput some{{}, {"x-b", "x-a"}};
  EXPECT_EQ(some.removed_names(true),
            (std::vector<std::string>{"x-b", "x-a", "content-encoding", "transfer-encoding"}));
}

TEST(McpBodyInputTest, DecodesUtf8AsItIsAndOnlyCanonicalBase64) {
  EXPECT_EQ((McpBodyInput{"h\xC3\xA9", McpBodyEncoding::Utf8}.decode()),
            (std::vector<uint8_t>{'h', 0xC3, 0xA9}));
  EXPECT_EQ((McpBodyInput{"", McpBodyEncoding::Base64}.decode()), std::vector<uint8_t>{});
  struct Case {
    const char* data;
    const char* message;
  };
  const Case refused[] = {
      {"aGk", "body is not valid base64: invalid length 3"},
      {"aG k", "body is not valid base64: invalid byte 0x20 at offset 2"},
      {"aGk=\n", "body is not valid base64: invalid byte 0x0A at offset 4"},
      {"aG-=", "body is not valid base64: invalid symbol '-' at offset 2"},
      {"a===", "body is not valid base64: invalid padding"},
  };
  for (const auto& c : refused)
    EXPECT_EQ((McpBodyInput{c.data, McpBodyEncoding::Base64}.decode()),
              std::unexpected(std::string(c.message)))
        << c.data;
}

TEST(ValidateAbsoluteUrlTest, Cases) {
  struct Case {
    const char* url;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"HTTPS://API.Example.COM/x", std::nullopt},
      {"http://127.0.0.1:8080/", std::nullopt},
      {"api.example.com/path", "url 'api.example.com/path' is not a valid URL: relative URL without a base"},
      {"ftp://files.example.com/a", "url 'ftp://files.example.com/a' must use http or https, not 'ftp'"},
      {"http://", "url 'http://' is not a valid URL: empty host"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::validate_absolute_url(c.url), c.problem) << c.url;
}

}  // namespace
}  // namespace corvane::mcp::tools
