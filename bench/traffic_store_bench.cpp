// The traffic store on the paths that run for every proxied request and every list refresh.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "state/events.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/traffic_store.h"

namespace {

using corvane::models::HttpRequest;
using corvane::models::HttpResponse;
using corvane::state::Events;
using corvane::state::TrafficStore;

HttpRequest sample_request(std::string id, int host) {
  HttpRequest r;
  r.id = std::move(id);
  r.method = "GET";
  r.url = "https://api" + std::to_string(host) + ".example.test/v1/items?page=2";
  r.headers = {{"Host", "api.example.test"}, {"Accept", "application/json"}, {"User-Agent", "bench/1.0"}};
  return r;
}

HttpResponse sample_response(std::string id) {
  HttpResponse r;
  r.request_id = std::move(id);
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}, {"Content-Length", "512"}};
  r.body = std::vector<uint8_t>(512, 'x');
  return r;
}

// Takes every event and keeps nothing, so the bench pays for building payloads, not for storing them.
struct DiscardingSink final : corvane::state::EventSink {
  std::expected<void, std::string> emit_json(std::string_view, std::string payload) override {
    benchmark::DoNotOptimize(payload.data());
    return {};
  }
  void proxy_status_changed() override {}
  void menus_changed() override {}
  void close_breakpoint_editor(std::string_view) override {}
  std::expected<void, std::string> show_health_notification(const corvane::health::HealthEvent&) override {
    return {};
  }
};

// One exchange as the pipeline records it: id, request, HTTP version, response; with a sink
// connected, so the row and its JSON are built as in the running program. The threads share one
// store, as the proxy's tasks do; it stays full and trims as it goes.
void BM_RecordExchange(benchmark::State& state) {
  struct Shared {
    Shared() { events.connect(std::make_shared<DiscardingSink>()); }
    Events events;
    TrafficStore store{events, {}};
  };
  static Shared shared;
  TrafficStore& store = shared.store;
  int n = state.thread_index();
  for (auto _ : state) {
    std::string id = store.next_request_id();
    store.emit_request(sample_request(id, n++ % 50));
    store.set_http_version(id, "HTTP/1.1");
    store.emit_response(sample_response(id));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordExchange)->Threads(1)->Threads(4)->UseRealTime();

// The request list refresh over a full store.
void BM_AllSummariesOf10000(benchmark::State& state) {
  Events events;
  TrafficStore store(events, {});
  for (int i = 0; i < 10000; ++i) {
    std::string id = store.next_request_id();
    store.emit_request(sample_request(id, i % 50));
    store.emit_response(sample_response(id));
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.get_all_summaries());
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AllSummariesOf10000)->Unit(benchmark::kMillisecond);

// A capture session's counts over a full store: one pass over every shard, half the requests in it.
void BM_SessionSummaryOf10000(benchmark::State& state) {
  struct Owner {
    Events events;
    TrafficStore store{events, [this] {
                         TrafficStore::Options o;
                         o.active_session_id = [this] { return sessions.active_capture_session_id(); };
                         return o;
                       }()};
    corvane::state::CaptureSessions sessions{store};
  } owner;
  std::string session;
  for (int i = 0; i < 10000; ++i) {
    if (i == 5000) session = owner.sessions.start_capture_session("bench")->session.id;
    std::string id = owner.store.next_request_id();
    owner.store.emit_request_with_tools(sample_request(id, i % 50), {},
                                        {corvane::models::ToolName::MapLocal});
    owner.store.emit_response(sample_response(id));
  }
  for (auto _ : state) benchmark::DoNotOptimize(owner.sessions.summarize_session_requests(session));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_SessionSummaryOf10000)->Unit(benchmark::kMillisecond);

}  // namespace
