// The update check and install: version comparison, the "update_config" payload, the check against
// a feature-flag client and a feed of ours, the archive installer's refusals, and a whole run from
// the check to the new files in place.
#include "updater/check.h"

#include <gtest/gtest.h>
#include <algorithm>

#include "base/blocking_pool.h"
#include "platform/command_runner.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/runtime.h"
#include "telemetry/feature_flags.h"
#include "updater/download.h"
#include "updater/installer.h"
#include "updater_fakes.h"
#include "updater_keys.h"
#include "updater_server.h"

namespace corvane::updater {
namespace {

using namespace fakes;
using corvane::testing::eventually;
using corvane::testing::ScratchDir;
namespace ff = corvane::feature_flags;

// The table fixes the odd cases. "1.2.3-beta" against "1.2.1" is false because the part "3-beta"
// does not count as 3, while "1..3" against "1.3" is true because an empty part is skipped and not
// read as 0. Missing parts count as zero, so "v1.2" reaches "1.2.0".
TEST(UpdaterVersion, ComparesNumericParts) {
  struct Case {
    const char *a, *b;
    bool gte;
  } cases[] = {
      {"v1.2", "1.2.0", true}, {"1.10", "1.9", true},      {"1.2.3-beta", "1.2.1", false},
      {"", "0.0", true},       {"3.13.0", "3.13.0", true}, {"3.13.0", "3.13.1", false},
      {"1.+2", "1.2", true},   {"1..3", "1.3", true},      {"2", "10", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_gte(c.a, c.b), c.gte) << c.a << " >= " << c.b;
}

TEST(UpdaterConfig, ObjectOrTextHoldingOne) {
  // The key "other" is unknown to the reader and must not make the payload fail, so new keys can
  // be added to the flag without breaking programs already installed.
  auto object =
      read_update_config({{"endpoint", "https://x.test/feed"}, {"minVersion", "3.0"}, {"other", 1}});
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->endpoint, "https://x.test/feed");
  EXPECT_EQ(object->min_version, "3.0");
  // A raw string becomes a JSON string value, so the reader has to parse the text inside it. The
  // space after the closing brace is accepted, whereas the "trailing text" case below, with an x
  // there, is refused.
  auto text = read_update_config(R"({"endpoint":"https://x.test/feed","forceUpdate":true} )");
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->force_update);

  struct Case {
    const char* name;
    // The braces decide the JSON type. A list of two-element lists that start with a string
    // becomes an object, a raw string becomes text still to be parsed, and 3 is neither, which
    // gives "not an object".
    nlohmann::json payload;
    std::string error_part;
  } bad[] = {
      {"trailing text", R"({"endpoint":"https://x.test"} x)", "parse error"},
      {"repeated key", R"({"endpoint":"https://a.test","endpoint":"https://b.test"})",
       "duplicate key \"endpoint\""},
      {"wrong type",
       {{"endpoint", "https://x.test"}, {"forceUpdate", "yes"}},
       "\"forceUpdate\" must be a boolean"},
      {"no endpoint", nlohmann::json::object(), "missing key \"endpoint\""},
      {"not an object", 3, "not an object"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto got = read_update_config(c.payload);
    ASSERT_FALSE(got);
    // A substring is compared, so the wording around it is free to change, but the key named in
    // the message has to stay.
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
  }
}

// Answers from memory with the same payloads on each call and counts how often it is asked. Single
// flags always come back as unset, so a test using this client can steer the check through
// payloads alone.
class PayloadClient final : public ff::FeatureFlagClient {
 public:
  explicit PayloadClient(ff::PayloadMap payloads) : payloads_(std::move(payloads)) {}
  boost::asio::awaitable<std::expected<std::optional<ff::FlagValue>, std::string>> get_flag(
      std::string, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::expected<std::pair<ff::FlagMap, ff::PayloadMap>, std::string>>
  get_all_flags_and_payloads(std::string) override {
    ++calls;
    co_return std::pair<ff::FlagMap, ff::PayloadMap>{{}, payloads_};
  }
  // Atomic because the coroutine may raise it on a runtime thread while the test reads it on its
  // own.
  std::atomic<int> calls{0};

 private:
  ff::PayloadMap payloads_;
};

// The client is declared before the service because members are built in that order and the
// service's factory copies the client pointer. Swapped, the factory would capture a pointer that
// is not yet built. Tests keep using the same client to read its call count.
struct Flags {
  std::shared_ptr<PayloadClient> client;
  ff::FeatureFlagService service;
  explicit Flags(ff::PayloadMap payloads)
      : client(std::make_shared<PayloadClient>(std::move(payloads))),
        service(ff::FeatureFlagConfig{"key", "http://127.0.0.1:1"}, "id",
                [c = client](const ff::FeatureFlagConfig&)
                    -> boost::asio::awaitable<std::shared_ptr<ff::FeatureFlagClient>> { co_return c; }) {}
};

// Date and notes here are repeated literally in the expected ReleaseInfo of the offering test, so
// a change to one needs the same change in the other.
ReleaseDescription found(std::string version) {
  return ReleaseDescription{std::move(version), "2026-12-01T00:00:00Z", "notes", "http://127.0.0.1:1/u",
                            "sig"};
}

// The running version is 3.13.0 throughout. A minVersion of 3.13.0 is met by it and does not force
// the update, while 3.13.1 is not met and does. The forceUpdate flag forces it without a
// minVersion.
TEST(UpdaterCheck, OffersANewerReleaseWithItsForcedFlag) {
  corvane::testing::Runtime runtime{1};
  struct Case {
    const char* name;
    nlohmann::json config;
    bool forced;
  } cases[] = {
      {"plain", {{"endpoint", "http://127.0.0.1:1/feed"}}, false},
      {"forceUpdate", {{"endpoint", "http://127.0.0.1:1/feed"}, {"forceUpdate", true}}, true},
      {"minVersion equal", {{"endpoint", "http://127.0.0.1:1/feed"}, {"minVersion", "3.13.0"}}, false},
      {"minVersion above", {{"endpoint", "http://127.0.0.1:1/feed"}, {"minVersion", "3.13.1"}}, true},
      {"as text", R"({"endpoint":"http://127.0.0.1:1/feed","forceUpdate":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flags flags({{"update_config", c.config}});
    // A new updater for each case keeps an offer made by the previous case from showing up in this
    // snapshot.
    AppUpdater updater{std::make_shared<RecordingRunner>()};
    std::string asked;
    // The two nulls stand where the whole-run tests pass the installer and the pool. Nothing is
    // downloaded here, so they are not needed. The feed function replaces the request over the
    // network and notes the URL it was given, and its capture by reference holds because run()
    // returns before the locals end.
    CheckContext context{
        "3.13.0", "key", nullptr, nullptr, [&](const std::string& url) {
          asked = url;
          return std::expected<std::optional<ReleaseDescription>, std::string>(found("3.14.0"));
        }};
    auto snap = runtime.run(check_for_update(updater, flags.service, context));
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(asked, "http://127.0.0.1:1/feed");
    EXPECT_EQ(snap->phase, UpdatePhase(phase::Available{}));
    EXPECT_EQ(snap->release, (ReleaseInfo{"3.14.0", "2026-12-01T00:00:00Z", "notes", c.forced}));
  }
}

// Two outcomes are told apart. Having no configuration or no newer release is a success with an
// untouched snapshot, while a bad key, endpoint, payload or feed is an error. Either way the
// updater must still be in its starting state, so a failed check cannot leave half an offer
// behind.
TEST(UpdaterCheck, RefusalsAndNoReleaseLeaveTheUpdaterAsItWas) {
  corvane::testing::Runtime runtime{1};
  // The answer is captured by value, so the returned function stays valid after the temporary
  // passed in has gone.
  auto feed_with = [](std::expected<std::optional<ReleaseDescription>, std::string> answer) {
    return [answer](const std::string&) { return answer; };
  };
  nlohmann::json good = {{"endpoint", "http://127.0.0.1:1/feed"}};
  struct Case {
    const char* name;
    ff::PayloadMap payloads;
    std::string key;
    std::function<std::expected<std::optional<ReleaseDescription>, std::string>(const std::string&)> feed;
    std::string error;  // empty: the snapshot comes back unchanged
  } cases[] = {
      {"no configuration", {}, "key", feed_with(found("3.14.0")), ""},
      {"nothing newer", {{"update_config", good}}, "key", feed_with(std::nullopt), ""},
      {"no public key",
       {{"update_config", good}},
       "",
       feed_with(found("3.14.0")),
       "The updater has no public key configured"},
      {"bad endpoint",
       {{"update_config", {{"endpoint", "not a url"}}}},
       "key",
       feed_with(found("3.14.0")),
       "Invalid update endpoint URL: "},
      {"bad payload",
       {{"update_config", "{"}},
       "key",
       feed_with(found("3.14.0")),
       "Invalid update_config payload: "},
      {"feed fails",
       {{"update_config", good}},
       "key",
       feed_with(std::unexpected(std::string("refused"))),
       "Update check failed: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flags flags(c.payloads);
    AppUpdater updater{std::make_shared<RecordingRunner>()};
    auto got = runtime.run(
        check_for_update(updater, flags.service, CheckContext{"3.13.0", c.key, nullptr, nullptr, c.feed}));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, UpdateSnapshot{});
    } else {
      ASSERT_FALSE(got);
      // The prefix is compared because what follows it in some cases is detail, such as the
      // parser's own message for the payload "{".
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
      EXPECT_EQ(updater.snapshot(), UpdateSnapshot{});
    }
  }
  // While a download runs nothing is asked for.
  Flags flags({{"update_config", good}});
  AppUpdater updater{std::make_shared<RecordingRunner>()};
  // Offering and then starting moves the updater to Downloading, and it stays there because the
  // recording runner does not carry the job out. The feed below would answer 9.0, so a check that
  // went ahead would have something newer to offer.
  updater.offer(ReleaseInfo{"3.14.0", std::nullopt, std::nullopt, false}, std::make_shared<FakeRelease>());
  ASSERT_TRUE(updater.start());
  auto during = runtime.run(check_for_update(
      updater, flags.service, CheckContext{"3.13.0", "key", nullptr, nullptr, feed_with(found("9.0"))}));
  ASSERT_TRUE(during);
  EXPECT_TRUE(std::holds_alternative<phase::Downloading>(during->phase));
  // Zero calls show that the check returned before it even asked for the configuration, not merely
  // that it dropped the result.
  EXPECT_EQ(flags.client->calls, 0);
}

TEST(UpdaterFeed, ReadsTheReleaseForThisPlatform) {
  std::string feed = R"({"version":"3.14.0","date":"2026-12-01T00:00:00Z","notes":"n",
    "platforms":{"linux-x86_64":{"url":"http://127.0.0.1:1/u","signature":"c2ln"}}})";
  auto got = read_feed(feed, "linux-x86_64", "3.13.0");
  // The outer test is for a feed that could not be read, the inner one for a feed with nothing
  // newer. Both must hold before the release is dereferenced twice below.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->download_url, "http://127.0.0.1:1/u");
  EXPECT_EQ((*got)->signature, "c2ln");
  // An equal version is a success holding no release. Comparing with nullopt would fail for an
  // error as well, so this line separates "nothing newer" from "bad feed", which the next two
  // lines expect for a missing platform and a version that is a number.
  EXPECT_EQ(read_feed(feed, "linux-x86_64", "3.14.0"), std::nullopt);
  EXPECT_FALSE(read_feed(feed, "linux-aarch64", "3.13.0"));
  EXPECT_FALSE(read_feed("{\"version\":1}", "linux-x86_64", "3.13.0"));
}

// One ustar entry: header and data padded to whole blocks.
std::string tar_entry(std::string name, char type, std::string data = "", std::string link = "") {
  // Starting from zero bytes leaves unused fields empty and supplies the terminators after the
  // shorter texts copied in.
  std::string h(512, '\0');
  name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
  std::string mode = "0000755";
  mode.copy(h.data() + 100, mode.size());
  // The size is eleven octal digits, so the 11 bytes of "new program" give "00000000013". It must
  // be taken before the data is padded below, or the header would count the padding as content.
  auto size = fmt::format("{:011o}", data.size());
  size.copy(h.data() + 124, size.size());
  // The types used in these tests are '0' for a file, '1' for a hard link, '2' for a symbolic link
  // and '5' for a folder.
  h[156] = type;
  link.copy(h.data() + 157, std::min<std::size_t>(link.size(), 100));
  std::string("ustar").copy(h.data() + 257, 5);
  // The checksum is defined over the header with its own eight bytes read as spaces, so they are
  // filled before summing and overwritten afterwards. Any header field changed after this point
  // would make the sum wrong.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  auto checksum = fmt::format("{:06o}", sum);
  checksum.copy(h.data() + 148, checksum.size());
  // Rounds up to whole 512-byte blocks: 11 bytes become 512, 512 stay 512, and an entry without
  // data gets no block at all.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return h + data;
}
std::string tar(std::initializer_list<std::string> entries) {
  std::string out;
  for (const auto& e : entries) out += e;
  // Two zero blocks mark the end of a tar archive.
  return out + std::string(1024, '\0');
}
// A view without ownership: the string has to outlive the call that reads it. A temporary archive
// passed inside the same expression does, since it lives until that expression ends.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(UpdaterArchive, UnpacksFilesAndRefusesWhatLeadsOut) {
  ScratchDir dir;
  // The link target contains ".." yet stays inside, since from lib/ it leads to bin/corvane. The
  // rule is about where a path ends up, not about the dots. Reading lib/current below follows the
  // link and so finds the program's text.
  auto good = tar({tar_entry("bin/", '5'), tar_entry("bin/corvane", '0', "new program"),
                   tar_entry("lib/current", '2', "", "../bin/corvane")});
  ASSERT_TRUE(unpack_archive(bytes(good), dir.path()));
  EXPECT_EQ(corvane::testing::file_text(dir / "bin/corvane"), "new program");
  EXPECT_EQ(corvane::testing::file_text(dir / "lib/current"), "new program");

  struct Case {
    const char* name;
    std::string archive;
    std::string error_part;
  } bad[] = {
      {"absolute name", tar({tar_entry("/etc/evil", '0', "x")}), "leads outside"},
      {"dot dot", tar({tar_entry("bin/../../evil", '0', "x")}), "leads outside"},
      {"link out", tar({tar_entry("bin/x", '2', "", "../../etc/passwd")}), "leads outside"},
      {"absolute link", tar({tar_entry("bin/x", '2', "", "/etc/passwd")}), "leads outside"},
      {"hard link", tar({tar_entry("bin/x", '1', "", "bin/corvane")}), "of a kind"},
      {"cut short", tar_entry("bin/x", '0', std::string(2000, 'x')).substr(0, 1000), "cut short"},
      {"empty", std::string(1024, '\0'), "holds no files"},
  };
  // In "cut short" the header promises 2000 bytes, but after cutting at 1000 only 488 follow its
  // 512. "empty" is a well-formed end marker with no entries before it.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    ScratchDir into;
    auto got = unpack_archive(bytes(c.archive), into.path());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    // From inside the target folder, "bin/../../evil" resolves to a file beside that folder, so
    // this looks where a wrongly followed name would have landed.
    EXPECT_FALSE(std::filesystem::exists(into.path().parent_path() / "evil"));
  }
}

// A privileged runner that records the argument vector and answers from a script of results.
class ScriptedPrivileged final : public PrivilegedRunner {
 public:
  // Taken from the front, one for each run. Once the list is empty, runs succeed, so a test
  // scripts just the failures it wants first.
  std::vector<std::expected<void, InstallError>> answers;
  std::vector<std::vector<std::string>> runs;
  std::expected<void, InstallError> run(const std::vector<std::string>& argv) override {
    runs.push_back(argv);
    // The answer is copied before its entry is erased. Nothing is executed here, so a success from
    // this runner changes no files.
    auto answer = answers.empty() ? std::expected<void, InstallError>() : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  }
};

TEST(UpdaterInstall, PkexecRunsTheArgumentsAsGivenAndACancelledPromptIsItsOwnKind) {
  auto commands = std::make_shared<platform::RecordingCommandRunner>();
  // pkexec exits with 126 when the authentication dialog is dismissed, which is how a cancelled
  // prompt is told from a command that ran and failed with its own status.
  commands->on({"pkexec", "/bin/sh"}, platform::RecordingCommandRunner::exits(126));
  commands->on({"pkexec", "/bin/false"}, platform::RecordingCommandRunner::exits(1, "", "disk full\n"));
  PkexecRunner pkexec(commands);
  auto cancelled = pkexec.run({"/bin/sh", "-c", "x", "sh", "a b"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, InstallError::Kind::AuthenticationCancelled);
  EXPECT_EQ(cancelled.error().text, "Authentication failed or was cancelled");
  // "a b" arrives as one argument, so no shell may split the words again on the way.
  EXPECT_EQ(commands->lines()[0].args, (std::vector<std::string>{"/bin/sh", "-c", "x", "sh", "a b"}));
  auto failed = pkexec.run({"/bin/false"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, InstallError::Kind::Failed);
  // The text is the command's error output with its final line break removed.
  EXPECT_EQ(failed.error().text, "disk full");
}

// The install location is the program's folder, which may be shared (~/.local/bin): an update
// replaces its own files there and leaves every other file alone.
TEST(UpdaterInstall, ThePrivilegedScriptReplacesOnlyTheUpdatesFiles) {
  ScratchDir dir;
  corvane::testing::put_file(dir / "staged/corvane", "new");
  corvane::testing::put_file(dir / "staged/lib/window.so", "new lib");
  std::filesystem::create_symlink("corvane", dir / "staged/corvane-link");
  // The space in the folder name is deliberate test data: an unquoted path in the script would be
  // split in two here.
  corvane::testing::put_file(dir / "app dir/corvane", "old");
  corvane::testing::put_file(dir / "app dir/someone-elses-tool", "kept");
  corvane::testing::put_file(dir / "app dir/lib/other.so", "kept too");
  // With -c, the word after the script becomes $0, so "sh" is a placeholder. The staged folder is
  // then $1, the install folder $2, and the remaining arguments are the files to replace, relative
  // to both.
  platform::CommandLine line{"/bin/sh",
                             {"-c", kPrivilegedInstallScript, "sh", (dir / "staged").string(),
                              (dir / "app dir").string(), "corvane", "corvane-link", "lib/window.so"},
                             std::chrono::seconds(10)};
  auto ran = platform::make_command_runner()->run_output(line);
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->stderr_bytes : ran.error().text());
  EXPECT_EQ(corvane::testing::file_text(dir / "app dir/corvane"), "new");
  EXPECT_EQ(corvane::testing::file_text(dir / "app dir/lib/window.so"), "new lib");
  // The link must arrive as a link with its relative target. Had it been followed, a second copy
  // of the program would stand here.
  EXPECT_EQ(std::filesystem::read_symlink(dir / "app dir/corvane-link"), "corvane");
  EXPECT_EQ(corvane::testing::file_text(dir / "app dir/someone-elses-tool"), "kept");
  EXPECT_EQ(corvane::testing::file_text(dir / "app dir/lib/other.so"), "kept too");
  // No file with a "corvane-new" name may be left anywhere below the folder, including lib/.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "app dir"))
    EXPECT_EQ(e.path().string().find("corvane-new"), std::string::npos) << e.path();
}

TEST(UpdaterInstall, AnUpdateInAFolderOfOursLeavesTheOtherProgramsThere) {
  ScratchDir dir;
  auto bin = dir / "bin";
  corvane::testing::put_file(bin / "corvane", "corvane 3.13.0");
  corvane::testing::put_file(bin / "jq", "someone else's program");
  corvane::testing::put_file(bin / "share/notes.txt", "someone else's file");
  // The privileged runner would report success without copying anything, so the new contents
  // checked below can only come from the installer writing to the folder directly.
  ArchiveInstaller installer(bin, std::make_shared<ScriptedPrivileged>());
  auto archive = tar({tar_entry("corvane", '0', "corvane 3.14.0"), tar_entry("corvane-mcp", '0', "bridge"),
                      tar_entry("share/", '5'), tar_entry("share/corvane.txt", '0', "ours")});
  ASSERT_TRUE(installer.install(bytes(archive)));
  EXPECT_EQ(corvane::testing::file_text(bin / "corvane"), "corvane 3.14.0");
  EXPECT_EQ(corvane::testing::file_text(bin / "corvane-mcp"), "bridge");
  EXPECT_EQ(corvane::testing::file_text(bin / "share/corvane.txt"), "ours");
  EXPECT_EQ(corvane::testing::file_text(bin / "jq"), "someone else's program");
  EXPECT_EQ(corvane::testing::file_text(bin / "share/notes.txt"), "someone else's file");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(bin))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparison. The exact list also
  // shows that no staging or backup entry stays behind in the folder.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"corvane", "corvane-mcp", "jq", "share"}));

  // A file of the update where a folder stands is refused before anything moves.
  std::filesystem::create_directories(bin / "corvane-jq-worker");
  auto clash = installer.install(bytes(
      tar({tar_entry("corvane", '0', "corvane 3.15.0"), tar_entry("corvane-jq-worker", '0', "worker")})));
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().text.find("is a folder"), std::string::npos) << clash.error().text;
  // "corvane" comes before the clashing name in the archive, so an installer that checked while
  // moving would already have put 3.15.0 here.
  EXPECT_EQ(corvane::testing::file_text(bin / "corvane"), "corvane 3.14.0");
}

