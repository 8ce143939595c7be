// The traffic store: ids, trimming to the limit, re-recorded ids, sources and their limit, timings,
// search, WebSocket frames, coalesced source events, and many writers and readers at once.
#include "state/traffic/traffic_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/url.h"
#include "state/recording_event_sink.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using models::ToolName;

// Drives the traffic store through its whole life cycle: ids are handed out, requests and
// responses recorded and amended, old records trimmed, and the store cleared. Small builders make
// the records, and the fixture wires the store to a manual clock, a recording sink and a session
// observer, so a test can check the stored details, the events and the log lines of one call. A
// variant leaves the sink unconnected for the tests that record thousands of requests. The last
// two tests run many threads at once and check that totals still add up.
models::HttpRequest request(std::string id, std::string url = "https://api.test/x") {
  models::HttpRequest r;
  r.id = std::move(id);
  r.method = "GET";
  r.url = std::move(url);
  r.headers = {{"Host", "api.test"}};
  return r;
}

models::HttpResponse response(std::string id, uint16_t status = 200) {
  models::HttpResponse r;
  r.request_id = std::move(id);
  r.status = status;
  // Two bytes, which the response test expects back as a body size of 2.
  r.body = models::Bytes{'o', 'k'};
  return r;
}

models::WebSocketFrame frame(uint64_t seq = 0) {
  models::WebSocketFrame f;
  f.seq = seq;
  return f;
}

models::TimingInfo script_time(double ms) {
  models::TimingInfo t;
  t.script_ms = ms;
  return t;
}

// Stands in for the session recorder. An absent list of leaving ids means that everything goes,
// which is kept as "*" so a test can tell it from a list of named ids. The counters are atomic
// because the tests with several threads record through the same observer.
struct CountingSessions : SessionChangeObserver {
  std::atomic<int> changes{0};
  std::atomic<int> detaches{0};
  std::vector<std::string> last_leaving;  // the ids the last detach named; "*" for all
  void note_request_changed(std::string_view) override { ++changes; }
  void detach_pending_session_changes(std::optional<std::span<const std::string>> leaving) override {
    ++detaches;
    last_leaving =
        leaving ? std::vector<std::string>(leaving->begin(), leaving->end()) : std::vector<std::string>{"*"};
  }
};

struct TrafficStoreTest : ::testing::Test {
  explicit TrafficStoreTest(bool connect = true) {
    if (connect) events.connect(sink);
  }
  // Runs while the store, the last member, is being initialized, so the clock, the sessions and
  // the session id it refers to already exist. The session id is read through the callback, so a
  // test switches sessions by assigning the member.
  TrafficStore::Options options() {
    TrafficStore::Options o;
    o.clock = &clock;
    o.sessions = &sessions;
    o.active_session_id = [this] { return session; };
    o.is_this_machine = [](std::string_view host) { return host == "localhost" || host == "127.0.0.1"; };
    return o;
  }
  // Stores ids `first`..`last` and leaves `last` as the last id handed out. The last one is stored
  // before its id is counted, so filling never reaches a check with more than the limit stored.
  void fill(uint64_t first, uint64_t last) {
    // Seven hosts are enough to vary the sources while staying far below their limit, so only the
    // request limit comes into play.
    auto record = [&](uint64_t i) {
      store.emit_request(request(std::to_string(i), "http://h" + std::to_string(i % 7) + ".test/"));
    };
    for (uint64_t i = 1; i < last; ++i) {
      // Ids below the first are counted without being stored, which lets the id counter and the
      // number of stored requests differ: 51 to 10100 leaves the counter at 10100 with 10050
      // stored.
      store.next_request_id();
      if (i >= first) record(i);
    }
    record(last);
    store.next_request_id();
  }

  base::ManualClock clock;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  Events events;
  CountingSessions sessions;
  std::optional<std::string> session;
  TrafficStore store{events, options()};
};

struct QuietStoreTest : TrafficStoreTest {
  QuietStoreTest() : TrafficStoreTest(false) {}
};

