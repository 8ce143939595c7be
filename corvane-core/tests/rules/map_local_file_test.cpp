// Map-local answers from files: raw responses and plain files, guessed headers, the cache until the
// file is newer, refused and missing files, and folder watches that track changes.
#include "rules/map_local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "base/limits.h"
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

// --- files too large to hold: sent from disk in pieces ---

constexpr uint64_t kWholeLimit = base::kMapLocalLimits.cached_file_bytes;
constexpr std::size_t kPiece = base::kMapLocalLimits.read_chunk_bytes;

// Bytes of every value in a fixed pseudo-random order: no UTF-8, no blank line to speak of.
std::string noise(std::size_t n, uint32_t seed = 7) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// "€" (three bytes) over and over, so sequences straddle every piece boundary.
std::string euros(std::size_t count) {
  std::string out;
  out.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) out += "\xE2\x82\xAC";
  return out;
}

// A body read frame by frame, the test's thread free between frames; `between(frame)` runs after
// each frame.
struct BodyRead {
  std::string bytes;
  std::vector<std::size_t> frames;
  std::optional<std::string> error;
};
BodyRead read_all(corvane::testing::Runtime& runtime, http::BodyStream& body,
                  const std::function<void(std::size_t)>& between = {}) {
  BodyRead out;
  for (;;) {
    auto frame = runtime.run(body.next_frame());
    if (!frame) {
      out.error = frame.error().message;
      return out;
    }
    if (!*frame) return out;
    out.bytes += (*frame)->data();
    out.frames.push_back((*frame)->data().size());
    if (between) between(out.frames.size());
  }
}

class StreamedFileTest : public ::testing::Test {
 protected:
  corvane::testing::ScratchDir dir;
  corvane::testing::Runtime runtime;
  std::shared_ptr<LocalFileSource> source = std::make_shared<LocalFileSource>(false, nullptr);

  std::optional<ResponseContent> read(const std::filesystem::path& path) {
    return runtime.run(source->read(path.string()));
  }
  // The answer with its body read out of the file.
  struct Whole {
    uint16_t status;
    Headers headers;
    std::string body;
  };
  Whole streamed(const std::filesystem::path& path) {
    auto content = read(path);
    EXPECT_TRUE(content && content->file_body && content->body.empty());
    if (!content || !content->file_body) return {};
    auto body = file_range_body(*content->file_body);
    auto got = read_all(runtime, *body);
    EXPECT_FALSE(got.error) << *got.error;
    return {content->status, content->headers, std::move(got.bytes)};
  }
};

TEST_F(StreamedFileTest, AnswersAsTheWholeFileWouldGiveThem) {
  const std::string head = "HTTP/1.1 203 Mine\r\nContent-Type: text/x\r\nX-A: 1\r\nContent-Length: 9\r\n\r\n";
  struct Case {
    std::string name;
    std::string file;
  };
  const Case cases[] = {
      {"binary, a plain file", noise(3 * kWholeLimit + 7)},
      {"raw response, CRLF head, UTF-8 body across every piece", head + euros(kWholeLimit)},
      {"raw response, LF head", "HTTP/1.1 201 Created\nA: b\n\n" + euros(kWholeLimit)},
      {"LF head with a CRLF blank line soon after: that one ends the head",
       "HTTP/1.1 202 A\nX: 1\n\nY: 2\r\n\r\n" + euros(kWholeLimit)},
      {"a status line, then a byte no UTF-8 has", head + euros(kWholeLimit / 2) + "\xFF" + euros(10)},
      {"a status line, then a sequence the end of the file cuts", head + euros(kWholeLimit) + "\xE2\x82"},
      {"no blank line after the status line", "HTTP/1.1 200 OK\n" + euros(kWholeLimit)},
      {"a first line that is no status line", "HTTP/1.1\n\n" + euros(kWholeLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "reply.txt";
    corvane::testing::put_file(path, c.file);
    source->clear();
    const auto expected = parse_local_response(c.file, path.string());
    const auto got = streamed(path);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.headers, expected.headers);
    EXPECT_TRUE(got.body == expected.body.view()) << got.body.size() << " bytes";
  }
}

TEST_F(StreamedFileTest, AHeadPastTheLimitMakesAPlainFile) {
  // A CRLF blank line decides the head even after an LF one; here it lies past the head limit,
  // one byte straddling the scan's pieces, so the file is sent as it stands.
  const std::string head = "HTTP/1.1 200 OK\nA: b\n\n";
  const std::string file =
      head + std::string(kWholeLimit - 2 - head.size(), 'a') + "\r\n\r\n" + euros(kWholeLimit);
  const auto path = dir.path() / "long-head.txt";
  corvane::testing::put_file(path, file);
  const auto got = streamed(path);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers,
            (Headers{{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(file.size())}}));
  EXPECT_TRUE(got.body == file);
}