class UpdaterWholeRun : public ::testing::Test {
 protected:
  testing_keys::KeyPair keys = testing_keys::make_key_pair();
  // The download's pool threads hold channels of this runtime a moment past each transfer.
  corvane::testing::Runtime runtime{2};
  // Declared after the runtime and so destroyed before it, which matters because its threads can
  // still hold the runtime's channels. Keep this order.
  base::ThreadBlockingPool pool{3};
  ScratchDir dir;
  std::string archive = tar({tar_entry("bin/", '5'), tar_entry("bin/corvane", '0', "corvane 3.14.0")});

  // Signs the very archive the file server hands out and lists it under the running platform's
  // name, so both signature check and platform lookup work on real values.
  std::string feed(const std::string& url) {
    nlohmann::json f = {
        {"version", "3.14.0"},
        {"platforms", {{feed_platform(), {{"url", url}, {"signature", keys.sign(archive, false)}}}}}};
    return ok(f.dump(), "Content-Type: application/json\r\n");
  }
  // Failure counts as settled too, so a broken run ends the wait at once and the phase comparison
  // after it shows the reason.
  bool settled(AppUpdater& updater) {
    auto p = updater.phase();
    return std::holds_alternative<phase::Ready>(p) || std::holds_alternative<phase::Failed>(p);
  }
};

