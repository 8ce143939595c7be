// Saved filters: names and queries checked, the file written before announcing, updates, clones and
// removals, failed writes that change nothing, whole-file refusals, and the reset.
#include "state/traffic/saved_filters.h"

#include <gtest/gtest.h>

#include <future>

#include "base/clock.h"
#include "state/recording_event_sink.h"
#include "storage/persistence/load.h"
#include "storage/persistence/support.h"

namespace corvane::state::saved_filters_test {
namespace {

namespace fs = std::filesystem;
using filter::types::Combinator;
using filter::types::FilterValue;
using filter::types::QueryField;
using filter::types::QueryRule;
using filter::types::QueryRuleGroup;
using storage::persistence::testing::file_text;
using storage::persistence::testing::names_in;
using storage::persistence::testing::put_file;
using storage::persistence::testing::ScratchDir;
using namespace std::chrono_literals;

// The last two fields are the group's `not` and `muted` flags, in the order the written JSON lists
// them. Nested groups all share the id "g", and validation does not object to that.
QueryRuleGroup group(std::vector<filter::types::QueryRuleOrGroup> children, bool muted = false) {
  return QueryRuleGroup{"g", Combinator::And, std::move(children), false, muted};
}
filter::types::QueryRuleOrGroup a_rule(bool muted = false) {
  return {QueryRule{"r", QueryField::Host, "equals", FilterValue{std::string("api.test")}, muted}};
}
QueryRuleGroup one_rule() {
  return group({a_rule()});
}

TEST(SavedFilterRulesTest, NamesAndQueries) {
  EXPECT_EQ(validate_saved_filter_input("  Errors \t", one_rule()), "Errors");
  // Both the name and the query are bad here; the name's message comes back, so the name is
  // checked before the rules are counted.
  EXPECT_EQ(validate_saved_filter_input(" \n ", group({})),
            std::unexpected("Saved filter name cannot be empty"));
  std::string hundred;
  // In UTF-8 "é" takes two bytes, so the finished name is 200 bytes but 100 characters. It passes,
  // which shows that the limit counts characters; the "x" added below makes 101.
  for (int i = 0; i < 100; ++i) hundred += "é";
  EXPECT_TRUE(validate_saved_filter_input(hundred, one_rule()));
  EXPECT_EQ(validate_saved_filter_input(hundred + "x", one_rule()),
            std::unexpected("Saved filter name cannot exceed 100 characters"));
  // Muted rules and rules in nested (even muted) groups count; empty groups do not.
  EXPECT_TRUE(validate_saved_filter_input("a", group({a_rule(true)})));
  EXPECT_TRUE(validate_saved_filter_input("a", group({{group({{group({a_rule()}, true)}})}})));
  EXPECT_EQ(validate_saved_filter_input("a", group({{group({})}, {group({})}})),
            std::unexpected("A saved filter must contain at least one rule"));
  // The explicit length 3 keeps the NUL byte inside the name; built from the bare literal, the
  // string would end at "a" and pass.
  EXPECT_EQ(validate_saved_filter_input(std::string("a\0b", 3), one_rule()),
            std::unexpected("Saved filter name cannot contain control characters"));
  // Saved, it would match nothing for ever without a word.
  const filter::types::QueryRuleOrGroup bad_regex{
      QueryRule{"r2", QueryField::Url, "regex", FilterValue{std::string("(")}, false}};
  EXPECT_EQ(validate_saved_filter_input("a", group({a_rule(), bad_regex})),
            std::unexpected("Condition 'r2': invalid regular expression: missing ): ("));
}

class SavedFiltersTest : public ::testing::Test {
 protected:
  SavedFiltersTest() { events.connect(sink); }
  std::size_t announcements() const { return sink->payloads_of("saved-filters:updated").size(); }

