// The download job against an HTTP server of ours on 127.0.0.1 that answers each request from a
// script: drops, validators, ranges right and wrong, server failures, refusals and size limits, each
// ending in the phase and text a user would see.
#include "updater/download.h"

#include <gtest/gtest.h>

#include "base/blocking_pool.h"
#include "support/eventually.h"
#include "support/runtime.h"
#include "support/scripted_server.h"
#include "updater_fakes.h"
#include "updater_keys.h"
#include "updater_server.h"

namespace corvane::updater {
namespace {

using namespace fakes;
using corvane::testing::eventually;

// Cancelling leads back to Available, which is not counted here, so a wait on this ends only when
// the job itself has succeeded or given up.
bool finished(const UpdatePhase& p) {
  return std::holds_alternative<phase::Ready>(p) || std::holds_alternative<phase::Failed>(p);
}

// Runs the real updater and job runner against a scripted server. A test either calls download()
// for the whole round of sign, offer, start and wait, or does those steps itself when it has to
// act while the job is still going.
class UpdaterDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = new testing_keys::KeyPair(testing_keys::make_key_pair()); }
  static void TearDownTestSuite() { delete keys_; }

  // Pauses of a millisecond or two, so the retry rules run at test speed.
  UpdaterSettings settings() {
    auto s = UpdaterSettings::defaults();
    s.first_retry_delay = std::chrono::milliseconds(1);
    s.longest_retry_delay = std::chrono::milliseconds(4);
    s.install_after_download = false;
    return s;
  }
  // Replaces any updater already there but keeps the runtime, the pool and published_, so
  // snapshots of successive updaters pile up in one list unless a test clears it.
  AppUpdater& make(UpdaterSettings s) {
    updater_.emplace(std::make_shared<AsioJobRunner>(runtime_.executor(), pool_), s);
    updater_->connect(published_.listener());
    return *updater_;
  }
  // Offers a release of `file` at `url` signed with this run's key, starts it and waits for its end.
  UpdateSnapshot download(const std::string& url, const std::string& file) {
    // An updater that a test made with its own settings is kept. Loops that want a fresh one with
    // the default test settings reset updater_ first.
    if (!updater_) make(settings());
    // What is signed is the file the test expects to end with, which may differ from what the
    // server sends.
    release_ = std::make_shared<FakeRelease>(url, keys_->sign(file, false), keys_->public_box);
    updater_->offer(ReleaseInfo{"3.14.0", std::nullopt, std::nullopt, false}, release_);
    EXPECT_TRUE(updater_->start());
    EXPECT_TRUE(eventually([&] { return finished(updater_->phase()); }));
    return updater_->snapshot();
  }
  std::vector<UpdatePhase> phases() {
    std::lock_guard lock(published_.mu);
    std::vector<UpdatePhase> out;
    for (const auto& s : published_.snapshots) out.push_back(s.phase);
    return out;
  }
  // Joins kind and message as "kind: message", and gives an empty string for any phase other than
  // Failed.
  static std::string failure(const UpdateSnapshot& s) {
    auto* failed = std::get_if<phase::Failed>(&s.phase);
    return failed ? std::string(failure_kind_json(failed->error.type)) + ": " + failed->error.message : "";
  }

  static testing_keys::KeyPair* keys_;
  // A transfer's pool thread drops its channel, made on this runtime, just after the transfer
  // ends: the runtime outlives the pool.
  corvane::testing::Runtime runtime_{2};
  base::ThreadBlockingPool pool_{3};
  // Declared before updater_ and so destroyed after it, because the listener given to the updater
  // points at this object.
  Published published_;
  std::optional<AppUpdater> updater_;
  std::shared_ptr<FakeRelease> release_;
};
testing_keys::KeyPair* UpdaterDownload::keys_ = nullptr;

// 5000 bytes of a to z repeated; the totals written as "5000" in the replies depend on that size.
// Bytes joined at a wrong offset change the content: position 1200 holds 'e' (1200 % 26 = 4) while
// position 1000 holds 'm' (1000 % 26 = 12).
const std::string kFile = [] {
  std::string f;
  for (int i = 0; i < 5000; ++i) f += static_cast<char>('a' + i % 26);
  return f;
}();