TEST_F(UpdaterWholeRun, FromTheCheckToTheNewFilesInPlace) {
  corvane::testing::put_file(dir / "corvane/bin/corvane", "corvane 3.13.0");
  // The servers are set up back to front: the feed needs the archive's URL, and the flag payload
  // needs the feed's.
  FeedServer files({ok(archive)});
  FeedServer feeds({feed(files.url())});
  Flags flags({{"update_config", {{"endpoint", feeds.url()}}}});
  auto installer =
      std::make_shared<ArchiveInstaller>(dir / "corvane", std::make_shared<ScriptedPrivileged>());
  AppUpdater updater{std::make_shared<AsioJobRunner>(runtime.executor(), pool)};
  // The empty feed function leaves the check to fetch the endpoint itself, which is why the feed
  // server sees a request with the updater's user agent.
  auto offered = runtime.run(check_for_update(updater, flags.service,
                                              CheckContext{"3.13.0", keys.public_box, installer, &pool, {}}));
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(offered->release->version, "3.14.0");
  EXPECT_EQ(feeds.seen().at(0).user_agent, "corvane-updater/3.13.0");
  ASSERT_TRUE(updater.start());
  ASSERT_TRUE(eventually([&] { return settled(updater); }));
  EXPECT_EQ(updater.phase(), UpdatePhase(phase::Ready{true}));
  EXPECT_EQ(corvane::testing::file_text(dir / "corvane/bin/corvane"), "corvane 3.14.0");
  EXPECT_EQ(files.seen().size(), 1u);
}

