// Map-local answers from files: raw responses and plain files, guessed headers, the cache until the
// file is newer, refused and missing files, and folder watches that track changes.
#include "rules/map_local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/logging.h"
#include "platform/file_watcher.h"
#include "rules/engine.h"
#include "rules/map_local.h"
#include "rules/map_local_answer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::rules {
namespace {

using Headers = http::HeaderList;

TEST(ParseLocalResponse, RawResponsesAndPlainFiles) {
  struct Case {
    std::string name;
    std::string file;
    std::string path;
    uint16_t status;
    Headers headers;
    std::string body;
  };
  const std::string json = "{\n\n  \"a\": 1\n}\n";
  const Case cases[] = {
      {"crlf head",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nX-A: 1\r\n\r\n<h1>x</h1>",
       "reply.txt",
       404,
       {{"Content-Type", "text/html"}, {"X-A", "1"}, {"Content-Length", "10"}},
       "<h1>x</h1>"},
      {"lf head, type from the extension",
       "HTTP/1.1 201 Created\nA: b\n\ndata",
       "/m/reply.json",
       201,
       {{"A", "b"}, {"Content-Type", "application/json"}, {"Content-Length", "4"}},
       "data"},
      {"framing replaced, chunked body kept as written",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 999\r\nContent-Type: "
       "x/y\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       "r",
       200,
       {{"Content-Type", "x/y"}, {"Content-Length", "14"}},
       "4\r\nabcd\r\n0\r\n\r\n"},
      {"a later CRLF CRLF wins over an earlier LF LF",
       "HTTP/1.1 202 A\nX: 1\n\nY: 2\r\n\r\nbody",
       "r.txt",
       202,
       {{"X", "1"}, {"Y", "2"}, {"Content-Type", "text/plain"}, {"Content-Length", "4"}},
       "body"},
      {"header line edges",
       "HTTP/1.1 +204\nX-Empty:\nA: b: c\n : skipped\nno colon\n\n",
       "r.txt",
       204,
       {{"X-Empty", ""}, {"A", "b: c"}, {"Content-Type", "text/plain"}, {"Content-Length", "0"}},
       ""},
      {"status 0204",
       "HTTP/1.1 0204\n\n",
       "r.bin",
       204,
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "0"}},
       ""},
      {"status 0",
       "HTTP/1.1 0\n\n",
       "r.bin",
       0,
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "0"}},
       ""},
      {"status abc",
       "HTTP/1.1 abc\n\n",
       "r.bin",
       200,
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "0"}},
       ""},
      {"status 70000",
       "HTTP/1.1 70000\n\n",
       "r.bin",
       200,
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "0"}},
       ""},
  };
  for (const auto& c : cases) {
    const auto content = parse_local_response(c.file, c.path);
    EXPECT_EQ(content.status, c.status) << c.name;
    EXPECT_EQ(content.headers, c.headers) << c.name;
    EXPECT_EQ(content.body.view(), c.body) << c.name;
  }
  // Plain files: status 200, the whole file, a guessed type and its length.
  const std::string plain[] = {"\nHTTP/1.1 200 OK\n\nx",
                               "HTTP/1.1\n\nx",
                               "http/1.1 200 OK\n\nx",
                               json,
                               std::string("\x89PNG\r\n\r\n\xff", 9),
                               ""};
  for (const auto& file : plain) {
    const auto content = parse_local_response(file, "/m/File.PNG");
    EXPECT_EQ(content.status, 200) << file;
    EXPECT_EQ(content.body.view(), file);
    EXPECT_EQ(content.headers,
              (Headers{{"Content-Type", "image/png"}, {"Content-Length", std::to_string(file.size())}}));
  }
}

