// The vocabulary of traffic sessions (scopes, checks, records and rows) and the slot that opens
// the session database once.

#include "state/sessions/sessions.h"

#include <gtest/gtest.h>

#include "models/json_text_read.h"
#include "state/app_state_support.h"
#include "support/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

namespace corvane::state::sessions {
namespace {

using Scope = SessionScope;

// Folds both outcomes into one string so a single table can hold canonical scopes and refusals
// alike: success becomes compact JSON, failure the message behind "error: ". The scope is taken by
// value because normalized() is called on an rvalue, so the caller's scope stays intact.
std::string normalized_text(Scope scope) {
  auto result = std::move(scope).normalized();
  return result ? models::json_form::write_compact(*result) : "error: " + result.error();
}

// The group text has to parse: value() is taken without a check, so a malformed group breaks the
// test here instead of showing up as a wrong scope.
Scope query_scope(std::string_view group) {
  return Scope{Scope::Query{filter::types::read_query_text(group).value()}};
}

// Carries the "error: " prefix that normalized_text adds, so it compares directly with that
// helper's result.
constexpr std::string_view kHostMessage =
    "error: Enter a host name such as api.example.com, without a port or path";

TEST(SessionScopeNormalized, AppsHostsAndQueries) {
  const std::string rule = R"({"id":"r","field":"url","operator":"contains","value":"x"})";
  const std::string muted_rule = R"({"id":"m","field":"url","operator":"contains","value":"y","muted":true})";
  const std::pair<Scope, std::string> cases[] = {
      {Scope{Scope::All{}}, R"({"kind":"all"})"},
      {Scope{Scope::Selection{}}, R"({"kind":"selection"})"},
      {Scope{Scope::App{"  Safari  "}}, R"({"kind":"app","name":"Safari"})"},
      {Scope{Scope::App{"\u3000My App\t"}}, R"({"kind":"app","name":"My App"})"},
      {Scope{Scope::App{"   "}}, "error: Choose the app to collect requests from"},
      {Scope{Scope::Host{" API.Example.COM "}}, R"({"kind":"host","host":"api.example.com"})"},
      {Scope{Scope::Host{"::1"}}, R"({"kind":"host","host":"[::1]"})"},
      {Scope{Scope::Host{"[::1]"}}, R"({"kind":"host","host":"[::1]"})"},
      {Scope{Scope::Host{"0:0:0:0:0:0:0:1"}}, R"({"kind":"host","host":"[::1]"})"},
      {Scope{Scope::Host{"b\u00fccher.example"}}, R"({"kind":"host","host":"xn--bcher-kva.example"})"},
      {Scope{Scope::Host{"127.1"}}, R"({"kind":"host","host":"127.0.0.1"})"},
      {Scope{Scope::Host{"api.example.com:8080"}}, std::string(kHostMessage)},
      {Scope{Scope::Host{"api.example.com/path"}}, std::string(kHostMessage)},
      {Scope{Scope::Host{"user@api.example.com"}}, std::string(kHostMessage)},
      {Scope{Scope::Host{"api example.com"}}, std::string(kHostMessage)},
      {Scope{Scope::Host{""}}, std::string(kHostMessage)},
      {Scope{Scope::Host{"[::1]:8080"}}, std::string(kHostMessage)},
      {Scope{Scope::Host{"[]"}}, std::string(kHostMessage)},
      {query_scope(R"({"id":"g","combinator":"and","rules":[)" + muted_rule + "]}"), R"({"kind":"all"})"},
      {query_scope(R"({"id":"g","combinator":"and","muted":true,"rules":[)" + rule + "]}"),
       R"({"kind":"all"})"},
      {query_scope(R"({"id":"g","combinator":"or","rules":[{"id":"e","combinator":"and","rules":[]}]})"),
       R"({"kind":"all"})"},
  };
  for (const auto& [scope, expected] : cases) {
    EXPECT_EQ(normalized_text(scope), expected) << models::json_form::write_compact(scope);
  }
  // One live rule is enough to keep the query, and the muted rule beside it must survive
  // normalizing instead of being pruned.
  const Scope kept =
      query_scope(R"({"id":"g","combinator":"and","rules":[)" + rule + "," + muted_rule + "]}");
  // Normalizes a temporary copy, so kept is still whole for the comparison.
  EXPECT_EQ(Scope(kept).normalized().value(), kept);
}

TEST(SessionChecks, NamesAndTimeLimits) {
  std::string wide;
  // The euro sign takes three bytes in UTF-8, so this name is 120 characters but 360 bytes. It
  // must pass, and one more "x" must fail, which shows that the limit counts characters and not
  // bytes.
  for (int i = 0; i < 120; ++i) wide += "\u20ac";
  const std::pair<std::string, std::string> names[] = {
      {"  Checkout  ", "Checkout"},
      {"   ", "error: Enter a name for the session"},
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'a'), "error: Use 120 characters or fewer for the session name"},
      {wide, wide},
      {wide + "x", "error: Use 120 characters or fewer for the session name"},
  };
  for (const auto& [input, expected] : names) {
    const auto result = validate_session_name(input);
    EXPECT_EQ(result ? *result : "error: " + result.error(), expected) << input;
  }