TEST(CaptureTarget, HostAndDefaultPorts) {
  struct Case {
    std::string url;
    CaptureTarget want;
  } cases[] = {
      {"https://api.test/x", {"api.test", 443}}, {"http://api.test:8080/", {"api.test", 8080}},
      {"ws://api.test/", {"api.test", 80}},      {"wss://api.test/", {"api.test", 443}},
      {"ftp://files.test/", {"files.test", 21}}, {"HTTPS://Api.Test/", {"api.test", 443}},
      {"http://[::1]:9/", {"[::1]", 9}},         {"mailto:someone@test", {"unknown", std::nullopt}},
      {"not a url", {"unknown", std::nullopt}},
  };
  // An explicit port wins over the scheme's default, and scheme and host are read regardless of
  // case. A URL without a host, or a text that is no URL, gives "unknown" and no port.
  for (const auto& c : cases) EXPECT_EQ(CaptureTarget::parse(c.url), c.want) << c.url;
}

// Plain URLs are read without the URL parser; every one of these must still read as the parser
// reads it: hosts that are IPv4 addresses in other forms, punycode, odd dots and characters, ports
// written in other forms or out of range, and what may follow the authority.
TEST(CaptureTarget, EveryUrlReadsAsTheParserReadsIt) {
  // The reference reading, taken straight from the URL parser. Falling back to 443 or 80 is enough
  // here because the loops below use only https and http.
  auto by_parser = [](const std::string& url) {
    auto parsed = base::parse_url(url);
    if (!parsed) return CaptureTarget{"unknown", std::nullopt};
    CaptureTarget target;
    target.host = parsed->has_host() && !parsed->host().empty() ? std::string(parsed->host()) : "unknown";
    target.port = parsed->port() ? parsed->port() : (parsed->scheme() == "https" ? 443 : 80);
    return target;
  };
  const char* hosts[] = {"api.test",
                         "127.0.0.1",
                         "127.1",
                         "0x7f.0.0.1",
                         "1.2.3.04",
                         "256.1.1.1",
                         "1.2.3.4.",
                         "a..b",
                         "...",
                         ".",
                         "a.",
                         "-a-.b",
                         "xn--nxasmq6b.test",
                         "xn--a.test",
                         "1a.test",
                         "test.1a",
                         "a.0x",
                         "a.09",
                         "0.0.0.0",
                         "255.255.255.255",
                         "1.2.3",
                         "1.2.3.4.5",
                         "a_b.test",
                         "Api.test",
                         "a@b",
                         "u:p@h",
                         "h%41",
                         "h\\x",
                         "",
                         "a b",
                         "a\tb",
                         "0",
                         "09",
                         "4294967295",
                         "4294967296",
                         "a.b.c.1"};
  const char* ports[] = {"", ":", ":0", ":80", ":443", ":8080", ":65535", ":65536", ":0080", ":99999", ":1x"};
  const char* tails[] = {"", "/", "/p?q#f", "?q", "#f", "\\p", "/a:b@c"};
  // Checks 2 schemes, 36 hosts, 11 ports and 7 tails, 5544 URLs in all. The parts are combined
  // because they affect one another: in "u:p@h" followed by ":80", only the last colon starts a
  // port.
  for (const char* scheme : {"http://", "https://"})
    for (const char* host : hosts)
      for (const char* port : ports)
        for (const char* tail : tails) {
          const std::string url = std::string(scheme) + host + port + tail;
          EXPECT_EQ(CaptureTarget::parse(url), by_parser(url)) << url;
        }
}

TEST_F(TrafficStoreTest, IdsCountUpAndStartAgainAfterClear) {
  EXPECT_EQ(store.next_request_id(), "1");
  EXPECT_EQ(store.next_request_id(), "2");
  store.emit_request(request("2"));
  // Two ids were handed out but one request was stored, and the clear returns the stored count.
  EXPECT_EQ(store.clear_requests(), 1u);
  EXPECT_EQ(store.next_request_id(), "1");
  EXPECT_EQ(store.eviction_floor(), 1u);
  EXPECT_EQ(sink->payloads_of("proxy:cleared"), std::vector<std::string>{"null"});
}

