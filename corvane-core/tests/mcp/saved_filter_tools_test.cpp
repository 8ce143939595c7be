// The saved filter tools and the request-list rules that hold a query written over MCP to what the
// request list can run.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/tool_fixture.h"
#include "mcp/tools/saved_filters/request_list.h"
#include "mcp/tools/saved_filters/request_list/js_regex.h"
#include "state/recording_event_sink.h"
#include "state/traffic/saved_filters.h"

namespace corvane::mcp::tools {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// The value goes in as the JSON type the caller passes, so the string "404" and the number 404
// stay distinct. The rules are tested on that difference: statusCode takes the first and refuses
// the second.
Json condition(std::string id, std::string field, std::string op, Json value) {
  return {{"id", std::move(id)},
          {"field", std::move(field)},
          {"operator", std::move(op)},
          {"value", std::move(value)}};
}
// The combinator is fixed to "and". A test that needs "or" or a muted group has to spell out its
// JSON itself.
Json group_of(std::string id, Json rules) {
  return {{"id", std::move(id)}, {"combinator", "and"}, {"rules", std::move(rules)}};
}
// Puts one condition into a root group. The ids are fixed as 'root' and 'c1', and the expected
// messages quote 'c1', so renaming it here breaks every message that names the condition.
Json one_condition(std::string field, std::string op, Json value) {
  return group_of("root", Json::array({condition("c1", std::move(field), std::move(op), std::move(value))}));
}

// The constructor can connect the sink because the member's initializer runs before the
// constructor body, even though the member is declared last. It is connected before a test body
// runs, so no announcement made by a test is missed.
struct SavedFilterToolsTest : testing::ToolFixture {
  SavedFilterToolsTest() { state().events().connect(sink); }
  // A running total since the fixture was built, not a count since the last call. A test either
  // states the whole sum or takes the difference between two readings.
  std::size_t announcements() const { return sink->payloads_of("saved-filters:updated").size(); }
  // Returns the tool's complete answer, refusals included, so the caller must look at "success"
  // before it reads "filter".
  Json create(std::string name, Json query) {
    return structured("corvane_savedFilters_create",
                      {{"name", std::move(name)}, {"query", std::move(query)}});
  }
  std::shared_ptr<state::RecordingEventSink> sink = std::make_shared<state::RecordingEventSink>();
};

// What the request-list rules say of one condition; empty when it passes.
std::string verdict(Json query) {
  // Reading and checking are separate steps. The "unreadable: " prefix keeps a query that could
  // not be parsed from passing for a rule's refusal, since no expected message here begins with
  // it.
  auto parsed = filter::types::read_query_value(query);
  if (!parsed) return "unreadable: " + parsed.error();
  // A new Walk for each query. The limits on repeated ids and on the number of conditions and
  // groups span a whole query, so a shared Walk could let one case affect the next.
  saved_filters::request_list::Walk walk;
  // The root group is entered at depth 1, not 0, so it counts as the first of the eight permitted
  // levels. No refusal becomes the empty string that the tables use for a pass.
  return walk.group(*parsed, 1).value_or("");
}

TEST(RequestListRulesTest, FieldsOperatorsAndValues) {
  // The refusal for '418' quotes this list in full, so the order counts as much as the content.
  // Each class such as 4xx stands before its own codes and is a valid value itself, which is why
  // both "404" and "4xx" pass below.
  const std::string statuses =
      "1xx, 100, 101, 2xx, 200, 201, 202, 204, 206, 3xx, 301, 302, 303, 304, 307, 308, 4xx, 400, 401, 403, "
      "404, "
      "405, 408, 409, 413, 422, 429, 5xx, 500, 501, 502, 503, 504";
  struct Case {
    Json query;
    std::string expected;
  };
  // Several rows come in pairs around a limit: a url value of 4096 characters passes and 4097
  // fails; duration bounds [100, 100] pass and [500, 100] fail. Numbers may arrive as strings,
  // even padded ones such as " 12.5 ", while statusCode refuses a bare number. In the row with 101
  // items each entry is the valid "GET", so the count alone can refuse it. The isEmpty row passes
  // with the value 3, so that operator does not hold its value to a string.
  const Case cases[] = {
      {one_condition("responseTool", "equals", "map-local"),
       "Condition 'c1': the request list cannot evaluate 'responseTool', so a saved filter using it would "
       "match "
       "nothing there. Pass it as the filter of corvane_requests_list instead"},
      {one_condition("url", "in", Json::array({"a"})),
       "Condition 'c1': 'url' does not take 'in' in the request list. Use one of: contains, notContains, "
       "equals, "
       "notEquals, startsWith, endsWith, regex, isEmpty, isNotEmpty"},
      {one_condition("statusCode", "equals", "404"), ""},
      {one_condition("statusCode", "equals", "4xx"), ""},
      {one_condition("statusCode", "equals", 404),
       "Condition 'c1' (statusCode equals): the value must be a string"},
      {one_condition("statusCode", "equals", "418"),
       "Condition 'c1' (statusCode equals): '418' is not one of the values the request list offers: " +
           statuses},
      {one_condition("method", "in", Json::array()), "Condition 'c1' (method in): pick at least one value"},
      {one_condition("method", "in", Json::array({"GET", "get"})),
       "Condition 'c1' (method in): 'get' is not one of the values the request list offers: GET, POST, PUT, "
       "DELETE, PATCH, HEAD, OPTIONS, CONNECT, TRACE"},
      {one_condition("method", "notIn", "GET"),
       "Condition 'c1' (method notIn): the value must be an array of strings"},
      {one_condition("contentType", "contains", "json"),
       "Condition 'c1' (contentType contains): 'json' is not one of the values the request list offers: "
       "application/json, text/html, text/plain, text/css, text/javascript, application/javascript, "
       "application/xml, text/xml, application/x-www-form-urlencoded, multipart/form-data, image/png, "
       "image/jpeg, image/gif, image/webp, image/svg+xml, font/woff, font/woff2, application/octet-stream"},
      {one_condition("contentType", "contains", "application/json"), ""},
      {one_condition("duration", "between", Json::array({500, 100})),
       "Condition 'c1' (duration between): the first bound must not be larger than the second"},
      {one_condition("duration", "between", Json::array({"100", "500"})), ""},
      {one_condition("duration", "between", Json::array({100, 100})), ""},
      {one_condition("duration", "between", Json::array({100})),
       "Condition 'c1' (duration between): the value must be two numbers, [min, max]"},
      {one_condition("requestSize", "greaterThan", " 12.5 "), ""},
      {one_condition("requestSize", "greaterThan", "big"),
       "Condition 'c1' (requestSize greaterThan): the value must be a number"},
      {one_condition("timestamp", "before", "2026-10-16T10:30"), ""},
      {one_condition("timestamp", "after", "yesterday"),
       "Condition 'c1' (timestamp after): the value must be a timestamp in RFC 3339 (2026-10-16T08:30:00Z) "
       "or a "
       "local date and time (2026-10-16T10:30)"},
      {one_condition("timestamp", "between", Json::array({"2026-10-17T00:00:00Z", "2026-10-16T00:00:00Z"})),
       "Condition 'c1' (timestamp between): the first timestamp must not be later than the second"},
      {one_condition("url", "contains", std::string(4097, 'a')),
       "Condition 'c1' (url contains): the value is longer than 4096 characters"},
      {one_condition("url", "contains", std::string(4096, 'a')), ""},
      {one_condition("url", "isEmpty", 3), ""},
      {one_condition("url", "equals", true), "Condition 'c1' (url equals): the value must be a string"},
      {one_condition("method", "in", Json(std::vector<std::string>(101, "GET"))),
       "Condition 'c1' (method in): the value lists more than 100 items"},
      {one_condition("url", "regex", "(?i)foo"),
       "Condition 'c1' (url regex): inline flags such as (?i) are not JavaScript syntax. Leave them out: the "
       "request list already matches without case"},
      {one_condition("url", "regex", "\\d+"), ""},
      {one_condition("url", "regex", "("),
       "Condition 'c1' (url regex): the pattern is not valid: missing ): ("},
  };
  // The whole message is compared, not a part of it, so any change of wording in the rules shows
  // up here. The dumped query tells which row failed, and the loop goes on to the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.query), c.expected) << c.query.dump();
}

TEST(RequestListRulesTest, TheFieldValuesFileKeepsItsLabelsAndGroups) {
  const auto& file = saved_filters::request_list::field_values_file();
  // An assertion that stops the test, because the lines after it index into the list and would
  // read past the end of a shorter one.
  ASSERT_EQ(file.status_codes.size(), 5u);
  // The groups run from 1xx to 5xx, so index 3 is the 4xx group. Its first option is the entry for
  // the whole class, ahead of the single codes.
  EXPECT_EQ(file.status_codes[3].label, "Client Error (4xx)");
  EXPECT_EQ(file.status_codes[3].options.front().label, "4xx - Any Client Error");
  // The last content type here is also the last one named in the contentType refusal of the table
  // above. The label is a separate text, and the refusal quotes the name.
  EXPECT_EQ(file.content_types.back().name, "application/octet-stream");
  EXPECT_EQ(file.content_types.back().label, "Binary");
}

TEST(RequestListRulesTest, IdsAndDepth) {
  // The group and the condition inside it share the id 'x'. Ids are therefore unique across both
  // kinds, not just among conditions or among siblings.
  EXPECT_EQ(verdict(group_of("x", Json::array({condition("x", "url", "contains", "a")}))),
            "The id 'x' is used twice: every condition and group needs its own");
  // An id made up of spaces counts as empty. The group has no rules either, yet the id is what
  // gets reported.
  EXPECT_EQ(verdict(group_of("   ", Json::array())), "Every condition and group needs a non-empty id");
  // Builds a root with n conditions, which makes n + 1 counted items. With 99 the sum is exactly
  // 100 and passes; with 100 it is 101 and is refused. Each condition gets its own id so that the
  // rule on repeated ids cannot answer first.
  const auto many = [](int n) {
    Json rules = Json::array();
    for (int i = 0; i < n; ++i) rules.push_back(condition(fmt::format("c{}", i), "url", "contains", "a"));
    return group_of("root", rules);
  };
  EXPECT_EQ(verdict(many(99)), "");
  EXPECT_EQ(verdict(many(100)), "A saved filter holds at most 100 conditions and groups");
  // Builds the nesting from the inside out. For depth 3, g3 holds the leaf, g2 wraps g3, and g1
  // wraps g2 as the root. Only groups add depth, so chain(8) passes although its leaf lies below
  // the eighth group. It holds nine items in all, far from the limit of 100, so depth alone
  // decides.
  const auto chain = [](int depth) {
    Json g = group_of(fmt::format("g{}", depth), Json::array({condition("leaf", "url", "contains", "a")}));
    for (int level = depth - 1; level >= 1; --level)
      g = group_of(fmt::format("g{}", level), Json::array({g}));
    return g;
  };
  EXPECT_EQ(verdict(chain(8)), "");
  EXPECT_EQ(verdict(chain(9)), "A saved filter nests at most 8 groups deep");
}

TEST(RequestListRulesTest, JavaScriptRegexConstructs) {
  namespace js = saved_filters::request_list::js_regex;
  // The bytes E2 80 A6 are the UTF-8 form of the ellipsis character, written as escapes here and
  // in the other messages. The same text answers \pL and \p{Greek}, inside a class or outside it.
  const std::string unicode =
      "JavaScript reads \\p{\xE2\x80\xA6} and \\P{\xE2\x80\xA6} as plain letters in the request list";
  const std::string braced =
      "JavaScript reads \\x{\xE2\x80\xA6}, \\u{\xE2\x80\xA6}, and \\U\xE2\x80\xA6 escapes differently in the "
      "request "
      "list. Write \\xHH or \\uHHHH";
  const std::string kNested =
      "nested classes and the class operators &&, --, and ~~ are not JavaScript syntax";
  // Covers both a leading digit and a repeated name. The name counts as repeated even when the two
  // groups stand in different branches of an alternation, as in (?<n>a)|(?<n>b).
  const std::string kGroupName =
      "JavaScript refuses a group name that begins with a digit or is used twice. Give each group a name of "
      "its own that begins with a letter or _";
  struct Case {
    std::string_view pattern;
    std::string expected;  // empty: accepted; "!" prefix: a refusal of RE2's own
  };
  // A pattern has to mean the same to RE2 and to JavaScript, so the check must know whether it is
  // inside a class or behind a backslash. In [(?<n>]\(?<n>(?<n>x) the first (?<n> is class content
  // and the second follows an escaped parenthesis, which leaves one real group named n, and the
  // pattern passes. [(?i)] passes for the same reason. Lookbehind is valid in JavaScript but RE2
  // has none, so those rows expect RE2's own reason.
  const Case cases[] = {
      {"(?i)foo",
       "inline flags such as (?i) are not JavaScript syntax. Leave them out: the request list already "
       "matches without case"},
      {"(?s:a.b)",
       "inline flags such as (?i) are not JavaScript syntax. Leave them out: the request list already "
       "matches without case"},
      {"(?P<id>\\d+)", "(?P<name>\xE2\x80\xA6) is not JavaScript syntax. Write (?<name>\xE2\x80\xA6)"},
      {"\\Afoo\\z", "\\A and \\z are not JavaScript syntax. Use ^ and $"},
      {"\\pL", unicode},
      {"[\\p{Greek}x]", unicode},
      {"[]a]",
       "JavaScript reads [] as an empty class and [^] as any character, where the filter's RE2 syntax reads "
       "that ] as a literal. Escape it as \\]"},
      {"[^]a]",
       "JavaScript reads [] as an empty class and [^] as any character, where the filter's RE2 syntax "
       "reads that ] as a literal. Escape it as \\]"},
      {"\\x{41}", braced},
      {"\\u{41}", braced},
      {"[\\u{41}]", braced},
      {"\\U00000041", braced},
      {"\\a", "JavaScript reads \\a as the letter a"},
      {"[[:alpha:]]",
       "POSIX classes such as [[:alpha:]] are not JavaScript syntax. Write the range, such as [a-z]"},
      {"[[:digit:]]+",
       "POSIX classes such as [[:alpha:]] are not JavaScript syntax. Write the range, such as [a-z]"},
      {"a\\Cb", "JavaScript reads \\C as the letter C. Use . for any character"},
      // Nested classes and the class operators of the filter dialect, also where RE2 itself would
      // refuse the text with a reason that does not name them.
      {"[a&&b]", kNested},
      {"[a~~b]", kNested},
      {"[[a]b]", kNested},
      {"x[^[a]]", kNested},
      {"[a--b]", kNested},
      {"[+--]", kNested},
      {"\\Q.*\\E",
       "\\Q\xE2\x80\xA6\\E quoting is not JavaScript syntax. Escape each special character with \\ "
       "instead"},
      // Accepted by both alike.
      {"\\d+", ""},
      {"^a.b$", ""},
      {"\\bword\\B", ""},
      {"\\x41\\t\\n\\f\\v\\r", ""},
      {"[a-z\\]\\d]+?", ""},
      {"(?:x|y)*(z)", ""},
      // Named groups as JavaScript writes them; RE2 here takes a name twice or one that begins with a
      // digit, which JavaScript refuses.
      {"(?<id>\\d+)/(?<tail>[a-z]+)", ""},
      {"[(?<n>]\\(?<n>(?<n>x)", ""},
      {"(?<n>a)(?<n>b)", kGroupName},
      {"(?<n>a)|(?<n>b)", kGroupName},
      {"(?<1st>a)", kGroupName},
      {"(?<=a)b", "the pattern is not valid: invalid perl operator: (?<"},
      {"(?<!a)b", "the pattern is not valid: invalid perl operator: (?<"},
      {"(?<>a)", "the pattern is not valid: invalid named capture group: (?<>"},
      {"\\(\\?i\\)", ""},
      {"[(?i)]", ""},
      {"[a\\[\\]&b~-]", ""},
      {"\xC3\xA9t\xC3\xA9", ""},
      {"\\u00e9t\\u00E9", ""},
      {"[\\u0041-\\u005A]+", ""},
      {"\\uD83D\\uDE00", ""},
      {"\\\\u{41}", ""},  // a backslash, then literals
  };
  for (const auto& c : cases) EXPECT_EQ(js::check(c.pattern).value_or(""), c.expected) << c.pattern;
  // What RE2 itself refuses is named with its reason.
  for (const std::string_view refused : {"(", "a{2,1}", "\\8"})
    EXPECT_TRUE(js::check(refused).value_or("").starts_with("the pattern is not valid: ")) << refused;
}

TEST_F(SavedFilterToolsTest, CreateUpdateRemoveReachTheStateFileAndFrontEnd) {
  const Json query = one_condition("host", "equals", "api.test");
  // The padding around the name is there to be trimmed; the answer below must carry "Errors".
  Json created = create("  Errors ", query);
  ASSERT_EQ(created.at("success"), true) << created.dump();
  // A reference into `created`, which is left unchanged for the rest of the test. It therefore
  // still holds the timestamps from before the update, and the later comparisons rely on that.
  const Json& filter = created.at("filter");
  const std::string id = filter.at("id");
  EXPECT_EQ(filter.at("name"), "Errors");
  EXPECT_EQ(filter.at("query").at("rules")[0].at("value"), "api.test");
  EXPECT_EQ(filter.at("createdAt"), filter.at("updatedAt"));
  EXPECT_EQ(announcements(), 1u);
  ASSERT_EQ(state().get_saved_filters().size(), 1u);
  const std::filesystem::path file = home.data_dir() / "saved_filters.json";
  // The file is read right after the call returns, with no wait, so the write must be finished
  // before the tool answers.
  EXPECT_NE(state::testing::file_text(file).find("Errors"), std::string::npos);

  // Differs from the stored "Errors" only in case, so names are compared without regard to it.
  EXPECT_EQ(create("errors", query),
            (Json{{"success", false}, {"error", "A saved filter with this name already exists"}}));
  EXPECT_EQ(create(std::string(101, 'n'), query),
            (Json{{"success", false}, {"error", "Saved filter name cannot exceed 100 characters"}}));
  EXPECT_EQ(create("empty", group_of("root", Json::array())),
            (Json{{"success", false}, {"error", "A saved filter must contain at least one rule"}}));
  // The sole condition sits in a muted group, and the filter is still accepted: muting does not
  // make a filter count as empty.
  EXPECT_EQ(
      create("muted", group_of("root", Json::array({{{"id", "g"},
                                                     {"combinator", "or"},
                                                     {"muted", true},
                                                     {"rules", {condition("c", "url", "contains", "a")}}}})))
          .at("success"),
      true);
  // Two successful creates make two announcements. The three refusals in between must not add any.
  EXPECT_EQ(announcements(), 2u);

  // Moves the test clock so that the update gets a later stamp than the creation. Without this
  // step the check that updatedAt changed could not hold.
  clock.advance(5s);
  Json updated = structured(
      "corvane_savedFilters_update",
      {{"id", id}, {"name", "Server errors"}, {"query", one_condition("statusCode", "equals", "5xx")}});
  ASSERT_EQ(updated.at("success"), true) << updated.dump();
  EXPECT_EQ(updated.at("filter").at("createdAt"), filter.at("createdAt"));
  EXPECT_NE(updated.at("filter").at("updatedAt"), filter.at("updatedAt"));
  // The updated filter keeps its place at index 0. The compact list below relies on the same
  // order.
  EXPECT_EQ(state().get_saved_filters()[0].name, "Server errors");
  EXPECT_EQ(structured("corvane_savedFilters_update", {{"id", "nope"}, {"name", "x"}, {"query", query}}),
            (Json{{"success", false}, {"error", "Saved filter not found"}}));

  // The compact view reduces each filter to id and name and repeats the view in the answer. The
  // comparison covers the whole object, so an extra key fails it. The second id was generated by
  // the create call, so it is taken from the state.
  EXPECT_EQ(structured("corvane_savedFilters_list", {{"view", "compact"}}),
            (Json{{"success", true},
                  {"filters",
                   {{{"id", id}, {"name", "Server errors"}},
                    {{"id", state().get_saved_filters()[1].id}, {"name", "muted"}}}},
                  {"view", "compact"}}));
  EXPECT_FALSE(structured("corvane_savedFilters_list").contains("view"));

  EXPECT_EQ(structured("corvane_savedFilters_remove", {{"id", "nope"}}),
            (Json{{"success", false}, {"id", "nope"}, {"error", "Saved filter 'nope' was not found"}}));
  // Read just before the removal, so the check does not depend on how many announcements the
  // update above made.
  const std::size_t before = announcements();
  EXPECT_EQ(structured("corvane_savedFilters_remove", {{"id", id}}), (Json{{"success", true}, {"id", id}}));
  EXPECT_EQ(announcements(), before + 1);
  EXPECT_EQ(state().get_saved_filters().size(), 1u);
  EXPECT_EQ(state::testing::file_text(file).find("Server errors"), std::string::npos);
}

TEST_F(SavedFilterToolsTest, TheRedactionMarkerIsRefusedOnlyWhilePrivacyIsOn) {
  const Json query = one_condition("requestHeader", "contains", "Authorization: Bearer abc.def.ghi");
  ASSERT_EQ(create("auth", query).at("success"), true);
  // Must be a copy: the list answer is a temporary that is gone at the end of this statement, and
  // a reference into it would dangle.
  const Json listed = structured("corvane_savedFilters_list").at("filters")[0];
  const std::string shown = listed.at("query").at("rules")[0].at("value");
  EXPECT_NE(shown.find("[REDACTED]"), std::string::npos);
  // The marker exists only in what the tool shows. The state still holds the query exactly as it
  // was created.
  EXPECT_EQ(state().get_saved_filters()[0].query, *filter::types::read_query_value(query));

  // What a client would send after listing a filter and handing it back unchanged, marker
  // included.
  const Json resubmit = {{"id", listed.at("id")}, {"name", "auth"}, {"query", listed.at("query")}};
  EXPECT_EQ(
      structured("corvane_savedFilters_update", resubmit),
      (Json{
          {"success", false},
          {"error",
           "The query holds [REDACTED], which MCP privacy protection showed in place of a credential. Saving "
           "it would store the marker instead of the value, so a filter holding a credential cannot be "
           "rewritten over MCP while privacy protection is on. Edit it in the request list instead"}}));
  state().set_mcp_hide_sensitive_data(false);
  // The same arguments as in the refused call. With privacy off the marker is ordinary text and
  // the update goes through.
  EXPECT_EQ(structured("corvane_savedFilters_update", resubmit).at("success"), true);
  // A request-list refusal comes before the store's own checks.
  EXPECT_EQ(
      create("", one_condition("sessionId", "equals", "s")).at("error").get<std::string>().substr(0, 16),
      "Condition 'c1': ");
}

}  // namespace
}  // namespace corvane::mcp::tools
