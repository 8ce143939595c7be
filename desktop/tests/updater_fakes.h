/*
 * Replaces the surroundings of the update state, so that a test can steer it and read back what it
 * did. RecordingRunner starts no work: it stores the arguments of each request as a Spawn and
 * hands out an abort handle that merely counts its calls. FakeRelease keeps the bytes passed to
 * install() and can also serve a real runner, while Published collects the snapshots sent to its
 * listener. Recorded lists are guarded by a mutex and handed out as copies.
 */
#pragma once
// Fakes for the updater: a job runner that records what it was asked to start, a release whose
// install is scripted, and a clock moved by hand.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "updater/update_state.h"

namespace corvane::updater::fakes {

struct Spawn {
  bool install = false;
  std::uint64_t job_id = 0;
  std::shared_ptr<RetrySignal> retry;
  UpdateBytes bytes;
  // Shared by all copies of the Spawn, so a copy taken from spawns() still sees aborts that come
  // later.
  std::shared_ptr<int> aborts = std::make_shared<int>(0);
};

class RecordingRunner final : public JobRunner {
 public:
  AbortHandle spawn_download(std::shared_ptr<Shared>, std::uint64_t job_id, std::shared_ptr<const Release>,
                             std::shared_ptr<RetrySignal> retry) override {
    return record(Spawn{false, job_id, std::move(retry), nullptr});
  }
  AbortHandle spawn_install(std::shared_ptr<Shared>, std::uint64_t job_id, std::shared_ptr<const Release>,
                            UpdateBytes bytes) override {
    return record(Spawn{true, job_id, nullptr, std::move(bytes)});
  }
  std::vector<Spawn> spawns() {
    std::lock_guard lock(mu_);
    return spawns_;
  }

 private:
  AbortHandle record(Spawn spawn) {
    std::lock_guard lock(mu_);
    spawns_.push_back(spawn);
    // Captures the counter and not the runner, so the handle may outlive the runner.
    return [aborts = spawn.aborts] { ++*aborts; };
  }
  std::mutex mu_;
  std::vector<Spawn> spawns_;
};

class FakeRelease final : public Release {
 public:
  FakeRelease(std::string url = "http://127.0.0.1:1/update", std::string signature = "",
              std::string public_key = "")
      : url_(std::move(url)), signature_(std::move(signature)), public_key_(std::move(public_key)) {}
  std::string download_url() const override { return url_; }
  std::string signature() const override { return signature_; }
  std::string public_key() const override { return public_key_; }
  std::expected<void, InstallError> install(std::span<const std::uint8_t> bytes) const override {
    std::lock_guard lock(mu_);
    installed_.emplace_back(bytes.begin(), bytes.end());
    // The exchange clears the error, so fail_next() affects one install: the next call fails, the
    // one after succeeds. The bytes are recorded in both cases.
    if (next_error_) return std::unexpected(*std::exchange(next_error_, std::nullopt));
    return {};
  }
  void fail_next(InstallError error) const {
    std::lock_guard lock(mu_);
    next_error_ = std::move(error);
  }
  std::vector<std::vector<std::uint8_t>> installed() const {
    std::lock_guard lock(mu_);
    return installed_;
  }

 private:
  std::string url_, signature_, public_key_;
  // Mutable because install() is const and must still record.
  mutable std::mutex mu_;
  mutable std::vector<std::vector<std::uint8_t>> installed_;
  mutable std::optional<InstallError> next_error_;
};

struct ManualClock {
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> ticks =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(1'000'000'000);
  void advance(std::chrono::steady_clock::duration d) { *ticks += d.count(); }
  Clock clock() const {
    // Shares the tick counter, so advance() also moves clocks handed out earlier.
    return [t = ticks] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(*t));
    };
  }
};

struct Published {
  std::mutex mu;
  std::vector<UpdateSnapshot> snapshots;
  Listener listener() {
    // Holds a plain pointer to this object, which must outlive whatever keeps the listener.
    return [this](const UpdateSnapshot& s) {
      std::lock_guard lock(mu);
      snapshots.push_back(s);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return snapshots.size();
  }
  UpdateSnapshot last() {
    std::lock_guard lock(mu);
    // Needs at least one snapshot, as back() on an empty vector is undefined.
    return snapshots.back();
  }
};

inline UpdateBytes bytes_of(std::string_view s) {
  return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
}

}  // namespace corvane::updater::fakes