TEST_F(QuietStoreTest, TrimRemovesTheOldestBackTo9900AndLogsIt) {
  fill(51, 10100);  // 10050 stored, ids 51..10100
  LogCapture logs;
  // The id counter stands at 10100, a multiple of a hundred, with 10050 stored, so the trim runs.
  // It removes 150 requests, ids 51 to 200, before the new one is stored, which is why the log
  // says 9900 and the count is then 9901.
  store.emit_request(request("extra"));
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "Request limit exceeded. Removed 150 old requests. Current count: 9900"));
  EXPECT_EQ(store.request_count(), 9901u);
  EXPECT_FALSE(store.get_request_details("200"));
  EXPECT_TRUE(store.get_request_details("201"));
  // The floor is the lowest numbered id still stored after the trim.
  EXPECT_EQ(store.eviction_floor(), 201u);
  EXPECT_EQ(sessions.detaches, 1);
  // The recorder hears exactly which requests go, oldest first.
  ASSERT_EQ(sessions.last_leaving.size(), 150u);
  EXPECT_EQ(sessions.last_leaving.front(), "51");
  EXPECT_EQ(sessions.last_leaving.back(), "200");
}

TEST_F(QuietStoreTest, TrimOnlyAtAHundredAndOnlyAboveTheLimit) {
  struct Case {
    uint64_t stored;
    uint64_t last_id;
    std::size_t after;  // count once one more request is recorded
  } cases[] = {
      {10000, 10000, 10001},  // at the limit: nothing trimmed
      {10001, 10100, 9901},   // one above: back to 9900
      {10050, 10050, 10051},  // no check between hundreds
  };
  for (const auto& c : cases) {
    // Clearing also restarts the ids, so each case fills from a counter at zero.
    store.clear_requests();
    // The second case stores ids 100 to 10100, which is 10001 requests; 101 are trimmed and the
    // extra one brings 9900 to 9901. The third has more than the limit stored, but its counter at
    // 10050 is no multiple of a hundred.
    fill(c.last_id - c.stored + 1, c.last_id);
    store.emit_request(request("extra"));
    EXPECT_EQ(store.request_count(), c.after) << c.stored << " at " << c.last_id;
  }
}

TEST_F(TrafficStoreTest, RecordingAnIdAgainReplacesTheRequestAndMergesTags) {
  session = "s-1";
  auto first = request("1");
  first.simulator = models::SimulatorDevice{"udid", "Phone", std::nullopt, models::SimulatorFamily::Phone};
  store.emit_request_with_tools(first, {ToolName::Breakpoint}, {});
  session = "s-2";
  auto second = request("1");
  second.method = "POST";
  // The second recording replaces the request itself but keeps the session, the capture sequence
  // and the simulator of the first. Tools are merged without duplicates, those already stored
  // coming first, and the source still counts one request, though both recordings are announced.
  store.emit_request_record(second, {ToolName::MapLocal, ToolName::Breakpoint}, {ToolName::Scripting}, true);

  auto d = store.get_request_details("1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->request.method, "POST");
  ASSERT_TRUE(d->request.simulator);  // kept from the first recording
  EXPECT_EQ(d->meta.request_tools, (std::vector{ToolName::Breakpoint, ToolName::MapLocal}));
  EXPECT_EQ(d->meta.response_tools, std::vector{ToolName::Scripting});
  EXPECT_TRUE(d->meta.failure);
  EXPECT_EQ(d->session_id, "s-1");
  EXPECT_EQ(d->capture_sequence, 1u);
  auto sources = store.get_sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0], (models::Source{"api.test", 1, true}));
  EXPECT_EQ(sink->payloads_of("proxy:request").size(), 2u);
}

