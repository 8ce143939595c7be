// The traffic store's bodies past its memory budget: spooled to a real file in a real private folder
// and read back byte for byte by every reader, the file space given back when records go, the budget
// holding when no spool takes bodies (they are cut short and marked), and the folder's life from
// the sweep at start to its removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "base/limits.h"
#include "filter/types.h"
#include "state/recording_event_sink.h"
#include "state/traffic/body_spool.h"
#include "state/traffic/traffic_store.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;
using corvane::testing::LogCapture;
using namespace std::chrono_literals;

constexpr uint64_t kBudget = 64 * 1024;
constexpr uint64_t kSegment = 16 * 1024;

// Runs each job at once on the caller's thread, so every spooling turn has ended when a call returns.
struct InlinePool final : base::BlockingPool {
  void post(Job job) override { job(); }
};

// Random bytes of every value, with 0x00 and 0xFF at both ends where the size allows.
models::Bytes random_bytes(std::size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  models::Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  if (size >= 1) out.front() = 0x00;
  if (size >= 2) out.back() = 0xFF;
  if (size >= 4) out[1] = 0xFF, out[size - 2] = 0x00;
  return out;
}

models::HttpRequest request(std::string id, std::optional<models::Bytes> body = std::nullopt) {
  models::HttpRequest r;
  r.id = std::move(id);
  r.method = "POST";
  r.url = "http://api.test/upload";
  r.headers = {{"Host", "api.test"}};
  r.body = std::move(body);
  return r;
}

models::HttpResponse response(std::string id, std::optional<models::Bytes> body) {
  models::HttpResponse r;
  r.request_id = std::move(id);
  r.status = 200;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.body = std::move(body);
  return r;
}

uint64_t folder_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) total += entry.file_size();
  return total;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The folder name a spool of this process would have, but for its random part.
std::string own_prefix() {
  return "corvane-spool-" + std::to_string(::getpid()) + "-";
}

// Sets an environment variable for a scope; unset when `value` is null.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A pid that ran and ended: nothing runs under it until the kernel hands it out again.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

struct SpoolFixture : ::testing::Test {
  SpoolFixture() {
    char pattern[] = "/tmp/corvane-spool-test-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~SpoolFixture() override {
    store.reset();
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }

  TrafficStore& make_store(uint64_t budget = kBudget) {
    TrafficStore::Options o;
    o.clock = &clock;
    o.body_memory_budget_bytes = budget;
    o.pool = &pool;
    o.spool.root = spool_root.empty() ? root : spool_root;
    o.spool.segment_bytes = kSegment;
    o.spool.disk_reserve_bytes = reserve;
    o.spool.write = [this](int fd, BodySpool::Pieces pieces, uint64_t offset) -> std::expected<void, int> {
      if (fail_writes_with != 0) return std::unexpected(fail_writes_with);
      for (const auto& bytes : pieces) {
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(bytes.size()))
          return std::unexpected(errno);
        offset += bytes.size();
      }
      return {};
    };
    store.emplace(events, std::move(o));
    return *store;
  }

  // Records an exchange whose request and response carry the given bodies; returns its id.
  std::string record(const std::optional<models::Bytes>& request_body,
                     const std::optional<models::Bytes>& response_body) {
    const std::string id = store->next_request_id();
    store->emit_request(request(id, request_body));
    store->emit_response(response(id, response_body));
    return id;
  }

  fs::path root;
  fs::path spool_root;  // the root when empty
  base::ManualClock clock;
  InlinePool pool;
  Events events;
  uint64_t reserve = 0;
  int fail_writes_with = 0;
  std::optional<TrafficStore> store;
};

using BodySpoolStore = SpoolFixture;

// Every size round-trips whether its bodies stay in memory or go to the file: the first exchange is
// pushed out by the ones after it, which are read back from memory or the file as they lie.
TEST_F(BodySpoolStore, BodiesReadBackByteForByteFromMemoryAndFromTheFile) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{kBudget - 1}, std::size_t{kBudget},
        std::size_t{kBudget + 1}, std::size_t{3 * kSegment + 5}}) {
    SCOPED_TRACE(size);
    make_store();
    const auto first_request = random_bytes(size, 1);
    const auto first_response = random_bytes(size, 2);
    const std::string first = record(first_request, first_response);
    std::vector<std::pair<std::string, models::Bytes>> later;
    for (uint32_t i = 0; i < 12; ++i) {
      auto body = random_bytes(kBudget / 5, 100 + i);
      later.emplace_back(record(std::nullopt, body), body);
    }
    EXPECT_LE(store->body_memory_bytes(), kBudget);
    EXPECT_EQ(store->body_in_spool(first, false), size > 0);
    EXPECT_EQ(store->body_in_spool(first, true), size > 0);

    auto details = store->get_request_details(first);
    ASSERT_TRUE(details && details->response);
    EXPECT_EQ(details->request.body, first_request);
    EXPECT_EQ(details->response->body, first_response);
    bool some_in_memory = false, some_in_file = false;
    for (const auto& [id, body] : later) {
      (store->body_in_spool(id, true) ? some_in_file : some_in_memory) = true;
      auto d = store->get_request_details(id);
      ASSERT_TRUE(d && d->response);
      EXPECT_EQ(d->response->body, body) << id;
    }
    EXPECT_TRUE(some_in_memory);
    EXPECT_TRUE(some_in_file);
  }
}