  ScratchDir dir;
  base::ManualClock clock;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  Events events;
  // Declared last because it is built from `events`, `clock` and `dir`, and so is destroyed before
  // them. Advancing `clock` later changes the stamps it writes.
  SavedFilters filters{events, clock, dir.path()};
};

TEST_F(SavedFiltersTest, CreateWritesTheFileThenAnnounces) {
  auto created = filters.create_saved_filter(" Errors ", one_rule());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->name, "Errors");
  EXPECT_EQ(created->id.size(), 36u);
  EXPECT_EQ(created->created_at.to_rfc3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(created->updated_at, created->created_at);
  // Compared byte for byte: two-space indentation, a fixed key order and no newline at the end. A
  // change of field order or layout in the writer fails here even if the file would still read
  // back.
  EXPECT_EQ(file_text(filters.file()),
            "[\n  {\n    \"id\": \"" + created->id +
                "\",\n    \"name\": \"Errors\",\n    \"query\": {\n      \"id\": \"g\",\n"
                "      \"combinator\": \"and\",\n      \"rules\": [\n        {\n          \"id\": \"r\",\n"
                "          \"field\": \"host\",\n          \"operator\": \"equals\",\n"
                "          \"value\": \"api.test\",\n          \"muted\": false\n        }\n      ],\n"
                "      \"not\": false,\n      \"muted\": false\n    },\n"
                "    \"createdAt\": \"2024-01-01T00:00:00Z\",\n    \"updatedAt\": \"2024-01-01T00:00:00Z\"\n "
                " }\n]");
  // The event carries the whole list in compact form, not just the new filter. Comparing with a
  // one-element vector also shows that it was sent once.
  EXPECT_EQ(sink->payloads_of("saved-filters:updated"),
            std::vector<std::string>{
                R"([{"id":")" + created->id +
                R"(","name":"Errors","query":{"id":"g","combinator":"and","rules":[{"id":"r","field":"host",)"
                R"("operator":"equals","value":"api.test","muted":false}],"not":false,"muted":false},)"
                R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"}])"});

  // Names clash regardless of case: "errors" meets the stored "Errors". The refusal announces
  // nothing, so the count stays at 1.
  EXPECT_EQ(filters.create_saved_filter("errors", one_rule()),
            std::unexpected("A saved filter with this name already exists"));
  EXPECT_EQ(announcements(), 1u);
  // What was written reads back as the list in memory.
  EXPECT_EQ(read_saved_filters_file(file_text(filters.file())), filters.get_saved_filters());
}

TEST_F(SavedFiltersTest, UpdateKeepsIdentityAndChecksNamesFirst) {
  const auto first = *filters.create_saved_filter("First", one_rule());
  const auto second = *filters.create_saved_filter("Second", one_rule());
  clock.advance(5s);
  // The new name differs from the filter's own only in case. It is accepted, so the duplicate
  // check must leave out the filter being updated.
  auto renamed = filters.update_saved_filter(first.id, "FIRST", group({a_rule(true)}));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->id, first.id);
  EXPECT_EQ(renamed->created_at, first.created_at);
  EXPECT_EQ(renamed->updated_at.to_rfc3339(), "2024-01-01T00:00:05Z");
  EXPECT_EQ(filters.get_saved_filters().at(0), *renamed);

  EXPECT_EQ(filters.update_saved_filter(first.id, "second", one_rule()),
            std::unexpected("A saved filter with this name already exists"));
  // Two mistakes at once: an unknown id and a taken name. The name is reported, so it is checked
  // before the id is looked up.
  EXPECT_EQ(filters.update_saved_filter("unknown", "Second", one_rule()),
            std::unexpected("A saved filter with this name already exists"));
  const std::string before = file_text(filters.file());
  EXPECT_EQ(filters.update_saved_filter("unknown", "Fresh", one_rule()),
            std::unexpected("Saved filter not found"));
  EXPECT_EQ(file_text(filters.file()), before);
  // Two creations and one rename; the three refused updates announced nothing.
  EXPECT_EQ(announcements(), 3u);
  (void)second;
}

TEST_F(SavedFiltersTest, CloneAndRemove) {
  const auto source = *filters.create_saved_filter("Source", group({a_rule(true)}));
  clock.advance(1s);
  EXPECT_EQ(filters.clone_saved_filter(source.id, "source"),
            std::unexpected("A saved filter with this name already exists"));
  EXPECT_EQ(filters.clone_saved_filter("nope", "Copy"), std::unexpected("Saved filter not found"));
  auto copy = filters.clone_saved_filter(source.id, " Copy ");
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->id, source.id);
  EXPECT_EQ(copy->name, "Copy");
  EXPECT_EQ(copy->query, source.query);
  // The clone is stamped with the time of cloning, one second after the source, rather than with
  // the source's times.
  EXPECT_EQ(copy->created_at.to_rfc3339(), "2024-01-01T00:00:01Z");