TEST_F(TrafficStoreTest, ARepeatedRecordingNamingAnotherHostGivesItsSource) {
  store.emit_request(request("1", "http://before.test/"));
  store.emit_request(request("1", "https://after.test/"));  // an edited request
  store.emit_request(request("1", "https://after.test/"));  // and recorded again: counted no further
  auto sources = store.get_sources();
  std::sort(sources.begin(), sources.end(), [](auto& x, auto& y) { return x.host < y.host; });
  // The new host gets a count the first time the id names it, not the second. The earlier host
  // keeps its count of 1 although the stored request now names another.
  EXPECT_EQ(sources, (std::vector<models::Source>{{"after.test", 1, true}, {"before.test", 1, false}}));
}

TEST_F(TrafficStoreTest, SourcesKeyByHostAndTestTheSchemeAsWritten) {
  store.emit_request(request("1", "https://a.test/"));
  store.emit_request(request("2", "http://a.test:8080/"));
  store.emit_request(request("3", "HTTPS://b.test/"));
  auto sources = store.get_sources();
  std::sort(sources.begin(), sources.end(), [](auto& x, auto& y) { return x.host < y.host; });
  // The port is not part of the key, so 443 and 8080 on a.test make one source of two requests,
  // and its secure flag survives the later http one. The flag for b.test stays false because the
  // prefix is compared by case.
  EXPECT_EQ(sources, (std::vector<models::Source>{{"a.test", 2, true}, {"b.test", 1, false}}));
}

TEST_F(QuietStoreTest, SourceLimitDropsTheLeastUsed) {
  for (int i = 0; i < 1001; ++i) {
    // Every host but the last 50 gets a second request, so the 51 dropped are among the singles.
    store.emit_request(request("a" + std::to_string(i), "http://h" + std::to_string(i) + ".test/"));
    if (i < 951)
      store.emit_request(request("b" + std::to_string(i), "http://h" + std::to_string(i) + ".test/"));
  }
  LogCapture logs;
  // With 1001 sources stored, this recording first drops 51 of them, leaving 950, and then adds
  // its own host as number 951.
  store.emit_request(request("new", "http://new.test/"));
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "Source limit exceeded. Removed 51 low-traffic sources. Current count: 950"));
  auto sources = store.get_sources();
  EXPECT_EQ(sources.size(), 951u);
  // The 50 hosts recorded once all go, together with one recorded twice, so the new host is the
  // only source left with a single request.
  EXPECT_EQ(std::count_if(sources.begin(), sources.end(), [](auto& s) { return s.request_count == 1; }), 1);
}

TEST_F(TrafficStoreTest, InternalWhenAddressedToTheRunningCertificateServer) {
  store.emit_request(request("1", "http://localhost:8888/cert"));
  store.set_cert_server_port(8888);
  store.emit_request(request("2", "http://localhost:8888/cert"));
  store.emit_request(request("3", "http://elsewhere.test:8888/cert"));
  // The mark is set at recording: the first request came before the port was known and stays
  // unmarked. The third has the right port, but its host isn't one that the fixture names as this
  // machine.
  EXPECT_FALSE(store.get_request_details("1")->internal);
  EXPECT_TRUE(store.get_request_details("2")->internal);
  EXPECT_FALSE(store.get_request_details("3")->internal);
}

TEST(MergeTiming, FillsGapsAndAddsPauses) {
  models::TimingInfo stored;
  stored.dns_resolution_ms = 4;
  stored.script_ms = 2;
  models::TimingInfo given;
  given.dns_resolution_ms = 7;
  given.script_ms = 3;
  given.tcp_connect_ms = 1;
  given.breakpoint_ms = 9;
  // A value already stored stays, so DNS keeps 4 and not 7, and a missing one is taken over, as
  // with the connect time of 1. Script time is added up, 2 and 3 making 5.
  merge_timing_into(stored, given);
  EXPECT_EQ(stored.dns_resolution_ms, 4);
  EXPECT_EQ(stored.script_ms, 5);
  EXPECT_EQ(stored.tcp_connect_ms, 1);
  EXPECT_EQ(stored.breakpoint_ms, 9);
}