// A body still being captured counts against the budget: while it is held, a body that would fit
// beside the kept ones goes to the file; once it is handed over or dropped, room comes back. A
// reservation that outlives its store touches nothing.
TEST_F(BodySpoolStore, BodiesInFlightCountAgainstTheBudget) {
  make_store();
  const auto first = random_bytes(kBudget / 4, 1);
  const std::string kept = record(std::nullopt, first);
  EXPECT_FALSE(store->body_in_spool(kept, true));

  auto in_flight = store->reserve_body_memory();
  in_flight.set(kBudget / 2);
  EXPECT_EQ(store->body_budget_in_use(), kBudget / 4 + kBudget / 2);
  const auto second = random_bytes(kBudget / 3, 2);
  const std::string spooled = record(std::nullopt, second);
  EXPECT_TRUE(store->body_in_spool(spooled, true));
  EXPECT_LE(store->body_budget_in_use(), kBudget);

  in_flight.set(0);
  const std::string third = record(std::nullopt, second);
  EXPECT_FALSE(store->body_in_spool(third, true));
  for (const auto& [id, body] :
       {std::pair{kept, first}, std::pair{spooled, second}, std::pair{third, second}}) {
    auto d = store->get_request_details(id);
    ASSERT_TRUE(d && d->response);
    EXPECT_EQ(d->response->body, body) << id;
  }

  {
    auto moved = store->reserve_body_memory();
    moved.set(1000);
    auto taken = std::move(moved);
    EXPECT_EQ(store->body_budget_in_use(), store->body_memory_bytes() + 1000);
  }
  EXPECT_EQ(store->body_budget_in_use(), store->body_memory_bytes());
  auto outliving = store->reserve_body_memory();
  outliving.set(10);
  store.reset();
}

// Charges for exchanges and intercepted connections under way are never refused. Ones that take
// the budget past the spill's start send the oldest kept bodies to the spool at once, with no body
// recorded after them, and read back whole; a charge is given back when dropped.
TEST_F(BodySpoolStore, ChargesPastTheSpillsStartSendTheKeptBodiesToTheSpool) {
  make_store();
  const auto body = random_bytes(kBudget / 3, 1);
  const std::string kept = record(std::nullopt, body);
  ASSERT_FALSE(store->body_in_spool(kept, true));
  const uint64_t connection = base::kBodyLimits.intercepted_connection_bytes;
  const uint64_t exchange = base::kBodyLimits.live_exchange_bytes;
  ASSERT_GT(body.size() + exchange, kBudget / 4 * 3);

  {
    auto charge = store->charge_live_exchange();
    EXPECT_TRUE(store->body_in_spool(kept, true));
    EXPECT_EQ(store->body_memory_bytes(), 0u);
    EXPECT_EQ(store->body_budget_in_use(), exchange);
  }
  EXPECT_EQ(store->body_budget_in_use(), 0u);
  auto d = store->get_request_details(kept);
  ASSERT_TRUE(d && d->response);
  EXPECT_EQ(d->response->body, body);

  auto tunnel = store->charge_intercepted_connection();
  EXPECT_EQ(store->body_budget_in_use(), connection);
}

