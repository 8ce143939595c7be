#pragma once
// One IPC call as the shell hands it over: the command name, its arguments (a JSON object, or raw
// bytes when the page sent binary data), the label of the calling window, and the responder that
// carries its one answer back to the page from whichever thread finishes the call.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::ipc {

using Bytes = std::vector<uint8_t>;
using Payload = std::variant<nlohmann::json, Bytes>;

// The one answer of a call: the JSON text of the result, or the JSON text of the failure value. A
// command whose answer is binary succeeds with `bytes` instead, which the page receives as an
// ArrayBuffer, never as text; `json` is then empty.
struct Answer {
  Answer() = default;
  Answer(bool ok, std::string json, std::optional<Bytes> bytes = std::nullopt)
      : ok(ok), json(std::move(json)), bytes(std::move(bytes)) {}

  bool ok = false;
  std::string json;
  std::optional<Bytes> bytes;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Delivers a call's answer exactly once. Safe to use from any thread; a responder dropped without
// answering (a task torn down with the runtime) still answers, so no page call waits for ever.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    if (state_) answer({false, R"("the call ended without an answer")"});
  }

  void resolve(std::string json) { answer({true, std::move(json)}); }
  void reject(std::string json) { answer({false, std::move(json)}); }
  void resolve_bytes(Bytes bytes) { answer({true, {}, std::move(bytes)}); }
  // Returns false when the call was already answered; the second answer is dropped.
  bool answer(Answer a) {
    if (!state_ || state_->answered.exchange(true)) return false;
    auto deliver = std::move(state_->deliver);
    state_.reset();
    if (deliver) deliver(std::move(a));
    return true;
  }
  bool answered() const { return !state_; }

 private:
  struct State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    std::atomic<bool> answered{false};
    Deliver deliver;
  };
  std::shared_ptr<State> state_;
};

struct Call {
  std::string name;
  Payload args = nlohmann::json::object();
  std::string window_label;
  Responder responder;
};

}  // namespace corvane::ipc
