#pragma once
// An application state for the traffic-session tests: a scratch data folder, a runtime of its own,
// a recording event sink, and helpers that capture exchanges the way the proxy does and read
// "sessions.db" back through a connection of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "models/json_text_read.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/app_state_support.h"
#include "state/recording_event_sink.h"
#include "state/sessions/session_recorder.h"
#include "state/sessions/sessions.h"
#include "state/traffic/traffic_store.h"
#include "storage/session_repository.h"
#include "storage/sqlite/sqlite.h"
#include "support/eventually.h"
#include "support/runtime.h"

namespace corvane::state::testing {

using corvane::testing::eventually;

inline sessions::SessionScope scope_of(std::string_view json) {
  auto scope = models::json_form::from_json_text<sessions::SessionScope>(json);
  EXPECT_TRUE(scope) << json;
  return scope ? std::move(*scope) : sessions::SessionScope{};
}

class SessionFixture : public ::testing::Test {
 protected:
  // On the manual clock, or on the real one for tests of the running proxy.
  explicit SessionFixture(bool manual_clock = true,
                          std::optional<uint64_t> detached_body_budget = std::nullopt) {
    AppStateOptions options;
    if (manual_clock) options.clock = &clock_;
    options.detached_session_body_budget_bytes = detached_body_budget;
    options.executor = runtime_.executor();
    options.pool = &pool_;
    options.session_writer_pool = &writer_pool_;
    state_ = AppState::create(home_.data_dir(), options);
    state_->events().connect(sink_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.run(std::move(work));
  }

  // A request as the proxy stores it first; its id.
  std::string capture(const std::string& url, std::optional<std::string> client = std::nullopt) {
    models::HttpRequest r;
    r.id = state_->traffic().next_request_id();
    r.method = "GET";
    r.url = url;
    r.headers = {{"Host", "x"}};
    r.timestamp = base::Timestamp::now(state_->clock());
    r.client = std::move(client);
    state_->traffic().emit_request(r);
    return r.id;
  }
  void respond(const std::string& id, uint16_t status, std::string body = "ok") {
    models::HttpResponse r;
    r.request_id = id;
    r.status = status;
    r.body = models::Bytes(body.begin(), body.end());
    r.timestamp = base::Timestamp::now(state_->clock());
    state_->traffic().emit_response(std::move(r));
  }

  sessions::SessionSummary create(const std::string& name, std::string_view scope,
                                  sessions::SessionCapture capture = sessions::SessionCapture::New,
                                  std::optional<uint64_t> stop_after = std::nullopt) {
    sessions::CreateSessionInput input;
    input.name = name;
    input.scope = scope_of(scope);
    input.capture = capture;
    input.stop_after_secs = stop_after;
    auto created = run(state_->create_session(std::move(input)));
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created ? std::move(*created) : sessions::SessionSummary{};
  }
  std::vector<sessions::SessionRequestSummary> entries(const std::string& session_id) {
    auto listed = run(state_->get_session_requests(session_id));
    EXPECT_TRUE(listed);
    return listed ? std::move(*listed) : std::vector<sessions::SessionRequestSummary>{};
  }
  std::vector<std::string> original_ids(const std::string& session_id) {
    std::vector<std::string> out;
    for (const auto& e : entries(session_id)) out.push_back(e.original_request_id);
    return out;
  }
  void flush() { run(state_->flush_session_recordings()); }
  bool recording(const std::string& session_id) {
    return state_->session_recorder().recording(session_id) != nullptr;
  }
  session_recorder::RecorderStats stats() const { return state_->session_recorder().stats(); }

  // "sessions.db" through a connection of the test's own; the state must have opened it.
  storage::sqlite::Connection database() {
    auto connection = storage::sqlite::Connection::open((home_.data_dir() / "sessions.db").string(), false);
    if (!connection) throw std::runtime_error("sessions.db is not there: " + connection.error().full());
    connection->set_busy_timeout(std::chrono::seconds(10));
    return std::move(*connection);
  }

  // First, so it outlives the runtime whose sleeping timers are subscribed to it.
  base::ManualClock clock_;
  ScratchHome home_;
  // The state's pools, ended after the runtime and before the clock: the writer's last database
  // work (the list a flush or a stop announces) may still be handed to them when a test has seen
  // what it waited for, and it reads the clock; its answer to a runtime already gone is dropped.
  base::ThreadBlockingPool pool_{4};
  base::ThreadBlockingPool writer_pool_{1};
  corvane::testing::Runtime runtime_{2};
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<AppState> state_;
};

}  // namespace corvane::state::testing