// A capture grows in memory only while the kept and in-flight bodies fit the budget; past it the copy
// is written in pieces to a place in the spool, which the record then keeps as it is.
TEST_F(BodySpoolStore, ACaptureGrowsWithinTheBudgetOrWritesItsPiecesToTheSpool) {
  make_store();
  const std::string kept = record(std::nullopt, random_bytes(kBudget / 2, 1));
  auto first = store->reserve_body_memory();
  EXPECT_TRUE(store->admit_body_memory(first, kBudget / 4));
  auto second = store->reserve_body_memory();
  EXPECT_FALSE(store->admit_body_memory(second, kBudget / 4 + 1));
  EXPECT_TRUE(store->admit_body_memory(second, kBudget / 4));
  EXPECT_EQ(store->body_budget_in_use(), kBudget);
  EXPECT_FALSE(store->admit_body_memory(first, kBudget / 4 + 1)) << "growing past the budget";
  EXPECT_TRUE(store->admit_body_memory(first, 10)) << "shrinking is always admitted";
  EXPECT_EQ(store->body_budget_in_use(), kBudget - kBudget / 4 + 10);

  const auto body = random_bytes(3 * 4096 + 17, 2);
  auto place = store->reserve_spooled_capture(kBudget);  // the most the body may take
  ASSERT_TRUE(place);
  const std::span<const uint8_t> all(body);
  // In pieces, as a capture's blocks are written: one, then two in one call.
  const std::span<const uint8_t> start[] = {all.first(4096)};
  const std::span<const uint8_t> rest[] = {all.subspan(4096, 4096), all.subspan(8192)};
  ASSERT_TRUE(store->write_spooled_capture(*place, 0, start));
  ASSERT_TRUE(store->write_spooled_capture(*place, 4096, rest));
  place->length = body.size();
  const std::string id = store->next_request_id();
  store->emit_request(request(id, std::nullopt));
  store->emit_spooled_response(response(id, std::nullopt), std::move(*place), body.size());
  EXPECT_TRUE(store->body_in_spool(id, true));
  auto d = store->get_request_details(id);
  ASSERT_TRUE(d && d->response);
  EXPECT_EQ(d->response->body, body);
  EXPECT_EQ(d->response_body_size, body.size());

  fail_writes_with = EIO;
  auto failing = store->reserve_spooled_capture(4096);
  ASSERT_TRUE(failing);
  const std::span<const uint8_t> ten[] = {all.first(10)};
  EXPECT_FALSE(store->write_spooled_capture(*failing, 0, ten));
  EXPECT_FALSE(store->reserve_spooled_capture(4096)) << "no spool while it fails";
}

// Every reader sees a spooled body as it was recorded: the visitors, the summaries' sizes, previews
// within and past their limit, the body search and a filter on body text or request size.
TEST_F(BodySpoolStore, EveryReaderSeesSpooledBodies) {
  make_store();
  const std::string text = "needle in a spooled body " + std::string(20000, 'x');
  const models::Bytes request_body = models::to_bytes(text);
  const models::Bytes response_body = random_bytes(30000, 7);
  const std::string id = record(request_body, response_body);
  for (uint32_t i = 0; i < 8; ++i) record(std::nullopt, random_bytes(kBudget / 4, 200 + i));
  ASSERT_TRUE(store->body_in_spool(id, false));
  ASSERT_TRUE(store->body_in_spool(id, true));

  int seen = 0;
  store->for_each_request([&](const models::RequestDetails& d) {
    if (d.request.id != id) return;
    ++seen;
    EXPECT_EQ(d.request.body, request_body);
    EXPECT_EQ(d.response->body, response_body);
  });
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(store->read_request(id, [&](const models::RequestDetails& d) {
    EXPECT_EQ(d.request.body, request_body);
    EXPECT_EQ(d.response->body, response_body);
  }));

  for (const auto& row : store->get_all_summaries()) {
    if (row.id != id) continue;
    EXPECT_EQ(row.request_size, request_body.size());
    EXPECT_EQ(row.response_size, response_body.size());
  }

  auto whole = store->get_request_details_preview(id, 1 << 20);
  ASSERT_TRUE(whole && whole->response);
  EXPECT_EQ(whole->request.body, request_body);
  EXPECT_EQ(whole->response->body, response_body);
  auto cut = store->get_request_details_preview(id, 25000);
  ASSERT_TRUE(cut && cut->response);
  EXPECT_EQ(cut->request.body, request_body);  // 20025 bytes: within the limit
  EXPECT_FALSE(cut->response->body.has_value());
  EXPECT_EQ(cut->request_body_size, request_body.size());
  EXPECT_EQ(cut->response_body_size, response_body.size());

  EXPECT_EQ(store->search_body_content("NEEDLE in", true, false), std::vector<std::string>{id});
  EXPECT_TRUE(store->search_body_content("needle", false, true).empty());

  using namespace filter::types;
  auto group_of = [](QueryField field, std::string op, FilterValue value) {
    QueryRuleGroup group;
    QueryRule rule;
    rule.field = field;
    rule.operator_name = std::move(op);
    rule.value = std::move(value);
    group.rules.push_back(QueryRuleOrGroup{rule});
    return group;
  };
  const auto body_group = group_of(QueryField::RequestBody, "contains", FilterValue{std::string("needle")});
  const auto size_group = group_of(QueryField::RequestSize, "greaterThan", FilterValue{20000.0});
  EXPECT_EQ(store->filter_request_ids(body_group).matching_ids, std::vector<std::string>{id});
  EXPECT_EQ(store->filter_request_ids(size_group).matching_ids, std::vector<std::string>{id});
  EXPECT_EQ(store->count_filter_matches({body_group, size_group}), (std::vector<uint64_t>{1, 1}));
  auto rows = store->get_filtered_summaries(&body_group);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].request_size, request_body.size());
}