TEST_F(UpdaterDownload, ADroppedBodyResumesWithRangeAndIfRange) {
  struct Case {
    const char* name;
    std::string headers;
    // The validator the second request must send back. If-Range needs a strong validator, so with
    // a weak ETag the date is expected instead.
    std::string if_range;
  } cases[] = {
      {"strong ETag", "ETag: \"v1\"\r\n", "\"v1\""},
      {"Last-Modified", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n", "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"weak ETag falls back to Last-Modified",
       "ETag: W/\"v1\"\r\nLast-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n", "Tue, 01 Dec 2026 10:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the previous case's final count of 5000 would stand before this case's first
    // counts and fail the check that they never go back.
    published_.snapshots.clear();
    updater_.reset();
    // The first reply announces 5000 bytes and closes after 1200. The second carries "bytes
    // 1200-4999/5000" with the remaining 3800.
    FeedServer server({ok(kFile, c.headers, 1200), partial(kFile, 1200, std::to_string(kFile.size()))});
    auto end = download(server.url(), kFile);
    EXPECT_EQ(end.phase, UpdatePhase(phase::Ready{false})) << failure(end);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The server records a header that was not sent as an empty string, so this expects no Range
    // on the first request, and the Accept-Encoding check below works the same way.
    EXPECT_EQ(seen[0].range, "");
    EXPECT_EQ(seen[0].user_agent, "corvane-updater/3.13.0");
    EXPECT_EQ(seen[0].accept, "application/octet-stream");
    EXPECT_EQ(seen[0].accept_encoding, "");
    EXPECT_EQ(seen[1].range, "bytes=1200-");
    EXPECT_EQ(seen[1].if_range, c.if_range);
    // Downloading, retrying, downloading again, with the count never going back.
    std::uint64_t last = 0;
    bool retried = false;
    for (const auto& p : phases()) {
      if (auto* d = std::get_if<phase::Downloading>(&p)) {
        EXPECT_GE(d->downloaded, last);
        last = d->downloaded;
      }
      if (auto* r = std::get_if<phase::Retrying>(&p)) {
        // The pause reports the bytes still held, and a connection closed in mid-body counts as
        // being offline, not as a server failure.
        EXPECT_EQ(r->downloaded, 1200u);
        EXPECT_EQ(r->cause, RetryCause::Offline);
        retried = true;
      }
    }
    // The checks on Retrying sit inside a condition and would pass unnoticed if no such phase had
    // been published.
    EXPECT_TRUE(retried);
    EXPECT_EQ(last, kFile.size());
  }
}

TEST_F(UpdaterDownload, AnswersThatRestartOrContinueTheBuffer) {
  const std::string etag = "ETag: \"v1\"\r\n";
  // 3007 bytes that share their first 3000 with kFile, so the 1200 held bytes fit both files.
  // Appending the 200 body to them would give 4207 bytes, which the signature would not match.
  const std::string other = kFile.substr(0, 3000) + "changed";
  // The last entry of ranges tells the outcomes apart: an empty one means the held bytes were
  // dropped, "bytes=1200-" that they were kept. The portal's HTML page is a 200 as well, yet it
  // must neither replace the buffer nor be added to it.
  struct Case {
    const char* name;
    std::string file;  // what is signed: the file the download ends with
    std::vector<std::string> replies;
    std::vector<std::string> ranges;  // the Range of each request
  } cases[] = {
      {"no validator: every attempt from zero", kFile, {ok(kFile, "", 1200), ok(kFile)}, {"", ""}},
      {"a resumed request answered 200 restarts with the new total",
       other,
       {ok(kFile, etag, 1200), ok(other)},
       {"", "bytes=1200-"}},
      {"a total of * keeps the earlier one",
       kFile,
       {ok(kFile, etag, 1200), partial(kFile, 1200, "*")},
       {"", "bytes=1200-"}},
      {"a 206 at another start restarts from zero",
       kFile,
       {ok(kFile, etag, 1200), partial(kFile, 1000, "5000"), ok(kFile)},
       {"", "bytes=1200-", ""}},
      {"a 416 restarts from zero",
       kFile,
       {ok(kFile, etag, 1200), status("416 Range Not Satisfiable"), ok(kFile)},
       {"", "bytes=1200-", ""}},
      {"a captive portal keeps the held bytes",
       kFile,
       {ok(kFile, etag, 1200),
        head("200 OK", "Content-Type:  Text/HTML; charset=utf-8\r\nContent-Length: 5\r\n") + "<html",
        partial(kFile, 1200, "5000")},
       {"", "bytes=1200-", "bytes=1200-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater_.reset();
    FeedServer server(c.replies);
    auto end = download(server.url(), c.file);
    EXPECT_EQ(end.phase, UpdatePhase(phase::Ready{false})) << failure(end);
    auto seen = server.seen();
    // Has to stop the test on a mismatch, since the loop below indexes c.ranges by the number of
    // requests seen.
    ASSERT_EQ(seen.size(), c.ranges.size());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].range, c.ranges[i]) << "request " << i;
  }
}

TEST_F(UpdaterDownload, FailuresThatEndTheJobWithTheirText) {
  // One scripted reply is enough for five requests, because the server repeats its last one.
  const std::string busy = status("503 Service Unavailable");
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string failure;
    // A count of 1 shows that the failure was final and not retried. The size case sends no body
    // at all, so the announced length alone, one byte over the limit, must end the job.
    std::size_t requests;
  } cases[] = {
      {"five 503 in a row",
       {busy},
       "download: the server kept failing the download: HTTP 503 Service Unavailable",
       5},
      {"404", {status("404 Not Found")}, "download: the server refused the download: HTTP 404 Not Found", 1},
      {"larger than the limit",
       {head("200 OK", "Content-Length: 536870913\r\n")},
       "download: the update is larger than 536870912 bytes",
       1},
      {"a changed byte",
       {ok(std::string(kFile).replace(7, 1, "#"))},
       "signature: the signature does not match the updater key: the signature does not verify the file",
       1},
  };
  // Installing as soon as the file verifies, so a refused signature shows by the installer never running.
  auto s = settings();
  s.install_after_download = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that download() finds an updater present and keeps the install
    // setting.
    make(s);
    FeedServer server(c.replies);
    auto end = download(server.url(), kFile);
    EXPECT_EQ(failure(end), c.failure);
    EXPECT_EQ(server.seen().size(), c.requests);
    EXPECT_TRUE(release_->installed().empty());
  }
}

