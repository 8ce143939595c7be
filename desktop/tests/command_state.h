#pragma once
// A real application state in a scratch data folder for the command-body tests: its own runtime and
// blocking pool, the system proxy and the credential store as recording stand-ins, and a sink that
// keeps every event. Answers are compared in their JSON form, as the front end receives them.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blocking_pool.h"
#include "error/proxy_error.h"
#include "models/json_form.h"
#include "platform/credential_store.h"
#include "platform/system_proxy.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/events.h"
#include "state/recording_event_sink.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/runtime.h"

namespace corvane::commands::testing {

template <class T>
nlohmann::json as_json(const T& value) {
  return nlohmann::json::parse(models::json_form::write_compact(value));
}
inline nlohmann::json as_json(const error::ProxyError& error) {
  return error.to_json();
}

// The machine's proxy settings as a stand-in: records the calls, answers as told, and can throw as a
// worker that fails outright would.
class ScriptedSystemProxy final : public platform::SystemProxy {
 public:
  std::expected<void, std::string> configure(std::string_view host, uint16_t port) override {
    std::lock_guard lock(mu);
    if (throw_text) throw std::runtime_error(*throw_text);
    configured.emplace_back(std::string(host), port);
    return answer;
  }
  std::expected<void, std::string> reset() override {
    std::lock_guard lock(mu);
    if (throw_text) throw std::runtime_error(*throw_text);
    ++resets;
    return answer;
  }

  std::mutex mu;
  std::expected<void, std::string> answer;
  std::optional<std::string> throw_text;
  std::vector<std::pair<std::string, uint16_t>> configured;
  int resets = 0;
};

// Held by every test that may start the certificate server: such tests run as separate processes,
// and the server prefers one fixed port, so a test that expects that port free or its own must not
// meet another test's server there.
class CertServerPortLock {
 public:
  CertServerPortLock()
      : fd_(::open("/tmp/corvane-tests-cert-server-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~CertServerPortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CertServerPortLock(const CertServerPortLock&) = delete;
  CertServerPortLock& operator=(const CertServerPortLock&) = delete;

 private:
  int fd_;
};

class CommandState : public ::testing::Test {
 protected:
  CommandState() { build(); }
  ~CommandState() override { state_.reset(); }

  // A fresh state over the same data folder, as after a restart; `adjust` changes the options.
  void build(const std::function<void(state::AppStateOptions&)>& adjust = {}) {
    state_.reset();
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    options.pool = &pool_;
    options.system_proxy = system_proxy_;
    options.credentials = credentials_;
    if (adjust) adjust(options);
    state_ = state::AppState::create(dir_.path(), options);
    state_->events().connect(sink_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.run(std::move(work));
  }
  // Starts the work on the runtime and hands back its answer to come.
  template <class T>
  std::future<std::optional<T>> spawn(boost::asio::awaitable<T> work) {
    // g++ 12 pairs the inlined coroutine-frame delete of Asio's awaitables with the wrong allocator
    // and warns falsely about this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    }(std::move(work));
#pragma GCC diagnostic pop
    return boost::asio::co_spawn(runtime_.io(), std::move(wrapped), boost::asio::use_future);
  }

  const std::filesystem::path& data_dir() const {
    return dir_.path();
  }
  // The file's JSON once a background save has written `expected`.
  bool file_becomes(const std::string& name, const nlohmann::json& expected) const {
    return corvane::testing::eventually([&] {
      std::error_code ec;
      if (!std::filesystem::exists(data_dir() / name, ec)) return false;
      const auto parsed =
          nlohmann::json::parse(corvane::testing::file_text(data_dir() / name), nullptr, false);
      return parsed == expected;
    });
  }

  corvane::testing::Runtime runtime_{2};
  base::ThreadBlockingPool pool_{2};
  corvane::testing::ScratchDir dir_;
  std::shared_ptr<ScriptedSystemProxy> system_proxy_ = std::make_shared<ScriptedSystemProxy>();
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<state::RecordingEventSink> sink_ = std::make_shared<state::RecordingEventSink>();
  std::shared_ptr<state::AppState> state_;
};

}  // namespace corvane::commands::testing