// Removing, clearing and the count trim drop whole segment files once nothing in them is live; what
// stays is still read back whole.
TEST_F(BodySpoolStore, TrimmingGivesTheFileSpaceBack) {
  make_store();
  std::vector<std::pair<std::string, models::Bytes>> kept;
  for (uint32_t i = 0; i < 40; ++i) {
    auto body = random_bytes(6000, 300 + i);
    kept.emplace_back(record(std::nullopt, body), body);
  }
  const fs::path folder = *store->spool_folder();
  const uint64_t full = folder_bytes(folder);
  ASSERT_GT(full, 3 * kSegment);

  std::vector<std::string> oldest;
  for (std::size_t i = 0; i < 30; ++i) oldest.push_back(kept[i].first);
  store->remove_requests(oldest);
  EXPECT_LT(folder_bytes(folder), full - 2 * kSegment);
  for (std::size_t i = 30; i < kept.size(); ++i) {
    auto d = store->get_request_details(kept[i].first);
    ASSERT_TRUE(d && d->response);
    EXPECT_EQ(d->response->body, kept[i].second);
  }

  // The segments being appended to stay, and so do the emptied ones kept to be written over.
  const uint64_t kept_files = (2 + base::kBodyLimits.spool_spare_segments) * kSegment;
  store->clear_requests();
  EXPECT_LE(folder_bytes(folder), kept_files);
  EXPECT_EQ(store->body_memory_bytes(), 0u);

  // The count trim: the oldest exchanges go, and so do the segments that held only theirs.
  for (std::size_t i = 0; i < kRequestLimit + kRequestLimitCheckEvery; ++i)
    record(std::nullopt, random_bytes(1500, 9));
  const uint64_t live = (store->request_count() * 1500 - store->body_memory_bytes());
  EXPECT_LE(store->request_count(), kRequestLimit);
  EXPECT_LE(folder_bytes(folder), live + kept_files);
}

std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The next segments are written over emptied ones, as many as are kept, before any new file is
// made; each body written over an older one's bytes reads back as it was sent.
TEST_F(BodySpoolStore, EmptiedSegmentsAreWrittenOverByTheNextOnes) {
  constexpr std::size_t kSpares = base::kBodyLimits.spool_spare_segments;
  static_assert(kSpares >= 1);
  make_store(0);  // no memory: each body goes to the spool as it arrives, two to a segment
  std::vector<std::string> first;
  for (uint32_t i = 0; i < 2 * (kSpares + 2); ++i)
    first.push_back(record(std::nullopt, random_bytes(6000, i)));
  const fs::path folder = *store->spool_folder();
  const auto made = file_names(folder);
  ASSERT_EQ(made.size(), kSpares + 2);

  store->remove_requests(first);
  const auto after_removal = file_names(folder);
  EXPECT_EQ(after_removal.size(), kSpares + 1);  // the spares and the segment being appended to

  std::vector<std::pair<std::string, models::Bytes>> second;
  for (uint32_t i = 0; i < 2 * (kSpares + 1); ++i) {
    auto body = random_bytes(6000 - i, 100 + i);
    second.emplace_back(record(std::nullopt, body), body);
  }
  // Three segments' worth, and no new file: two went over the spares and the third over the
  // segment that was being appended to, kept in turn once it was left behind.
  EXPECT_EQ(file_names(folder), after_removal);
  for (const auto& [id, body] : second) {
    auto d = store->get_request_details(id);
    ASSERT_TRUE(d && d->response && d->response->body);
    EXPECT_EQ(*d->response->body, body);
  }
}