TEST(NormalizeResponseHeaders, GuessesFromUrlPathsAndFilePaths) {
  struct Case {
    std::string source;
    std::string type;
  };
  const Case cases[] = {
      {"https://h/api/items.json?x=1.png", "application/json"},
      {"https://h/api/items/", "application/octet-stream"},
      {"https://h/", "application/octet-stream"},
      {"/srv/img/LOGO.PNG", "image/png"},
      {"/srv/app.JS", "text/javascript"},
      {"/srv/feed.xml", "text/xml"},  // our row wins over the system table's application/xml
      {"/srv/a.js.map", "text/plain"},
      {"/srv/font.woff2", "font/woff2"},  // from the system table
      {"/srv/.hidden", "application/octet-stream"},
      {"/srv/name.", "application/octet-stream"},
      {"/srv/none", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    Headers headers;
    normalize_response_headers(headers, c.source, 3);
    EXPECT_EQ(headers, (Headers{{"Content-Type", c.type}, {"Content-Length", "3"}})) << c.source;
  }
  Headers typed{{"content-TYPE", "a/b"}, {"Content-Length", "99"}, {"transfer-encoding", "chunked"}};
  normalize_response_headers(typed, "/x.json", 3);
  EXPECT_EQ(typed, (Headers{{"content-TYPE", "a/b"}, {"Content-Length", "3"}}));
}

class LocalFileSourceTest : public ::testing::Test {
 protected:
  corvane::testing::ScratchDir dir;
  corvane::testing::Runtime runtime;
  std::shared_ptr<LocalFileSource> source = std::make_shared<LocalFileSource>(false, nullptr);

  std::optional<ResponseContent> read(const std::filesystem::path& path) {
    return runtime.run(source->read(path.string()));
  }
  static void set_mtime(const std::filesystem::path& path, int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(LocalFileSourceTest, ServesTheCacheUntilTheFileIsNewer) {
  const auto path = dir.path() / "a.json";
  corvane::testing::put_file(path, "one");
  set_mtime(path, 1'000'000);
  EXPECT_EQ(read(path)->body.view(), "one");
  // Same time, new bytes: the stored entry is still current.
  corvane::testing::put_file(path, "two");
  set_mtime(path, 1'000'000);
  EXPECT_EQ(read(path)->body.view(), "one");
  set_mtime(path, 1'000'001);
  EXPECT_EQ(read(path)->body.view(), "two");
  // An earlier time still serves the entry (only a watcher would drop it).
  corvane::testing::put_file(path, "three");
  set_mtime(path, 999);
  EXPECT_EQ(read(path)->body.view(), "two");
  source->invalidate(path.string());
  EXPECT_EQ(read(path)->body.view(), "three");
}

TEST_F(LocalFileSourceTest, RefusesWhatIsNoRegularFileAndRetriesAMissingOne) {
  corvane::testing::LogCapture logs(base::named_logger("corvane_core::rules::map_local"),
                                    spdlog::level::info);
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto missing = dir.path() / "later.txt";
  for (const auto& path : {fifo, dir.path(), std::filesystem::path("/dev/zero"), missing}) {
    EXPECT_FALSE(read(path)) << path;
  }
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0].text, "Failed to read local file " + fifo.string() + ": not a regular file");
  EXPECT_EQ(lines[2].text, "Failed to read local file /dev/zero: not a regular file");
  EXPECT_EQ(lines[3].text, "Failed to read local file " + missing.string() + ": No such file or directory");
  EXPECT_EQ(lines[3].level, spdlog::level::err);
  corvane::testing::put_file(missing, "here");
  EXPECT_EQ(read(missing)->body.view(), "here");
}

// Watching through the recording watcher: events are delivered on the test's thread.
class FileWatchingTest : public ::testing::Test {
 protected:
  platform::RecordingFileWatcher* watcher = nullptr;
  int made = 0;
  std::shared_ptr<LocalFileSource> source = std::make_shared<LocalFileSource>(
      true,
      [this](platform::FileWatcher::Callback callback)
          -> std::expected<std::unique_ptr<platform::FileWatcher>, std::string> {
        ++made;
        auto w = std::make_unique<platform::RecordingFileWatcher>(std::move(callback));
        watcher = w.get();
        return w;
      });
  corvane::testing::ScratchDir dir;
  corvane::testing::Runtime runtime;

  void cache(const std::string& path) {
    corvane::testing::put_file(path, "x");
    ASSERT_TRUE(runtime.run(source->read(path)));
  }
};

TEST_F(FileWatchingTest, WhichEventsDropWhichEntries) {
  const std::string folder = dir.path().string();
  const std::string a = folder + "/a.json";
  const std::string b = folder + "/b.json";
  source->sync_watches({a, b}, {a, b});
  ASSERT_EQ(made, 1);
  EXPECT_EQ(watcher->watched(), std::vector<std::filesystem::path>{folder});
  struct Case {
    std::string name;
    platform::FileEvent event;
    bool a_dropped;
    bool b_dropped;
  };
  using K = platform::FileEventKind;
  const Case cases[] = {
      {"create of anything in the folder", {K::Create, folder, {folder + "/tmp~"}}, true, true},
      {"modify", {K::Modify, folder, {folder + "/other"}}, true, true},
      {"remove", {K::Remove, folder, {folder + "/other"}}, true, true},
      {"access naming a", {K::Access, folder, {a}}, true, false},
      {"other kind naming b by name only", {K::Other, folder, {"/elsewhere/b.json"}}, false, true},
      {"access of another file", {K::Access, folder, {folder + "/c"}}, false, false},
      {"event of another folder", {K::Modify, "/elsewhere", {"/elsewhere/a.json"}}, false, false},
      {"overflow", {K::Unspecified, {}, {}, true}, true, true},
  };
  for (const auto& c : cases) {
    cache(a);
    cache(b);
    watcher->deliver(c.event);
    EXPECT_EQ(!source->cached(a), c.a_dropped) << c.name;
    EXPECT_EQ(!source->cached(b), c.b_dropped) << c.name;
  }
}

TEST_F(FileWatchingTest, OneWatchPerFolderGivenBackWhenUnused) {
  corvane::testing::LogCapture logs(base::named_logger("corvane_core::rules::map_local"),
                                    spdlog::level::info);
  const std::string one = dir.path().string() + "/one/a";
  const std::string two = dir.path().string() + "/one/b";
  source->sync_watches({one}, {one});
  source->sync_watches({one, two}, {two});
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->watched().size(), 1U);
  source->sync_watches({two}, {});
  EXPECT_EQ(watcher->watched().size(), 1U);
  source->sync_watches({}, {});
  EXPECT_TRUE(watcher->watched().empty());
  EXPECT_EQ(made, 1);
  // A refused folder is logged and retried when asked again.
  watcher->refuse("/nowhere", "No such file or directory");
  source->sync_watches({"/nowhere/x"}, {"/nowhere/x"});
  EXPECT_TRUE(source->watched().empty());
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      corvane::testing::LogLine{
                          spdlog::level::err, "Failed to watch file /nowhere/x: No such file or directory"}),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      corvane::testing::LogLine{spdlog::level::info, "Watching file: " + one}),
            lines.end());
}

