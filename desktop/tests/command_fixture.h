#pragma once
// An application state for the command-body tests: a scratch HOME with the data directory under
// it, a runtime and blocking pool of its own, a recording event sink, and helpers that capture
// exchanges the way the proxy records them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "base/timestamp.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/app_state_support.h"
#include "state/recording_event_sink.h"
#include "state/traffic/traffic_store.h"
#include "support/runtime.h"

namespace corvane::commands::testing {

namespace fs = std::filesystem;

// The record's JSON as the dispatcher writes it.
template <class T>
nlohmann::json json_of(const T& value) {
  return nlohmann::json::parse(models::json_form::write_compact(value));
}

template <class T>
T read_as(std::string_view json) {
  auto value = models::json_form::from_json_text<T>(json);
  EXPECT_TRUE(value) << json << ": " << (value ? "" : value.error());
  return value ? std::move(*value) : T{};
}

// Runs each job at once on the poster's thread: the files an operation saves have landed when it
// returns.
class InlinePool final : public base::BlockingPool {
 public:
  void post(Job job) override { job(); }
};

class CommandFixture : public ::testing::Test {
 protected:
  // With `inline_saves`, blocking work runs on the calling thread.
  explicit CommandFixture(bool inline_saves = false) {
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    options.pool = inline_saves ? static_cast<base::BlockingPool*>(&inline_pool_) : &pool_;
    state_ = state::AppState::create(home_.data_dir(), options);
    state_->events().connect(sink_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.run(std::move(work));
  }

  // A request as the proxy stores it first; its id.
  std::string capture(const std::string& url, std::optional<std::string> body = std::nullopt,
                      models::HeaderList headers = {{"Host", "x"}}) {
    models::HttpRequest r;
    r.id = state_->traffic().next_request_id();
    r.method = "GET";
    r.url = url;
    r.headers = std::move(headers);
    if (body) r.body = models::to_bytes(*body);
    r.timestamp = base::Timestamp::now(state_->clock());
    state_->traffic().emit_request(r);
    return r.id;
  }
  void respond(const std::string& id, std::optional<std::string> body, models::HeaderList headers = {},
               uint16_t status = 200) {
    models::HttpResponse r;
    r.request_id = id;
    r.status = status;
    r.headers = std::move(headers);
    if (body) r.body = models::to_bytes(*body);
    r.timestamp = base::Timestamp::now(state_->clock());
    state_->traffic().emit_response(std::move(r));
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->emitted()) out.push_back(e.event);
    return out;
  }
  std::size_t count_of(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& e : sink_->emitted()) n += e.event == event;
    return n;
  }
  void forget_events() { sink_->clear(); }

  corvane::testing::Runtime runtime_{2};
  base::ThreadBlockingPool pool_{4};
  InlinePool inline_pool_;
  state::testing::ScratchHome home_;
  std::shared_ptr<state::RecordingEventSink> sink_ = std::make_shared<state::RecordingEventSink>();
  std::shared_ptr<state::AppState> state_;
};

}  // namespace corvane::commands::testing
