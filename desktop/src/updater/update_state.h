#pragma once
// The self-updater's state machine. One mutex guards the state; it is never held across I/O, the
// listener or the wake of a retry signal. Jobs carry the id they were started with, so a report from
// a job that was cancelled or replaced changes nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/release.h"

namespace corvane::updater {

enum class FailureKind { Download, Signature, AuthenticationCancelled, Install };
enum class RetryCause { Offline, Server };

std::string_view failure_kind_json(FailureKind kind);
std::string_view retry_cause_json(RetryCause cause);

struct UpdateFailure {
  FailureKind type = FailureKind::Download;
  std::string message;
  bool operator==(const UpdateFailure&) const = default;
};

struct ReleaseInfo {
  std::string version;
  std::optional<std::string> date;  // RFC 3339
  std::optional<std::string> notes;
  bool forced = false;
  bool operator==(const ReleaseInfo&) const = default;
};

namespace phase {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Available {
  bool operator==(const Available&) const = default;
};
struct Downloading {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const Downloading&) const = default;
};
struct Retrying {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  RetryCause cause = RetryCause::Offline;
  bool operator==(const Retrying&) const = default;
};
struct Installing {
  bool operator==(const Installing&) const = default;
};
struct Ready {
  bool installed = false;
  bool operator==(const Ready&) const = default;
};
struct Failed {
  UpdateFailure error;
  bool operator==(const Failed&) const = default;
};
}  // namespace phase

using UpdatePhase = std::variant<phase::Idle, phase::Available, phase::Downloading, phase::Retrying,
                                 phase::Installing, phase::Ready, phase::Failed>;

struct UpdateSnapshot {
  std::uint64_t revision = 0;
  std::optional<ReleaseInfo> release;
  UpdatePhase phase;
  bool operator==(const UpdateSnapshot&) const = default;
};

// Keys in the order the front end reads them.
nlohmann::ordered_json to_json(const ReleaseInfo& info);
nlohmann::ordered_json to_json(const UpdatePhase& phase);
nlohmann::ordered_json to_json(const UpdateSnapshot& snapshot);

// Wakes whoever waits on it at that moment and stores nothing for later waiters.
class RetrySignal {
 public:
  using Token = std::uint64_t;
  Token subscribe(std::function<void()> wake);
  void unsubscribe(Token token);
  void notify_all();

 private:
  std::mutex mu_;
  Token next_ = 0;
  std::vector<std::pair<Token, std::function<void()>>> waiters_;
};

struct UpdaterSettings {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds read_timeout;
  std::chrono::milliseconds first_retry_delay;
  std::chrono::milliseconds longest_retry_delay;
  std::uint64_t largest_update_bytes;
  std::uint32_t server_failure_limit;
  bool install_after_download = true;
  static UpdaterSettings defaults();
};

namespace progress {
struct Downloading {
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
};
struct Retrying {
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  RetryCause cause = RetryCause::Offline;
};
}  // namespace progress
using Progress = std::variant<progress::Downloading, progress::Retrying>;

// Tags of the three completion steps.
struct VerifiedInstallNext {};
struct VerifiedInstallAtExit {};
struct Installed {};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Listener = std::function<void(const UpdateSnapshot&)>;
// Ends a job's task at its next await; the task is never waited for.
using AbortHandle = std::function<void()>;

class Shared;

// Starts the jobs; the real one spawns coroutines on the runtime, tests record or script them.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual AbortHandle spawn_download(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                                     std::shared_ptr<const Release> release,
                                     std::shared_ptr<RetrySignal> retry) = 0;
  virtual AbortHandle spawn_install(std::shared_ptr<Shared> shared, std::uint64_t job_id,
                                    std::shared_ptr<const Release> release, UpdateBytes bytes) = 0;
};

class Shared : public std::enable_shared_from_this<Shared> {
 public:
  Shared(UpdaterSettings settings, std::shared_ptr<JobRunner> runner, Clock clock);

  const UpdaterSettings& settings() const { return settings_; }

  void on_progress(std::uint64_t job_id, const Progress& progress);
  void fail(std::uint64_t job_id, FailureKind kind, const std::string& message);
  // Whether the change was applied (the job is still current).
  bool change_for(std::uint64_t job_id, VerifiedInstallNext, UpdateBytes bytes);
  void change_for(std::uint64_t job_id, VerifiedInstallAtExit, UpdateBytes bytes);
  void change_for(std::uint64_t job_id, Installed);

 private:
  friend class AppUpdater;

  struct Job {
    AbortHandle abort;
    std::shared_ptr<RetrySignal> retry;
    std::uint64_t id = 0;
  };

  struct Inner {
    std::optional<std::pair<ReleaseInfo, std::shared_ptr<const Release>>> offer;
    std::optional<std::chrono::steady_clock::time_point> last_progress_emit;
    UpdatePhase phase;
    std::uint64_t revision = 0;
    std::optional<Job> job;
    std::uint64_t job_counter = 0;
    UpdateBytes update_bytes;
    bool install_at_exit = false;
    UpdateSnapshot snapshot() const;
    bool current(std::uint64_t job_id) const { return job && job->id == job_id; }
  };

  void publish(const UpdateSnapshot& snapshot);

  UpdaterSettings settings_;
  std::shared_ptr<JobRunner> runner_;
  Clock clock_;
  std::mutex mu_;
  Inner inner_;
  std::mutex listener_mu_;
  std::shared_ptr<const Listener> listener_;
};

// A handle to the one shared updater; copies share it.
class AppUpdater {
 public:
  explicit AppUpdater(
      std::shared_ptr<JobRunner> runner, UpdaterSettings settings = UpdaterSettings::defaults(),
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  void connect(Listener listener);
  UpdateSnapshot offer(ReleaseInfo info, std::shared_ptr<const Release> release);
  std::expected<UpdateSnapshot, std::string> start();
  UpdateSnapshot cancel();
  void retry_now();
  std::expected<bool, std::string> prepare_restart();
  void run_exit_installer();

  UpdateSnapshot snapshot();
  UpdatePhase phase();
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::updater