TEST_F(TrafficStoreTest, ResponsesAndSetters) {
  store.emit_request(request("1"));
  store.set_remote_address("1", "10.0.0.1:443");
  store.set_http_version("1", "HTTP/2");
  store.emit_response_with_answering_rule(response("1"), models::AnsweringRule{"rule", std::nullopt});
  EXPECT_TRUE(store.get_request_details("1")->meta.answering_rule);
  store.emit_response(response("1", 404));
  auto d = store.get_request_details("1");
  EXPECT_FALSE(d->meta.answering_rule);  // a plain response clears the earlier rule
  EXPECT_EQ(d->response->status, 404);
  EXPECT_EQ(d->response_body_size, 2u);

  auto events = sink->payloads_of("proxy:response");
  ASSERT_EQ(events.size(), 2u);
  // The address was set on the request earlier, yet the response event carries it, along with the
  // size of the body in place of the body itself.
  EXPECT_NE(events[1].find("\"remoteAddress\":\"10.0.0.1:443\""), std::string::npos) << events[1];
  EXPECT_EQ(events[1].find("\"body\""), std::string::npos) << events[1];
  EXPECT_NE(events[1].find("\"bodySize\":2"), std::string::npos) << events[1];

  store.merge_timing("1", script_time(2));
  store.merge_timing("1", script_time(3));
  EXPECT_EQ(store.get_request_details("1")->meta.timing->script_ms, 5);
  store.mark_request_answered_by_origin("1");
  EXPECT_TRUE(store.get_request_details("1")->answered_by_origin);
}

TEST_F(TrafficStoreTest, UnknownIdsAreLoggedOrPassedOver) {
  LogCapture logs;
  store.set_http_version("9", "HTTP/1.1");
  store.set_remote_address("9", "x");
  store.add_request_tools("9", {ToolName::Repeat}, {});
  store.update_request_body_streamed("9", {1});
  store.set_timing("9", {});
  // A response for an unknown id is not stored, but its event is still sent.
  store.emit_response(response("9"));
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Cannot set HTTP version for request 9: request not found"));
  EXPECT_TRUE(
      logs.contains(spdlog::level::warn, "Cannot set remote address for request 9: request not found"));
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Cannot add tools to request 9: request not found"));
  EXPECT_TRUE(logs.contains(spdlog::level::debug,
                            "Cannot update streamed body for request 9: request no longer tracked"));
  EXPECT_EQ(store.request_count(), 0u);
  EXPECT_EQ(sink->payloads_of("proxy:response").size(), 1u);  // announced all the same
}

TEST_F(TrafficStoreTest, ToolMarksAndStreamedBodiesAnnounceTheStoredRow) {
  store.emit_request(request("1"));
  store.add_request_tools("1", {ToolName::Repeat}, {ToolName::Repeat});
  store.update_request_body_streamed("1", {'a', 'b', 'c'});
  auto rows = sink->payloads_of("proxy:request");
  // One row each for the recording, the tool mark and the streamed body. The later two rows show
  // the updated record, so the three streamed bytes appear as a request size of 3.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[1].find("\"requestTools\":[\"repeat\"]"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("\"requestSize\":3"), std::string::npos) << rows[2];
}

TEST_F(TrafficStoreTest, RemoveRequestsTalliesSourcesAndAnnouncesOnlyWhatWasStored) {
  for (int i = 1; i <= 5; ++i) store.emit_request(request(std::to_string(i), "http://five.test/"));
  // Neither an empty list nor one with only unknown ids may send an event.
  store.remove_requests({});
  store.remove_requests({"x", "y"});
  EXPECT_TRUE(sink->payloads_of("proxy:requests-removed").empty());

  // The unknown id is left out of the event while the others keep their order. The source falls
  // from 5 to 2, and it disappears once its last two requests are removed.
  store.remove_requests({"1", "x", "2", "3"});
  EXPECT_EQ(sink->payloads_of("proxy:requests-removed"), std::vector<std::string>{R"(["1","2","3"])"});
  EXPECT_EQ(store.get_sources(), (std::vector<models::Source>{{"five.test", 2, false}}));
  store.remove_requests({"4", "5"});
  EXPECT_TRUE(store.get_sources().empty());
}