// With no spool to take them (a full disk, EIO, the reserve reached, a folder that cannot be made)
// the budget still holds: what fits stays whole, later bodies keep only what is left of the budget
// and are marked cut short, with their whole sizes in the rows; one line says so. Once the spool
// works again, arriving bodies go there whole and the ones in memory follow.
TEST_F(BodySpoolStore, WithNoSpoolArrivingBodiesAreCutToTheBudgetAndMarked) {
  struct Case {
    const char* name;
    int error_number;
    bool reserve;
    bool no_folder;
  };
  for (const Case c : {Case{"full disk", ENOSPC, false, false}, Case{"EIO", EIO, false, false},
                       Case{"reserve", 0, true, false}, Case{"no folder", 0, false, true}}) {
    SCOPED_TRACE(c.name);
    fail_writes_with = c.error_number;
    reserve = c.reserve ? uint64_t{1} << 62 : 0;
    // A file where the folder's parent should be: nothing can be made under it.
    spool_root = c.no_folder ? root / "a-file" / "cache" : fs::path();
    if (c.no_folder) std::ofstream(root / "a-file") << "not a folder";
    make_store();
    LogCapture log;
    std::vector<std::pair<std::string, models::Bytes>> kept;
    for (uint32_t i = 0; i < 4; ++i) {
      auto body = random_bytes(kBudget / 4, 400 + i);
      kept.emplace_back(record(std::nullopt, body), body);
    }
    const auto request_body = random_bytes(kBudget / 2, 450);
    const auto response_body = random_bytes(kBudget / 3, 451);
    const std::string cut = record(request_body, response_body);
    EXPECT_LE(store->body_budget_in_use(), kBudget);

    for (const auto& [id, body] : kept) {
      auto d = store->get_request_details(id);
      ASSERT_TRUE(d && d->response);
      EXPECT_EQ(d->response->body, body);
      EXPECT_FALSE(d->response_body_truncated);
    }
    auto d = store->get_request_details(cut);
    ASSERT_TRUE(d && d->response);
    EXPECT_TRUE(d->request_body_truncated);
    EXPECT_TRUE(d->response_body_truncated);
    EXPECT_EQ(d->request.body, models::Bytes{});  // the budget was spent: nothing of them is kept
    EXPECT_EQ(d->response->body, models::Bytes{});
    for (const auto& row : store->get_all_summaries()) {
      if (row.id != cut) continue;
      EXPECT_EQ(row.request_size, request_body.size());
      EXPECT_EQ(row.response_size, response_body.size());
    }
    auto preview = store->get_request_details_preview(cut, 1 << 20);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->request_body_size, request_body.size());
    EXPECT_EQ(preview->response_body_size, response_body.size());

    // What the budget has left is kept: the first bytes, marked.
    store->remove_requests({kept[0].first});
    const auto partly = random_bytes(kBudget / 2, 452);
    const std::string half = record(std::nullopt, partly);
    d = store->get_request_details(half);
    ASSERT_TRUE(d && d->response);
    EXPECT_TRUE(d->response_body_truncated);
    EXPECT_EQ(d->response->body, models::Bytes(partly.begin(), partly.begin() + kBudget / 4));
    EXPECT_LE(store->body_memory_bytes(), kBudget);

    std::size_t spool_lines = 0, cut_lines = 0;
    for (const auto& line : log.at(spdlog::level::warn)) {
      if (line.starts_with("The body spool takes no bodies")) ++spool_lines;
      if (line.starts_with("A captured body of")) ++cut_lines;
    }
    EXPECT_EQ(spool_lines, 1u);
    EXPECT_EQ(cut_lines, 1u);

    if (c.reserve || c.no_folder) continue;
    fail_writes_with = 0;
    clock.advance(kSpoolRetryDelay);
    const auto later = random_bytes(kBudget / 4, 453);
    const std::string whole = record(std::nullopt, later);
    d = store->get_request_details(whole);
    ASSERT_TRUE(d && d->response);
    EXPECT_FALSE(d->response_body_truncated);
    EXPECT_EQ(d->response->body, later);
    EXPECT_LE(store->body_memory_bytes(), kBudget);
    EXPECT_TRUE(store->body_in_spool(kept[1].first, true));
    EXPECT_EQ(store->get_request_details(kept[1].first)->response->body, kept[1].second);
  }
}

// A large head: the URL and each header as long as the shape asks, with bytes of every kind in the
// header texts (NUL, 0xFF, an empty value, a name given twice), each one marked with `mark`.
struct HeadShape {
  const char* name;
  std::size_t url_bytes;
  std::size_t request_headers;   // each of about 120 bytes
  std::size_t response_headers;  // the same
};

models::HeaderList marked_headers(std::size_t count, const std::string& mark) {
  models::HeaderList headers;
  for (std::size_t i = 0; i < count; ++i)
    headers.emplace_back(i % 7 == 3 ? "X-Twice" : "X-Head-" + std::to_string(i),
                         mark + "-" + std::to_string(i) + std::string("\0\xff;", 3) + std::string(100, 'v'));
  if (count != 0) headers.emplace_back("X-Empty", "");
  return headers;
}

std::string marked_url(std::size_t size, const std::string& mark) {
  std::string url = "http://" + mark + ".test/p?";
  url += std::string(size > url.size() + mark.size() ? size - url.size() - mark.size() : 0, 'u');
  return url + mark;
}

using HeadSpoolStore = SpoolFixture;

