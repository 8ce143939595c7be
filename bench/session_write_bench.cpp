// The session database's batch write, as the recording writer calls it once per recording and
// flush: 250 exchanges with 2 KiB bodies in one transaction.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "base/clock.h"
#include "storage/session_repository.h"

namespace {

namespace fs = std::filesystem;
using corvane::models::RequestDetails;
using corvane::storage::EntryWrite;
using corvane::storage::SessionDatabase;

RequestDetails sample(uint64_t i) {
  RequestDetails d;
  d.request.id = std::to_string(i);
  d.request.method = "POST";
  d.request.url = fmt::format("https://api.example.test/v1/items/{}?page=2", i);
  d.request.headers = {{"Host", "api.example.test"}, {"Content-Type", "application/json"}};
  d.request.body = std::vector<uint8_t>(2048, 'q');
  d.response.emplace();
  d.response->request_id = d.request.id;
  d.response->status = 200;
  d.response->headers = {{"Content-Type", "application/json"}, {"Content-Length", "2048"}};
  d.response->body = std::vector<uint8_t>(2048, 'r');
  d.capture_sequence = i;
  return d;
}

void BM_SessionWriteEntries250(benchmark::State& state) {
  // On disk, not in a RAM-backed /tmp: the commit's cost is part of the figure.
  const fs::path dir = fs::path("/var/tmp") / fmt::format("corvane-session-bench-{}", ::getpid());
  fs::create_directories(dir);
  {
    auto db = SessionDatabase::open(dir, corvane::base::real_clock());
    if (!db) {
      state.SkipWithError("cannot open the session database");
      return;
    }
    auto session = (*db)->create_session("bench", R"({"kind":"all"})");
    std::vector<RequestDetails> batch;
    for (uint64_t i = 0; i < 250; ++i) batch.push_back(sample(i));
    uint64_t next = 0;
    for (auto _ : state) {
      std::vector<EntryWrite> writes;
      writes.reserve(batch.size());
      for (auto& d : batch) writes.push_back({fmt::format("bench:{}", ++next), &d});
      auto outcome = (*db)->write_entries(session->id, writes, {}, UINT64_MAX);
      if (!outcome) state.SkipWithError("write failed");
      benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations() * 250);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SessionWriteEntries250)->Unit(benchmark::kMillisecond);

}  // namespace
