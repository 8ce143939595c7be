// Saving a response body into the Downloads folder: the names it takes, the files it leaves, and
// the folder it finds.
#include "commands/downloads.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "command_fixture.h"
#include "support/files.h"

namespace corvane::commands::downloads {
namespace {

namespace fs = std::filesystem;
using corvane::testing::file_text;
using corvane::testing::put_file;
using error::ProxyError;

TEST(ResponseFilename, FollowsTheDispositionThenTheUrlThenTheContentType) {
  // A nullopt `type` or `disposition` stands for a response without that header, and `name` is the
  // expected result.
  struct Case {
    std::string url;
    std::optional<std::string> type, disposition;
    std::string name;
  };
  // `filename*` wins over `filename` in either order. One that lacks its second quote, as in
  // `UTF-8'only-one`, is passed over for `filename`, then for the URL, yet an empty `filename=`
  // gives "response", not the URL's name. Percent escapes are decoded in `filename*` but kept from
  // a URL, whose query and trailing slash are dropped. The content type only adds an extension to
  // a name that has none, so "report.final" stays, while `application/x-x-foo` loses both `x-`
  // prefixes and turns "x" into "x.foo".
  const std::vector<Case> cases = {
      {"http://a.test/x", std::nullopt, "attachment; filename=\"report.pdf\"", "report.pdf"},
      {"http://a.test/x", std::nullopt, "attachment; filename*=UTF-8''na%C3%AFve%20file.txt",
       "naïve file.txt"},
      {"http://a.test/x", std::nullopt, "attachment; filename*=UTF-8''na%C3%AFve.txt; filename=\"plain.txt\"",
       "naïve.txt"},
      {"http://a.test/x", std::nullopt, "attachment; filename=\"plain.txt\"; filename*=UTF-8''w%C3%A9.txt",
       "wé.txt"},
      {"http://a.test/from-url", std::nullopt, "attachment; filename=\"first.txt\"; filename*=UTF-8'only-one",
       "first.txt"},
      {"http://a.test/from-url", std::nullopt, "attachment; filename*=UTF-8'only-one", "from-url"},
      {"http://a.test/from-url", std::nullopt, "attachment; filename=", "response"},
      {"http://a.test/api/users/?page=2", "application/json; charset=utf-8", std::nullopt, "users.json"},
      {"http://a.test/", "text/html", std::nullopt, "response.html"},
      {"http://a.test/my%20file", std::nullopt, std::nullopt, "my%20file"},
      {"http://a.test/x", std::nullopt, "inline; filename=\"..hidden..\"", "hidden"},
      {"http://a.test/x", std::nullopt, "inline; filename=\". . .\"", "response"},
      {"http://a.test/x", std::nullopt, "inline; filename=a:b/c", "a_b_c"},
      {"http://a.test/report.final", "application/pdf", std::nullopt, "report.final"},
      {"http://a.test/x", "application/x-x-foo", std::nullopt, "x.foo"},
      {"http://a.test/x", "text/x-", std::nullopt, "x"},
      {"http://a.test/x", "a/b/c", std::nullopt, "x.b_c"},
      {"http://a.test/x", "application/xhtml+xml", std::nullopt, "x.html"},
      {"http://a.test/x", "image/svg+xml", std::nullopt, "x.xml"},
      {"http://a.test/x", "application/ld+json", std::nullopt, "x.json"},
      {"http://a.test/x", "application/x-www-form-urlencoded", std::nullopt, "x.www-form-urlencoded"},
      {"http://a.test/x", "IMAGE/JPEG", std::nullopt, "x.jpg"},
      {"http://a.test/x", "nonsense", std::nullopt, "x"},
      {"not a url/dir/name?q#f", std::nullopt, std::nullopt, "name"},
      {"mailto:someone@a.test", "text/plain", std::nullopt, "response.txt"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the message identifies
  // the row, with "-" for an absent header.
  for (const auto& c : cases)
    EXPECT_EQ(build_response_filename(c.url, c.type, c.disposition), c.name)
        << c.url << " | " << c.type.value_or("-") << " | " << c.disposition.value_or("-");
}

TEST(ResponseFilename, TakenNamesGetANumberBeforeTheLastExtension) {
  const fs::path folder = "/d";
  EXPECT_EQ(download_candidate_path(folder, "report.pdf", 0), "/d/report.pdf");
  EXPECT_EQ(download_candidate_path(folder, "report.pdf", 2), "/d/report (2).pdf");
  // Only the last extension is split off, so the number lands between ".tar" and ".gz".
  EXPECT_EQ(download_candidate_path(folder, "archive.tar.gz", 1), "/d/archive.tar (1).gz");
  EXPECT_EQ(download_candidate_path(folder, "x", 9999), "/d/x (9999)");
  // Splitting ".env" at its dot leaves nothing in front, and "response" fills the empty stem.
  EXPECT_EQ(download_candidate_path(folder, ".env", 1), "/d/response (1).env");
}

TEST(DownloadsFolder, ComesFromTheUserDirectoriesElseTheHomeFolder) {
  corvane::testing::ScratchDir home;
  std::map<std::string, std::string> env = {{"HOME", home.path().string()}};
  // The lookup holds `env` by reference, so each later change to the map is seen by the next call.
  const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // With no user-dirs file yet, the plain "Downloads" under HOME is the fallback.
  EXPECT_EQ(downloads_folder_from(lookup), home.path() / "Downloads");
  put_file(home.path() / ".config/user-dirs.dirs",
           "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9\x63hargements\"\n");
  // The "c" is spelled `\x63` because a hex escape takes in every hex digit after it: `\xA9c`
  // would be read as one oversized escape.
  EXPECT_EQ(downloads_folder_from(lookup), home.path() / "T\xC3\xA9l\xC3\xA9\x63hargements");
  // Once XDG_CONFIG_HOME is set, its file is read instead of the one under `.config`, which still
  // exists here. A value without `$HOME` is taken as it stands.
  env["XDG_CONFIG_HOME"] = (home.path() / "elsewhere").string();
  put_file(home.path() / "elsewhere/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
  EXPECT_EQ(downloads_folder_from(lookup), "/srv/incoming");
  // HOME is required even though the file under XDG_CONFIG_HOME still names an absolute folder.
  env.erase("HOME");
  EXPECT_FALSE(downloads_folder_from(lookup));
}

// Uses the fixture's default constructor, so blocking work goes to the thread pool rather than
// running inline.
class SaveResponseBodyTest : public testing::CommandFixture {
 protected:
  // Each call resolves to the same folder, so saving one id twice makes the names collide. The
  // resolver owns a copy of the path.
  std::expected<std::string, ProxyError> save(const std::string& id) {
    const fs::path folder = downloads_;
    return run(
        save_response_body(state_, id, [folder] { return std::expected<fs::path, std::string>(folder); }));
  }
  // Nothing creates this nested folder up front: a successful save has to make it, and its absence
  // shows that a refused save touched nothing.
  fs::path downloads_ = home_.home() / "xdg" / "Downloads";
};

TEST_F(SaveResponseBodyTest, WritesANewFileAndNeverOverwrites) {
  const auto id = capture("http://a.test/files/42");
  // The two header names differ in case on purpose. If the lower-case one were missed, the name
  // would come from the URL and the type, as "42.pdf".
  respond(
      id, "%PDF-1.7",
      {{"Content-Type", "application/pdf"}, {"content-disposition", "attachment; filename=\"report.pdf\""}});
  auto first = save(id);
  ASSERT_TRUE(first) << first.error().user_text();
  EXPECT_EQ(*first, (downloads_ / "report.pdf").string());
  EXPECT_EQ(file_text(*first), "%PDF-1.7");
  struct stat meta {};
  ASSERT_EQ(::stat(first->c_str(), &meta), 0);
  // The umask can only be read by setting it, so it is zeroed and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022, for example, this expects 0644: an ordinary file, not one private to its
  // owner.
  EXPECT_EQ(meta.st_mode & 0777, 0666 & ~mask);
  auto second = save(id);
  EXPECT_EQ(*second, (downloads_ / "report (1).pdf").string());
  EXPECT_EQ(file_text(*first), "%PDF-1.7");
}

TEST_F(SaveResponseBodyTest, RefusesWhatHasNoBodyToSave) {
  const auto pending = capture("http://a.test/pending");
  const auto empty = capture("http://a.test/empty");
  respond(empty, "");
  const auto absent = capture("http://a.test/absent");
  respond(absent, std::nullopt);
  EXPECT_EQ(save("no-such-id").error(), ProxyError::invalid_input("Request not found"));
  EXPECT_EQ(save(pending).error(), ProxyError::invalid_input("Response not found"));
  EXPECT_EQ(save(empty).error(), ProxyError::invalid_input("Response body is empty"));
  EXPECT_EQ(save(absent).error(), ProxyError::invalid_input("Response body is empty"));
  // Both the body and the folder are bad here, and the body's error is the one reported, so the
  // body is checked before the folder is resolved.
  auto unresolved = run(save_response_body(state_, empty, [] {
    return std::expected<fs::path, std::string>(std::unexpected(std::string("no home")));
  }));
  EXPECT_EQ(unresolved.error(), ProxyError::invalid_input("Response body is empty"));
  const auto id = capture("http://a.test/x");
  respond(id, "x");
  auto no_folder = run(save_response_body(state_, id, [] {
    return std::expected<fs::path, std::string>(std::unexpected(std::string("no home")));
  }));
  // The resolver's own text is kept after the prefix, and the error changes kind from invalid
  // input to I/O.
  EXPECT_EQ(no_folder.error(), ProxyError::io_error("Failed to resolve Downloads folder: no home"));
  EXPECT_FALSE(fs::exists(downloads_));
}

TEST_F(SaveResponseBodyTest, GivesUpAfterTenThousandTakenNames) {
  fs::create_directories(downloads_);
  put_file(downloads_ / "x", "taken");
  // Together with the bare "x", which is attempt 0, numbers 1 to 9999 use up all 10000 attempts.
  for (int n = 1; n <= 9999; ++n) put_file(downloads_ / fmt::format("x ({})", n), "taken");
  const auto id = capture("http://a.test/x");
  respond(id, "mine");
  EXPECT_EQ(save(id).error(),
            ProxyError::io_error("Failed to allocate a unique download filename after 10000 attempts"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(downloads_)) ++files;
  // The count is unchanged, so the failed save left no extra file behind.
  EXPECT_EQ(files, 10000u);
  EXPECT_EQ(file_text(downloads_ / "x (9999)"), "taken");
}

TEST(WriteUniqueDownloadFile, SavesAtOnceUnderOneNameTakeDifferentFiles) {
  corvane::testing::ScratchDir folder;
  std::vector<std::thread> savers;
  // Sized before the threads start, so each one writes its own slot without a lock and no
  // reallocation moves the strings.
  std::vector<std::string> paths(8);
  for (std::size_t i = 0; i < paths.size(); ++i)
    savers.emplace_back([&, i] {
      // Each body is the saver's index, which later ties every file to the thread that wrote it.
      auto written =
          write_unique_download_file(folder.path(), "same.txt", models::to_bytes(std::to_string(i)));
      if (written) paths[i] = written->string();
    });
  // The slots may be read only after every thread has been joined.
  for (auto& t : savers) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(file_text(paths[i]), std::to_string(i));
}

TEST(WriteUniqueDownloadFile, AFailedWriteLeavesNoTruncatedFile) {
  corvane::testing::ScratchDir folder;
  // A file-size limit below the body makes the write fail part-way, as a full disk would.
  struct sigaction ignore {
  }, previous{};
  // The default action of SIGXFSZ ends the process; when it is ignored, the write past the limit
  // returns an error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The 65536-byte body is well over the 4096-byte limit, so some of it can land before the write
  // fails. The limit and the handler are process-wide and are restored before the checks, because
  // a failing ASSERT returns at once.
  auto written = write_unique_download_file(folder.path(), "big.bin", models::Bytes(64 * 1024, 'b'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ProxyError::Kind::IoError);
  EXPECT_FALSE(fs::exists(folder.path() / "big.bin"));
}

}  // namespace
}  // namespace corvane::commands::downloads