// Large heads count against the body budget as bodies do, go to the spool once it is spent (aged out
// of memory by the background turns, or straight on arrival when nothing is left), and every reader
// puts them back byte for byte: details, previews, both walks, the rows (URL and content type), the
// text search, filters over URL and headers, the events' rows and the sources a removal counts down.
// A small head stays in the record and counts nothing.
TEST_F(HeadSpoolStore, LargeHeadsCountAgainstTheBudgetAndReadBackWhole) {
  using namespace filter::types;
  auto group_of = [](QueryField field, std::string value) {
    QueryRuleGroup group;
    QueryRule rule;
    rule.field = field;
    rule.operator_name = "contains";
    rule.value = FilterValue{std::move(value)};
    group.rules.push_back(QueryRuleOrGroup{rule});
    return group;
  };
  auto sink = std::make_shared<RecordingEventSink>();
  events.connect(sink);
  for (const HeadShape shape : {HeadShape{"long URL", 12000, 2, 1}, HeadShape{"many headers", 40, 90, 1},
                                HeadShape{"both", 9000, 60, 1}, HeadShape{"response headers", 40, 2, 90}}) {
    for (const bool on_arrival : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (on_arrival ? ", on arrival" : ", aged"));
      make_store();
      record(std::nullopt, std::nullopt);
      EXPECT_EQ(store->body_memory_bytes(), 0u) << "a small head counts nothing";

      // Bodies in flight hold the whole budget: every head arrives to find no room.
      auto in_flight = store->reserve_body_memory();
      if (on_arrival) in_flight.set(kBudget);
      struct Recorded {
        std::string id;
        models::HttpRequest request;
        models::HttpResponse response;
      };
      std::vector<Recorded> recorded;
      for (int i = 0; i < 8; ++i) {
        const std::string mark = "mark" + std::to_string(i) + "x";
        Recorded r{store->next_request_id(), {}, {}};
        r.request = request(r.id);
        r.request.method = "GET";
        r.request.url = marked_url(shape.url_bytes, mark);
        r.request.headers = marked_headers(shape.request_headers, mark + "q");
        r.response = response(r.id, std::nullopt);
        r.response.headers = marked_headers(shape.response_headers, mark + "s");
        r.response.headers.emplace_back("Content-Type", "text/" + mark);
        const uint64_t before = store->body_budget_in_use();
        store->emit_request(r.request);
        store->emit_response(r.response);
        if (i == 0 && !on_arrival) {
          EXPECT_GT(store->body_memory_bytes(), before) << "counted while kept";
        }
        recorded.push_back(std::move(r));
      }
      EXPECT_LE(store->body_budget_in_use(), kBudget);
      const bool response_large = shape.response_headers > 2;
      const Recorded& first = recorded.front();
      EXPECT_TRUE(store->head_in_spool(first.id, response_large));
      EXPECT_EQ(store->head_in_spool(first.id, false), !response_large);
      in_flight.set(0);

      for (const auto& r : recorded) {
        auto d = store->get_request_details(r.id);
        ASSERT_TRUE(d && d->response) << r.id;
        EXPECT_EQ(d->request, r.request);
        EXPECT_EQ(d->response->headers, r.response.headers);
        auto preview = store->get_request_details_preview(r.id, 1 << 20);
        ASSERT_TRUE(preview && preview->response);
        EXPECT_EQ(preview->request.url, r.request.url);
        EXPECT_EQ(preview->request.headers, r.request.headers);
        EXPECT_EQ(preview->response->headers, r.response.headers);
      }
      std::size_t walked = 0, heads = 0, rows = 0;
      store->for_each_request([&](const models::RequestDetails& d) {
        if (d.request.id == first.id) walked += d.request == first.request;
      });
      store->for_each_request_head([&](const models::RequestDetails& d) {
        if (d.request.id == first.id && d.response)
          heads += d.request.url == first.request.url && d.response->headers == first.response.headers;
      });
      for (const auto& row : store->get_all_summaries()) {
        if (row.id != first.id) continue;
        rows += row.url == first.request.url && row.content_type == "text/mark0x";
        EXPECT_EQ(row.host, "mark0x.test");
      }
      EXPECT_EQ(walked, 1u);
      EXPECT_EQ(heads, 1u);
      EXPECT_EQ(rows, 1u);

      // The marks lie at the ends of the URL and of the header lists.
      const std::string url_mark = "umark0x";
      const std::string header_mark = response_large ? "mark0xs-" + std::to_string(shape.response_headers - 1)
                                                     : "mark0xq-" + std::to_string(shape.request_headers - 1);
      const std::vector<std::string> only_first{first.id};
      EXPECT_EQ(store->search_body_content(header_mark, !response_large, response_large), only_first);
      const auto url_group = group_of(QueryField::Url, url_mark);
      const auto header_group =
          group_of(response_large ? QueryField::ResponseHeader : QueryField::RequestHeader, header_mark);
      EXPECT_EQ(store->filter_request_ids(url_group).matching_ids, only_first);
      EXPECT_EQ(store->filter_request_ids(header_group).matching_ids, only_first);
      EXPECT_EQ(store->filter_request_ids(header_group).total_count, 9u);
      EXPECT_EQ(store->count_filter_matches({url_group, header_group}), (std::vector<uint64_t>{1, 1}));
      auto filtered = store->get_filtered_summaries(&header_group);
      ASSERT_EQ(filtered.size(), 1u);
      EXPECT_EQ(filtered[0].url, first.request.url);
      EXPECT_EQ(filtered[0].content_type, "text/mark0x");

      // The row an event carries for a head in the spool is whole too.
      const std::size_t emitted = sink->emitted().size();
      store->add_request_tools(first.id, {models::ToolName::MapLocal}, {});
      const auto events_now = sink->emitted();
      ASSERT_EQ(events_now.size(), emitted + 1);
      EXPECT_EQ(events_now.back().event, "proxy:request");
      EXPECT_NE(events_now.back().payload.find(first.request.url), std::string::npos);

      // Removing the exchange counts down its host's source, read from the record.
      store->remove_requests({first.id});
      for (const auto& source : store->get_sources()) EXPECT_NE(source.host, "mark0x.test");
      EXPECT_LE(store->body_memory_bytes(), kBudget);
      store->clear_requests();
      EXPECT_EQ(store->body_memory_bytes(), 0u);
    }
  }
}