  EXPECT_EQ(filters.remove_saved_filter("nope"), false);
  EXPECT_EQ(announcements(), 2u);
  EXPECT_EQ(filters.remove_saved_filter(source.id), true);
  EXPECT_EQ(announcements(), 3u);
  ASSERT_EQ(filters.get_saved_filters().size(), 1u);
  EXPECT_EQ(filters.get_saved_filters()[0].id, copy->id);
  EXPECT_EQ(read_saved_filters_file(file_text(filters.file())), filters.get_saved_filters());
}

TEST(SavedFiltersWriteTest, FailedWriteChangesNothing) {
  ScratchDir dir;
  base::ManualClock clock;
  auto sink = std::make_shared<RecordingEventSink>();
  Events events;
  events.connect(sink);
  // The folder "missing" does not exist, so the write fails with ENOENT. A filter that could not
  // be written must neither stay in the list nor be announced.
  SavedFilters filters(events, clock, dir / "missing");
  const auto failed = filters.create_saved_filter("Errors", one_rule());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to write saved filters: " + std::error_code(ENOENT, std::system_category()).message());
  EXPECT_TRUE(filters.get_saved_filters().empty());
  EXPECT_TRUE(sink->emitted().empty());
}

TEST(SavedFiltersFileTest, AnEntryMissingAKeyFailsTheWholeFile) {
  const std::string entry = R"({"id":"a","name":"A","query":{"id":"g","combinator":"and","rules":[]},)"
                            R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})";
  // An empty `rules` array is accepted on reading: the demand for at least one rule applies to
  // queries passed in, not to the file.
  ASSERT_TRUE(read_saved_filters_file("[" + entry + "]"));
  // Column 247 is the closing brace of the second entry, where the missing key is noticed: 1 for
  // "[", 140 for the first entry, 1 for the comma and 105 for the second.
  EXPECT_EQ(read_saved_filters_file("[" + entry +
                                    R"(,{"id":"b","name":"B","query":{"id":"g","combinator":"and",)"
                                    R"("rules":[]},"createdAt":"2024-01-01T00:00:00Z"}])"),
            std::unexpected("missing field `updatedAt` at line 1 column 247"));
  // An entry may also be an array of its fields in order, which must then hold all five. Column 51
  // is the bracket that closes the inner array after three.
  EXPECT_EQ(
      read_saved_filters_file(R"([["a","A",{"id":"g","combinator":"and","rules":[]}]])"),
      std::unexpected("invalid length 3, expected struct SavedFilter with 5 elements at line 1 column 51"));

  ScratchDir dir;
  put_file(dir / "saved_filters.json", "[" + entry + R"(,{"id":"b"}])");
  // A file that does not parse yields no value and is moved aside under a ".corrupt-" name. The
  // folder then holds exactly that one name, so the original name is gone.
  EXPECT_EQ(storage::persistence::load_json_sync(dir / "saved_filters.json", read_saved_filters_file),
            std::nullopt);
  const auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with("saved_filters.json.corrupt-"));
}

TEST(SavedFiltersResetTest, TheResetEmptiesTheListAndHoldsChangesBackUntilItIsDone) {
  ScratchDir dir;
  base::ManualClock clock;
  Events events;
  SavedFilters filters(events, clock, dir.path());
  ASSERT_TRUE(filters.create_saved_filter("A", one_rule()));
  // Empties the list and returns the lock still held; until it is released, other changes have to
  // wait.
  auto held = filters.empty_for_reset();
  EXPECT_TRUE(filters.get_saved_filters().empty());
  // A change arriving during the reset waits for it, then works on the emptied list.
  auto change = std::async(std::launch::async, [&] { return filters.create_saved_filter("a", one_rule()); });
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  fs::remove(filters.file());
  // Must come before `change.get()`, which would otherwise wait for ever on a change that is
  // itself waiting for this lock.
  held.unlock();
  ASSERT_TRUE(change.get());
  ASSERT_EQ(filters.get_saved_filters().size(), 1u);
  // The name "a" would clash with the earlier "A" if the change had worked on the old list, so its
  // success shows that the list was read after the reset.
  EXPECT_EQ(filters.get_saved_filters()[0].name, "a");
}

}  // namespace
}  // namespace corvane::state::saved_filters_test