TEST_F(UpdaterDownload, ReceivedBytesResetTheServerFailureCount) {
  const std::string busy = status("503 Service Unavailable");
  const std::string etag = "ETag: \"v1\"\r\n";
  // Six 503 answers in all, though never five in a row: two, then 1000 bytes, then four. If the
  // bytes did not reset the count, the sixth request would bring the fifth failure and end the
  // job. The closing 206 starts at 1000, so the held bytes must also outlast the four failures.
  FeedServer server(
      {busy, busy, ok(kFile, etag, 1000), busy, busy, busy, busy, partial(kFile, 1000, "5000")});
  auto end = download(server.url(), kFile);
  EXPECT_EQ(end.phase, UpdatePhase(phase::Ready{false})) << failure(end);
  EXPECT_EQ(server.seen().size(), 8u);
}

TEST_F(UpdaterDownload, TheLargestUpdateIsAcceptedAndCancelStopsIt) {
  // Announces exactly the limit, one byte less than the refused size, but sends three bytes and
  // closes. Further requests get the same reply, so the file can never be completed and only the
  // cancel settles the outcome.
  FeedServer server({head("200 OK", "Content-Length: 536870912\r\n") + "abc"});
  make(settings());
  release_ = std::make_shared<FakeRelease>(server.url(), "", "");
  updater_->offer(ReleaseInfo{"3.14.0", std::nullopt, std::nullopt, false}, release_);
  ASSERT_TRUE(updater_->start());
  ASSERT_TRUE(eventually([&] {
    // Kept in a local because the pointer from get_if refers into it.
    auto now = updater_->phase();
    auto* d = std::get_if<phase::Downloading>(&now);
    return d && d->total == 536870912u && d->downloaded == 3;
  }));
  EXPECT_EQ(updater_->cancel().phase, UpdatePhase(phase::Available{}));
  auto requests = server.seen().size();
  // Far longer than the longest retry pause of 4 ms, so a job still alive after the cancel would
  // show up as another request.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.seen().size(), requests);
  EXPECT_EQ(updater_->phase(), UpdatePhase(phase::Available{}));
}

TEST_F(UpdaterDownload, RetryNowCutsAPauseShort) {
  auto s = settings();
  // Long enough for the test to catch the job while it is pausing, and for a quick finish to be
  // owed to retry_now().
  s.first_retry_delay = std::chrono::seconds(16);
  s.longest_retry_delay = std::chrono::seconds(30);
  make(s);
  FeedServer server({status("503 Service Unavailable"), ok(kFile)});
  release_ = std::make_shared<FakeRelease>(server.url(), keys_->sign(kFile, false), keys_->public_box);
  updater_->offer(ReleaseInfo{"3.14.0", std::nullopt, std::nullopt, false}, release_);
  ASSERT_TRUE(updater_->start());
  // Waiting for Retrying puts the call inside the pause and not ahead of it.
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<phase::Retrying>(updater_->phase()); }));
  updater_->retry_now();
  ASSERT_TRUE(eventually([&] { return finished(updater_->phase()); }));
  EXPECT_EQ(updater_->phase(), UpdatePhase(phase::Ready{false}));
}

}  // namespace
}  // namespace corvane::updater