// With no spool taking them, large heads are never cut: they stay whole in memory past the budget.
TEST_F(HeadSpoolStore, WithNoSpoolLargeHeadsStayWholeInMemory) {
  fail_writes_with = EIO;
  make_store();
  std::vector<models::HttpRequest> kept;
  for (int i = 0; i < 8; ++i) {
    models::HttpRequest r = request(store->next_request_id());
    r.url = marked_url(12000, "m" + std::to_string(i));
    r.headers = marked_headers(20, "h" + std::to_string(i));
    store->emit_request(r);
    kept.push_back(std::move(r));
  }
  EXPECT_GT(store->body_memory_bytes(), kBudget);
  for (const auto& r : kept) {
    EXPECT_FALSE(store->head_in_spool(r.id, false));
    auto d = store->get_request_details(r.id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->request, r);
  }
}

// The folder is the store's own (0700, a name of its pid and a random part), its files 0600; two
// stores never share one; the store's end removes its folder and leaves the parent.
TEST_F(BodySpoolStore, TheFolderIsPrivateAndRemovedAtTheEnd) {
  make_store();
  EXPECT_FALSE(store->spool_folder());  // nothing is made before something is spooled
  for (uint32_t i = 0; i < 6; ++i) record(std::nullopt, random_bytes(kBudget / 3, i));
  ASSERT_TRUE(store->spool_folder());
  const fs::path folder = *store->spool_folder();
  EXPECT_EQ(folder.parent_path(), root);
  EXPECT_TRUE(folder.filename().string().starts_with(own_prefix())) << folder;
  EXPECT_TRUE(S_ISDIR(mode_of(folder)));
  EXPECT_EQ(mode_of(folder) & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(mode_of(entry.path()) & 0777, 0600u);

  TrafficStore::Options o;
  o.pool = &pool;
  o.body_memory_budget_bytes = kBudget;
  o.spool.root = root;
  o.spool.disk_reserve_bytes = 0;
  TrafficStore other(events, std::move(o));
  for (uint32_t i = 0; i < 6; ++i) {
    const std::string id = other.next_request_id();
    other.emit_request(request(id));
    other.emit_response(response(id, random_bytes(kBudget / 3, 20 + i)));
  }
  ASSERT_TRUE(other.spool_folder());
  EXPECT_NE(*other.spool_folder(), folder);

  store.reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(root));
}