  const std::string limit_message = "A timed recording lasts from 1 second to 24 hours";
  // No limit is a valid answer of its own and differs from 0, which is refused below. Both ends of
  // the range are accepted: 1 second, and 86,400 seconds, which is 24 times 3,600.
  EXPECT_EQ(validate_stop_after(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(validate_stop_after(1).value(), std::chrono::seconds(1));
  EXPECT_EQ(validate_stop_after(86'400).value(), std::chrono::seconds(86'400));
  EXPECT_EQ(validate_stop_after(0).error(), limit_message);
  EXPECT_EQ(validate_stop_after(86'401).error(), limit_message);
  EXPECT_EQ(session_not_found(), "This session no longer exists");
  EXPECT_EQ(export_error("disk full"), "Could not write the HAR file: disk full");
}

TEST(SessionRecords, ScopeTextsAndInputs) {
  // Puts the text where a stored row keeps its scope, then returns either the scope written back
  // or the error, so one comparison covers both.
  auto parse = [](std::string text) {
    auto scope = parse_scope(storage::SessionRow{"id", "n", std::move(text), {}, {}, 0});
    return scope ? models::json_form::write_compact(*scope) : scope.error();
  };
  // Key order in the stored text doesn't matter when reading; writing puts "kind" first.
  EXPECT_EQ(parse(R"({"host":"a.test","kind":"host"})"), R"({"kind":"host","host":"a.test"})");
  // The messages include the position where reading stopped. In "{}" column 2 is the closing
  // brace; in the unknown-kind text below, column 20 is the closing quote of "everything".
  EXPECT_EQ(parse("{}"), "This session's scope cannot be read: missing field `kind` at line 1 column 2");
  EXPECT_EQ(
      parse(R"({"kind":"everything"})"),
      "This session's scope cannot be read: unknown variant `everything`, expected one of `all`, `app`, "
      "`host`, `query`, `selection` at line 1 column 20");
  EXPECT_EQ(parse(R"({"kind":"app"})"),
            "This session's scope cannot be read: missing field `name` at line 1 column 14");

  using models::json_form::from_json_text;
  // Sanitizing is on unless it is switched off explicitly. The input may also be an array holding
  // the fields by position, where an empty array keeps the default and a surplus element is an
  // error.
  EXPECT_TRUE(from_json_text<HarExportInput>("{}").value().sanitize);
  EXPECT_TRUE(from_json_text<HarExportInput>("[]").value().sanitize);
  EXPECT_FALSE(from_json_text<HarExportInput>("[false]").value().sanitize);
  EXPECT_FALSE(from_json_text<HarExportInput>("[true,false]"));

  // An explicit null for an optional field reads the same as leaving it out.
  const auto input = from_json_text<CreateSessionInput>(
      R"({"name":"n","scope":{"kind":"all"},"capture":"existingAndNew","requestIds":null,"stopAfterSecs":null})");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->capture, SessionCapture::ExistingAndNew);
  EXPECT_EQ(input->stop_after_secs, std::nullopt);
  // A negative time limit must be refused while reading, not wrapped into a huge unsigned number.
  EXPECT_FALSE(from_json_text<CreateSessionInput>(R"({"name":"n","scope":{"kind":"all"},"capture":"new",)"
                                                  R"("stopAfterSecs":-1})"));
  EXPECT_EQ(from_json_text<RecordSessionInput>("{}").value(), RecordSessionInput{});

  SessionSummary summary{"s", "n", Scope{Scope::All{}}, {}, {}, 3, SessionRecordingInfo{{}, std::nullopt}};
  EXPECT_EQ(
      models::json_form::write_compact(summary),
      R"({"id":"s","name":"n","scope":{"kind":"all"},"createdAt":"1970-01-01T00:00:00Z",)"
      R"("updatedAt":"1970-01-01T00:00:00Z","requestCount":3,"recording":{"startedAt":"1970-01-01T00:00:00Z"}})");
  // A session that isn't recording leaves the key out altogether instead of writing null. The
  // search covers the whole text, so the id and name used here must not contain that word.
  summary.recording.reset();
  EXPECT_EQ(models::json_form::write_compact(summary).find("recording"), std::string::npos);
}

// A row reaches a list by two routes: announced from the live exchange just after writing, or read
// back from storage without bodies. Both must give equal summaries, or an entry would change its
// look once the list is reloaded.
TEST(SessionRows, WrittenAndListedRowsAgree) {
  models::RequestDetails details;
  details.request.id = "live-7";
  details.request.method = "GET";
  details.request.url = "https://a.test/x";
  details.request.body = models::to_bytes("hello");
  details.response = models::HttpResponse{"live-7", 200, {}, models::to_bytes("abc"), {}, {}};

  const storage::WrittenEntry written{"entry-1", "run:7", 4};
  const auto announced = session_request_summary("s", written, details);

  storage::StoredEntry listed_entry;
  listed_entry.id = "entry-1";
  listed_entry.session_id = "s";
  listed_entry.original_request_id = "live-7";
  listed_entry.sequence = 4;
  listed_entry.details = details;
  // The stored copy goes by its entry id, so the live id remains only in original_request_id.
  listed_entry.details.request.id = "entry-1";
  listed_entry.details.request.body.reset();  // read without bodies
  listed_entry.details.response->body.reset();
  // With the bodies gone, the sizes have to come from these stored numbers: 5 for "hello" and 3
  // for "abc".
  listed_entry.details.response_body_size = 3;
  listed_entry.request_body_size = 5;
  listed_entry.response_body_size = 3;
  const auto listed = entry_summary(listed_entry);
  EXPECT_EQ(announced, listed);
  EXPECT_EQ(listed.row.id, "entry-1");
  EXPECT_EQ(listed.row.request_size, 5u);
  const auto text = models::json_form::write_compact(listed);
  EXPECT_TRUE(text.ends_with(R"(,"sessionId":"s","sequence":4,"originalRequestId":"live-7"})")) << text;

  const auto preview = entry_preview(listed_entry);
  EXPECT_EQ(preview.request_body_size, 5u);
  EXPECT_EQ(preview.response_body_size, 3u);
  EXPECT_EQ(preview.request.id, "entry-1");
}

// --- the repository slot of the application state ---

using testing::build_state;
using testing::ScratchHome;

TEST(SessionRepositorySlot, BlockedDataDirectoryFailsThenRecovers) {
  ScratchHome home;
  base::ManualClock clock;
  auto built = build_state(home.data_dir(), clock);
  corvane::testing::Runtime runtime;
  // The start-up writes are done before the folder goes: the one pool thread runs jobs in order.
  std::promise<void> drained;
  // The promise is a local captured by reference, so the wait below must finish before anything
  // else happens; it also keeps a late start-up write from touching the folder during its removal.
  built.pool->post([&] { drained.set_value(); });
  drained.get_future().wait();
  std::filesystem::remove_all(home.data_dir());
  // A plain file at the folder's path makes opening the database fail.
  corvane::testing::put_file(home.data_dir(), "a file where the folder should be");

  auto open = [&] { return runtime.run(built.state->session_repository()); };
  auto failed = open();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Sessions are unavailable: failed to open the session database: unable to open database file");

  // The file must go first, since a directory can't be created over it. The same state is then
  // asked again, which shows that a failed open isn't remembered, while a successful one is: the
  // last call returns an equal repository.
  std::filesystem::remove(home.data_dir());
  std::filesystem::create_directories(home.data_dir());
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(open().value(), *opened);
}

TEST(SessionRepositorySlot, ParallelFirstOpensMakeOnePool) {
  ScratchHome home;
  base::ManualClock clock;
  auto built = build_state(home.data_dir(), clock);
  corvane::testing::Runtime runtime(4);
  // Both coroutines are spawned before either result is awaited, so the second call can arrive
  // while the first is still opening the database. Equal results show that they share one
  // repository.
  auto first =
      boost::asio::co_spawn(runtime.executor(), built.state->session_repository(), boost::asio::use_future);
  auto second =
      boost::asio::co_spawn(runtime.executor(), built.state->session_repository(), boost::asio::use_future);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace corvane::state::sessions
