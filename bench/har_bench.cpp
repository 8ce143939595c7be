// HAR export of a stored session, as the state runs it: pages from "sessions.db" on the blocking pool,
// entries streamed into the file. Reports entries per second and the process's peak resident memory
// during the export (the peak is reset just before it), beside the resident memory before it.
//
//   corvane_bench --benchmark_filter=HarExport
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "har/export.h"
#include "models/json_form.h"
#include "process_memory.h"
#include "scratch_dir.h"
#include "storage/session_repository.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

using corvane::bench::scratch_dir;

using bench::reset_peak_rss;
using bench::status_mib;

// A JSON text of about `bytes` bytes: an object of many small members, some of them sensitive.
std::string json_body(std::size_t bytes, int seed) {
  std::string out = "{";
  for (int i = 0; out.size() + 64 < bytes; ++i) {
    out += fmt::format(R"("field{}":"value {} of entry {}",)", i, i * 7, seed);
    if (i % 16 == 0) out += fmt::format(R"("token{}":"tk-{}-{}",)", i, seed, i);
  }
  out += R"("end":true})";
  return out;
}

models::RequestDetails bench_exchange(int i, const std::string& body) {
  models::RequestDetails d;
  d.request.id = std::to_string(i);
  d.request.method = "POST";
  d.request.url = fmt::format("https://api.example.com/v1/items/{}?page={}&token=abc{}", i, i % 7, i);
  d.request.headers = {{"Host", "api.example.com"},
                       {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.abc"},
                       {"Content-Type", "application/json"},
                       {"Cookie", "session=abc; theme=dark"}};
  d.request.body = models::to_bytes(R"({"query":"items","limit":50})");
  d.request.timestamp = *base::Timestamp::from_unix(1'714'555'812 + i, 345'000'000);
  d.request.status = models::RequestStatus::Completed;
  d.response = models::HttpResponse{
      std::to_string(i),   200, {{"Content-Type", "application/json"}}, models::to_bytes(body),
      d.request.timestamp, {}};
  d.meta.timing = models::TimingInfo{};
  d.meta.timing->ttfb_ms = 12.5;
  d.meta.remote_address = "93.184.216.34:443";
  d.meta.http_version = "HTTP/2";
  return d;
}

struct StoredSession {
  fs::path dir;
  std::shared_ptr<storage::SessionDatabase> db;
  std::string id;
};

StoredSession store(int entries, std::size_t body_bytes) {
  static const base::ManualClock clock;
  StoredSession s{scratch_dir(), nullptr, {}};
  s.db = storage::SessionDatabase::open(s.dir, clock).value();
  s.id = s.db->create_session("Bench", R"({"kind":"all"})").value().id;
  const int batch = body_bytes > 1'000'000 ? 4 : 500;
  for (int first = 0; first < entries; first += batch) {
    std::vector<models::RequestDetails> details;
    for (int i = first; i < std::min(entries, first + batch); ++i)
      details.push_back(bench_exchange(i, json_body(body_bytes, i)));
    std::vector<storage::EntryWrite> writes;
    for (auto& d : details) writes.push_back({"run:" + d.request.id, &d});
    if (!s.db->write_entries(s.id, writes, {}, 25'000)) std::abort();
  }
  return s;
}

void BM_HarExportSession(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const auto body_bytes = static_cast<std::size_t>(state.range(1));
  const bool sanitize = state.range(2) != 0;
  StoredSession session = store(entries, body_bytes);

  base::ThreadBlockingPool pool(2);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const storage::SessionRepository repository(session.db, pool);

  double seconds = 0, baseline = 0, peak = 0;
  for (auto _ : state) {
    baseline = status_mib("VmRSS:");
    reset_peak_rss();
    const auto started = std::chrono::steady_clock::now();
    har::export_::EntryPageReader pages = [&](uint64_t after, uint64_t limit) {
      return repository.list_entries_page(session.id, after, limit, har::export_::kPageBodyBudgetBytes);
    };
    auto done = boost::asio::co_spawn(
        io, har::export_::export_entry_pages(pool, pages, session.dir / "bench.har", "Bench", sanitize),
        boost::asio::use_future);
    const auto written = done.get();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    peak = status_mib("VmHWM:");
    if (!written || *written != static_cast<uint64_t>(entries)) state.SkipWithError("export failed");
  }
  work.reset();
  runner.join();

  state.counters["entries_per_s"] = entries / seconds;
  state.counters["rss_before_MiB"] = baseline;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["peak_above_MiB"] = peak - baseline;
  state.counters["file_MiB"] =
      static_cast<double>(fs::file_size(session.dir / "bench.har")) / (1024.0 * 1024.0);
  session.db.reset();
  fs::remove_all(session.dir);
}
// Entries, body bytes, sanitised. The 2,500 run comes first so that the 25,000 run's peak is measured
// in the same process after it.
BENCHMARK(BM_HarExportSession)
    ->Args({2'500, 2'048, 1})
    ->Args({25'000, 2'048, 1})
    ->Args({2'500, 2'048, 0})
    ->Args({25'000, 2'048, 0})
    ->Args({200, 4 * 1024 * 1024, 0})
    ->Args({200, 4 * 1024 * 1024, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// One entry of the session above, built and written to text: the share of the export that is CPU work.
void BM_HarEntry(benchmark::State& state) {
  const bool sanitize = state.range(0) != 0;
  const auto details = bench_exchange(1, json_body(2'048, 1));
  std::string out;
  for (auto _ : state) {
    out.clear();
    models::json_form::append_compact(out, har::export_::entry_from_details(details, sanitize));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HarEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