// Another local user who makes the folder a spool used to take (its fixed name, open to everyone,
// or a symlink to a folder of theirs) changes nothing: the store makes a folder of its own, its
// bodies go there and the budget holds.
TEST_F(BodySpoolStore, ASquattedSpoolFolderNameChangesNothing) {
  const fs::path squatted = root / ("corvane-spool-" + std::to_string(::geteuid()));
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directory(elsewhere);
  for (const bool symlink : {false, true}) {
    SCOPED_TRACE(symlink ? "symlink" : "open to everyone");
    fs::remove_all(squatted);
    if (symlink) {
      fs::create_directory_symlink(elsewhere, squatted);
    } else {
      fs::create_directory(squatted);
      fs::permissions(squatted, fs::perms::all);
    }
    make_store();
    std::vector<std::pair<std::string, models::Bytes>> kept;
    for (uint32_t i = 0; i < 8; ++i) {
      auto body = random_bytes(kBudget / 3, 500 + i);
      kept.emplace_back(record(std::nullopt, body), body);
    }
    EXPECT_LE(store->body_memory_bytes(), kBudget);
    ASSERT_TRUE(store->spool_folder());
    EXPECT_NE(*store->spool_folder(), squatted);
    for (const auto& [id, body] : kept) {
      auto d = store->get_request_details(id);
      ASSERT_TRUE(d && d->response);
      EXPECT_EQ(d->response->body, body);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    store.reset();
  }
}

// A store's start removes the spool folders that ended processes left in its parent, and nothing
// else: not a live process's, not a name of another shape; and nothing at all from a parent that
// others may write to, where such a folder cannot be proved ours.
TEST_F(BodySpoolStore, AStaleFolderOfADeadProcessIsSweptAtStart) {
  const std::string dead = std::to_string(dead_pid());
  const fs::path stale = root / ("corvane-spool-" + dead + "-0a1b2c3d4e5f");
  const fs::path alive = root / ("corvane-spool-" + std::to_string(::getppid()) + "-0a1b2c3d4e5f");
  const fs::path old_shape = root / ("corvane-spool-" + dead);
  const fs::path other = root / ("corvane-spool-" + dead + "-notes");
  for (const auto& dir : {stale, alive, old_shape, other}) {
    fs::create_directory(dir);
    std::ofstream(dir / "bodies-000001") << "left behind";
  }

  make_store();
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& dir : {alive, old_shape, other}) EXPECT_TRUE(fs::exists(dir / "bodies-000001")) << dir;

  store.reset();
  fs::create_directory(stale);
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
  make_store();
  EXPECT_TRUE(fs::exists(stale));
}

// Where the engine's store makes its folder: the runtime folder when it is private to this user and
// on a disk, else the data directory's cache; the shared temporary folder only for a store with
// neither.
TEST(BodySpoolParent, TheRuntimeFolderWhenPrivateAndOnDiskElseTheDataCache) {
  char pattern[] = "/tmp/corvane-spool-parent-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path runtime = dir / "runtime";
  const fs::path open_runtime = dir / "open";
  fs::create_directory(runtime);
  fs::create_directory(open_runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(open_runtime, fs::perms::owner_all | fs::perms::others_read, fs::perm_options::replace);
  const fs::path data = dir / "data";
  const bool tmp_on_disk = std::system(("stat -f -c %T " + dir.string() + " | grep -qv tmpfs").c_str()) == 0;
  const bool shm_in_memory = std::system("stat -f -c %T /dev/shm 2>/dev/null | grep -q tmpfs") == 0;
  struct Case {
    const char* name;
    std::optional<fs::path> runtime;
    fs::path data_dir;
    fs::path expected;
  };
  const Case cases[] = {
      {"private runtime folder", runtime, data, tmp_on_disk ? runtime : data / "cache"},
      {"no runtime folder", std::nullopt, data, data / "cache"},
      {"runtime folder open to others", open_runtime, data, data / "cache"},
      {"relative runtime folder", fs::path("runtime"), data, data / "cache"},
      {"runtime folder in memory", fs::path("/dev/shm"), data, data / "cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "runtime folder in memory" && !shm_in_memory) continue;
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    EXPECT_EQ(spool_parent(c.data_dir), c.expected);
  }
  {
    ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", dir.c_str());
    EXPECT_EQ(spool_parent({}), dir);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Recording threads and a real pool spooling at once: every body is read back whole.
TEST(BodySpoolConcurrency, ParallelRecordingWithBackgroundSpooling) {
  char pattern[] = "/tmp/corvane-spool-test-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  {
    base::ThreadBlockingPool pool(2);
    Events events;
    TrafficStore::Options o;
    o.body_memory_budget_bytes = 256 * 1024;
    o.pool = &pool;
    o.spool.root = root;
    o.spool.segment_bytes = 64 * 1024;
    o.spool.disk_reserve_bytes = 0;
    TrafficStore store(events, std::move(o));
    constexpr int kThreads = 4, kEach = 150;
    std::vector<std::vector<std::pair<std::string, models::Bytes>>> recorded(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 gen(static_cast<uint32_t>(t));
        for (int i = 0; i < kEach; ++i) {
          const std::string id = store.next_request_id();
          auto body = random_bytes(gen() % 40000, gen());
          store.emit_request(request(id));
          store.emit_response(response(id, body));
          recorded[t].emplace_back(id, std::move(body));
          if (i % 50 == 0) store.get_all_summaries();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    pool.join();
    EXPECT_LE(store.body_memory_bytes(), 256u * 1024);
    for (const auto& list : recorded)
      for (const auto& [id, body] : list) {
        auto d = store.get_request_details(id);
        ASSERT_TRUE(d && d->response) << id;
        EXPECT_EQ(d->response->body, body) << id;
      }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace corvane::state