TEST_F(StreamedFileTest, OnlySmallFilesAreKeptWholeAndTheCacheHasABound) {
  const auto small = dir.path() / "small.bin";
  const auto big = dir.path() / "big.bin";
  corvane::testing::put_file(small, noise(kWholeLimit));
  corvane::testing::put_file(big, noise(kWholeLimit + 1));
  const auto whole = read(small);
  ASSERT_TRUE(whole && !whole->file_body);
  EXPECT_EQ(whole->body.size(), kWholeLimit);
  EXPECT_EQ(source->cached_bytes(), kWholeLimit);

  // Pieces of the read size, the last one what is left; only where the body lies is kept.
  const auto content = read(big);
  ASSERT_TRUE(content && content->file_body);
  EXPECT_EQ(content->headers.back(), (http::HeaderPair{"Content-Length", std::to_string(kWholeLimit + 1)}));
  auto body = file_range_body(*content->file_body);
  EXPECT_EQ(body->exact_size(), kWholeLimit + 1);
  const auto got = read_all(runtime, *body);
  std::vector<std::size_t> frames(kWholeLimit / kPiece, kPiece);
  frames.push_back(1);
  EXPECT_EQ(got.frames, frames);
  EXPECT_TRUE(got.bytes == noise(kWholeLimit + 1));
  EXPECT_TRUE(body->is_end_stream());
  EXPECT_TRUE(source->cached(big.string()));
  EXPECT_EQ(source->cached_bytes(), kWholeLimit);

  // Small files fill the cache up to its bound; one past it is served from its own read.
  const std::size_t count = base::kMapLocalLimits.cache_bytes / kWholeLimit + 2;
  for (std::size_t i = 0; i < count; ++i) {
    const auto path = dir.path() / fmt::format("f{}.bin", i);
    corvane::testing::put_file(path, noise(kWholeLimit, static_cast<uint32_t>(i)));
    const auto served = read(path);
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->body.view() == noise(kWholeLimit, static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(source->cached_bytes(), base::kMapLocalLimits.cache_bytes);
  source->invalidate(small.string());
  EXPECT_EQ(source->cached_bytes(), base::kMapLocalLimits.cache_bytes - kWholeLimit);
  source->clear();
  EXPECT_EQ(source->cached_bytes(), 0U);
}

TEST_F(StreamedFileTest, AFileChangedWhileSentEndsTheBodyWithAnErrorAndIsReadAnewAfter) {
  corvane::testing::LogCapture logs(base::named_logger("corvane_core::rules::map_local"),
                                    spdlog::level::info);
  const std::string original = noise(2 * kWholeLimit);
  using Change = std::function<void(const std::filesystem::path&)>;
  struct Case {
    std::string name;
    Change change;
    std::optional<std::string> error;  // none: the body ends whole, as the file was opened
    std::size_t size_after;
  };
  const Case cases[] = {
      {"grown", [](const auto& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; },
       "the file changed while it was sent", 2 * kWholeLimit + 4},
      {"cut within the next piece", [](const auto& p) { std::filesystem::resize_file(p, 2 * kPiece + 10); },
       "the file was cut short while it was sent", 2 * kPiece + 10},
      {"cut further on", [](const auto& p) { std::filesystem::resize_file(p, kWholeLimit + 1); },
       "the file changed while it was sent", kWholeLimit + 1},
      {"rewritten in place, same length",
       [](const auto& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(3 * kPiece);
         f << "changed";
         f.close();
         const timespec later[2] = {{UTIME_OMIT, 0}, {4'000'000'000, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), later, 0);
       },
       "the file changed while it was sent", 2 * kWholeLimit},
      {"removed", [](const auto& p) { std::filesystem::remove(p); }, std::nullopt, 0},
      {"replaced by rename",
       [&](const auto& p) {
         corvane::testing::put_file(p.string() + ".new", "new");
         std::filesystem::rename(p.string() + ".new", p);
       },
       std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "moving.bin";
    corvane::testing::put_file(path, original);
    auto content = read(path);
    ASSERT_TRUE(content && content->file_body);
    auto body = file_range_body(*content->file_body);
    const auto got = read_all(runtime, *body, [&](std::size_t frame) {
      if (frame == 2) c.change(path);
    });
    EXPECT_EQ(got.error, c.error);
    if (c.error) {
      EXPECT_LT(got.bytes.size(), original.size());
      EXPECT_TRUE(got.bytes == original.substr(0, got.bytes.size()));
      EXPECT_FALSE(body->is_end_stream());
      EXPECT_EQ(logs.lines().back(),
                (corvane::testing::LogLine{spdlog::level::err,
                                           "Failed to send local file " + path.string() + ": " + *c.error}));
    } else {
      EXPECT_TRUE(got.bytes == original);
    }
    // The next answer is the file as it is now.
    if (c.size_after > 0) {
      const auto again = read(path);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body_length(), c.size_after);
    } else {
      EXPECT_FALSE(read(path));
    }
  }
}

TEST_F(StreamedFileTest, AStreamedEntryServesOnlyTheFileItMeasured) {
  // A whole entry is served while the file is not newer; where a body lies in a file is good only
  // for that very file: one put in its place, though older, is measured anew.
  const auto path = dir.path() / "big.txt";
  corvane::testing::put_file(path, "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n" + euros(kWholeLimit));
  const timespec when[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
  EXPECT_EQ(read(path)->body_length(), 3 * kWholeLimit);
  const std::string plain = noise(kWholeLimit + 10);
  corvane::testing::put_file(path.string() + ".new", plain);
  const timespec older[2] = {{999, 0}, {999, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (path.string() + ".new").c_str(), older, 0), 0);
  std::filesystem::rename(path.string() + ".new", path);
  const auto got = streamed(path);
  EXPECT_EQ(got.headers.size(), 2U);
  EXPECT_TRUE(got.body == plain);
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

// A read whose blocking job fails outright (here the watcher's delivery throws) still answers:
// no content, an error line, and the exchange goes on instead of waiting for ever.
TEST(LocalFileSourceFailure, AFailedBlockingJobIsReportedAndLeavesNoAnswer) {
  struct ThrowingWatcher final : platform::FileWatcher {
    std::expected<void, std::string> watch_folder(const std::filesystem::path&) override { return {}; }
    void unwatch_folder(const std::filesystem::path&) override {}
    void deliver_pending() override { throw std::runtime_error("delivery failed"); }
  };
  corvane::testing::ScratchDir dir;
  corvane::testing::Runtime runtime;
  auto source = std::make_shared<LocalFileSource>(
      true,
      [](platform::FileWatcher::Callback)
          -> std::expected<std::unique_ptr<platform::FileWatcher>, std::string> {
        return std::make_unique<ThrowingWatcher>();
      });
  const std::string path = (dir.path() / "a.json").string();
  corvane::testing::put_file(path, "x");
  source->sync_watches({path}, {path});
  ASSERT_TRUE(runtime.run(source->read(path)));  // cached; the next read asks the watcher first
  corvane::testing::LogCapture logs(base::named_logger("corvane_core::rules::map_local"),
                                    spdlog::level::info);
  EXPECT_FALSE(runtime.run(source->read(path), std::chrono::seconds(5)));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].text, "Failed to read local file " + path + ": background task failed");
}

}  // namespace
}  // namespace corvane::rules