TEST_F(TrafficStoreTest, ClearUsesTheMarkersLockForTheIdReset) {
  store.next_request_id();
  bool reset_inside = false;
  // The store hands over the id reset as a function, and the callback decides when to run it. This
  // lets a caller hold its own lock around the reset, so that nobody sees restarted ids beside old
  // markers.
  store.clear_requests([&](const std::function<void()>& reset_ids) {
    reset_ids();
    reset_inside = true;
  });
  EXPECT_TRUE(reset_inside);
  EXPECT_EQ(store.next_request_id(), "1");
}

TEST_F(TrafficStoreTest, SearchMatchesHeadersAndUtf8Bodies) {
  auto a = request("a");
  a.headers = {{"Content-Type", "Application/JSON"}};
  a.body = models::Bytes{'H', 'e', 'l', 'l', 'o'};
  auto b = request("b");
  b.headers = {};
  b.body = models::Bytes{0xff, 'h', 'e', 'l', 'l', 'o'};  // not UTF-8: never searched
  store.emit_request(a);
  store.emit_request(b);
  auto r = response("b");
  r.headers = {{"X-Trace", "hello"}};
  store.emit_response(r);

  struct Case {
    std::string query;
    bool requests, responses;
    std::vector<std::string> want;
  } cases[] = {
      {"content-type: application/json", true, true, {"a"}},
      {"HELLO", true, false, {"a"}},
      {"hello", true, true, {"a", "b"}},
      {"hello", false, true, {"b"}},
      {"type:application", true, true, {}},
  };
  for (const auto& c : cases) {
    // Headers are searched as name, colon, space and value without regard to case, so
    // "type:application" without the space finds nothing. Request b is found only through its
    // response header, because its own body isn't valid UTF-8; that is why "hello" gives just b
    // when only responses are searched.
    auto got = store.search_body_content(c.query, c.requests, c.responses);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST_F(TrafficStoreTest, WebSocketFramesAreBoundedAndNeverOutliveTheirRequest) {
  store.emit_request(request("1", "wss://ws.test/"));
  // One frame more than the bound: the oldest is dropped from the store, but each of the 5001
  // frames is announced.
  for (uint64_t seq = 1; seq <= 5001; ++seq) store.record_websocket_frame("1", frame(seq));
  auto frames = store.get_websocket_frames("1");
  ASSERT_EQ(frames.size(), 5000u);
  EXPECT_EQ(frames.front().seq, 2u);
  EXPECT_EQ(frames.back().seq, 5001u);
  EXPECT_EQ(sink->payloads_of("proxy:websocket-frame").size(), 5001u);

  sink->clear();
  // Frames are refused both for an id that was never recorded and for one whose request has been
  // cleared; they are neither stored nor announced, so no frames are kept without a request.
  store.record_websocket_frame("never", frame());
  store.clear_requests();
  store.record_websocket_frame("1", frame());
  EXPECT_TRUE(store.get_websocket_frames("1").empty());
  EXPECT_TRUE(store.get_websocket_frames("never").empty());
  EXPECT_TRUE(sink->payloads_of("proxy:websocket-frame").empty());
}

TEST_F(TrafficStoreTest, TunnelCloseIsAnnouncedForAnyId) {
  store.emit_request(request("1"));
  models::TunnelStats stats{10, 20, {}};
  store.record_tunnel_closed("1", stats);
  store.record_tunnel_closed("9", stats);
  EXPECT_EQ(store.get_request_details("1")->meta.tunnel_stats, stats);
  auto closed = sink->payloads_of("proxy:tunnel-closed");
  ASSERT_EQ(closed.size(), 2u);
  // The unknown id has no record to hold the stats, but its event goes out with them. Only the
  // start of the payload is compared.
  EXPECT_EQ(closed[1].find(R"({"requestId":"9","bytesUpstream":10,"bytesDownstream":20,)"), 0u) << closed[1];
}

TEST_F(TrafficStoreTest, SourcesEmitterCoalescesABurstIntoOneEvent) {
  auto& emitter = store.sources_emitter();
  store.emit_request(request("1", "http://a.test/"));
  clock.advance(5ms);
  store.emit_request(request("2", "http://b.test/"));
  clock.advance(4ms);
  store.emit_request(request("3", "http://a.test/"));
  // The changes came at 0, 5 and 9 ms, so the clock now stands at 49. The delay runs from the
  // first change and not the last, so one more millisecond is enough, and a steady burst can't put
  // the event off for ever.
  clock.advance(40ms);
  EXPECT_FALSE(emitter.tick());  // 49 ms after the first change
  clock.advance(1ms);
  EXPECT_TRUE(emitter.tick());
  // Nothing has changed since the event, so there is nothing more to send.
  EXPECT_FALSE(emitter.tick());
  ASSERT_EQ(sink->payloads_of("proxy:sources").size(), 1u);
  EXPECT_NE(sink->payloads_of("proxy:sources")[0].find("\"requestCount\":2"), std::string::npos);
}

TEST_F(TrafficStoreTest, SourcesEmitterTaskStartsOnceAndRunsOnTheClock) {
  EXPECT_TRUE(store.start_sources_emitter());
  EXPECT_FALSE(store.start_sources_emitter());
  store.emit_request(request("1", "http://a.test/"));
  // The task waits on the manual clock; moving it past the delay lets it emit.
  while (sink->payloads_of("proxy:sources").empty()) {
    // The clock is moved again and again because one step could come before the task has begun to
    // wait. The extra steps add no event, since there was only one change to announce.
    clock.advance(50ms);
    std::this_thread::yield();
  }
  EXPECT_EQ(sink->payloads_of("proxy:sources").size(), 1u);
}

TEST_F(QuietStoreTest, ManyWritersAndReadersAtOnce) {
  constexpr int kWriters = 8;
  constexpr int kEach = 500;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = store.next_request_id();
        // The request has to be recorded before the calls below, which find it by its id.
        store.emit_request(request(id, "http://host" + std::to_string(w) + ".test/"));
        store.add_request_tools(id, {ToolName::Repeat}, {});
        store.set_timing(id, script_time(1));
        store.record_websocket_frame(id, frame());
        store.emit_response(response(id));
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      for (const auto& row : store.get_all_summaries()) ASSERT_FALSE(row.id.empty());
      store.get_sources();
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the writers are joined, so the reader can go on listing rows throughout their
  // work.
  done = true;
  reader.join();

  // The 8 writers store 500 each, and 4000 is below the trimming limit, so no record may be
  // missing.
  EXPECT_EQ(store.request_count(), std::size_t{kWriters * kEach});
  std::set<uint64_t> sequences;
  store.for_each_request([&](const models::RequestDetails& d) {
    sequences.insert(d.capture_sequence);
    EXPECT_TRUE(d.response);
    EXPECT_EQ(d.meta.request_tools, std::vector{ToolName::Repeat});
  });
  // A set drops duplicates, so its full size shows that no two requests share a capture sequence.
  EXPECT_EQ(sequences.size(), std::size_t{kWriters * kEach});
  uint64_t counted = 0;
  for (const auto& s : store.get_sources()) counted += s.request_count;
  EXPECT_EQ(counted, uint64_t{kWriters * kEach});
}

TEST_F(QuietStoreTest, ConcurrentRecordingsOfOneIdKeepOneRecordCountedOnce) {
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w)
    threads.emplace_back([&] {
      // The eight threads record the same 200 ids, 1600 recordings in all. Checking for an id and
      // counting its source must be one step, or two threads could both take it as new and push
      // the count above 200.
      for (int i = 0; i < 200; ++i) store.emit_request(request(std::to_string(i), "http://same.test/"));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.request_count(), 200u);
  EXPECT_EQ(store.get_sources(), (std::vector<models::Source>{{"same.test", 200, false}}));
}

}  // namespace
}  // namespace corvane::state