int inotify_descriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string() == "anon_inode:inotify") ++count;
  }
  return count;
}

TEST(MapLocalInotify, AHundredReloadsKeepOneDescriptorAndAChangeIsSeenByTheNextRead) {
  corvane::testing::ScratchDir dir;
  corvane::testing::Runtime runtime;
  const int before = inotify_descriptors();
  auto manager = MapLocalManager::build(true);
  std::vector<models::MapLocalRule> rules;
  for (int i = 0; i < 3; ++i) {
    models::MapLocalRule rule;
    rule.common.id = "r" + std::to_string(i);
    rule.common.url_pattern = "http://h/" + std::to_string(i);
    rule.source_type = models::MapLocalSourceType::LocalFile;
    rule.local_path = (dir.path() / ("sub" + std::to_string(i % 2)) / "f.json").string();
    corvane::testing::put_file(rule.local_path, "old");
    rules.push_back(rule);
  }
  for (int i = 0; i < 100; ++i) manager->reload_rules(rules);
  EXPECT_EQ(inotify_descriptors(), before + 1);
  EXPECT_EQ(manager->local_files().watched().size(), 2U);
  // Replaced by rename, as editors save, within the same second: the next read serves it anew.
  const auto& path = rules[0].local_path;
  EXPECT_EQ(runtime.run(manager->read_local_file(path))->body.view(), "old");
  corvane::testing::put_file(path + ".tmp", "new!");
  std::filesystem::rename(path + ".tmp", path);
  EXPECT_EQ(runtime.run(manager->read_local_file(path))->body.view(), "new!");
  manager->clear();
  EXPECT_TRUE(manager->local_files().watched().empty());
  manager.reset();
  EXPECT_EQ(inotify_descriptors(), before);
}

}  // namespace
}  // namespace corvane::rules