TEST_F(UpdaterWholeRun, ACancelledPromptKeepsTheVerifiedBytesForTheNextStart) {
  FeedServer files({ok(archive)});
  FeedServer feeds({feed(files.url())});
  Flags flags({{"update_config", {{"endpoint", feeds.url()}}}});
  auto privileged = std::make_shared<ScriptedPrivileged>();
  privileged->answers.push_back(std::unexpected(
      InstallError{InstallError::Kind::AuthenticationCancelled, "Authentication failed or was cancelled"}));
  // The install location's folder is not ours to write: the copy into place goes through pkexec.
  auto installer = std::make_shared<ArchiveInstaller>(dir / "corvane", privileged,
                                                      [](const std::filesystem::path&) { return false; });
  AppUpdater updater{std::make_shared<AsioJobRunner>(runtime.executor(), pool)};
  ASSERT_TRUE(runtime.run(check_for_update(updater, flags.service,
                                           CheckContext{"3.13.0", keys.public_box, installer, &pool, {}})));
  ASSERT_TRUE(updater.start());
  ASSERT_TRUE(eventually([&] { return settled(updater); }));
  EXPECT_EQ(to_json(updater.phase()).dump(),
            R"({"status":"failed","error":{"type":"authenticationCancelled",)"
            R"("message":"Authentication failed or was cancelled"}})");

  // A start after a cancelled prompt goes straight to Installing because the verified bytes were
  // kept. The single request counted at the file server below confirms that nothing was fetched
  // again.
  auto again = updater.start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, UpdatePhase(phase::Installing{}));
  ASSERT_TRUE(eventually([&] { return settled(updater); }));
  EXPECT_EQ(updater.phase(), UpdatePhase(phase::Ready{true}));
  EXPECT_EQ(files.seen().size(), 1u);
  ASSERT_EQ(privileged->runs.size(), 2u);
  const auto& argv = privileged->runs[1];
  // The seven are the shell, "-c", the script, its $0, the staged folder, the install folder and
  // one file. The archive's "bin/" entry is a folder and is not listed. The size is asserted first
  // because the lines below index into the vector.
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], "/bin/sh");
  EXPECT_EQ(argv[2], kPrivilegedInstallScript);
  EXPECT_EQ(argv[5], (dir / "corvane").string());
  // The files to put in place follow, as paths inside the update.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.end()), std::vector<std::string>{"bin/corvane"});
}

}  // namespace
}  // namespace corvane::updater
