/*
 * Keeps the updater's state and moves it between phases as the user, the update check and
 * background jobs ask. AppUpdater's methods start, cancel and retry a job, while the job reports
 * back through Shared with the id it was given, and a report whose id is no longer current changes
 * nothing. Changes are made under `mu_`, where the revision rises and a snapshot is taken; the
 * snapshot is published after the lock is released. The downloaded bytes stay in the shared state
 * between verification and installation, which lets a failed install be tried again without a
 * download.
 */
#include "updater/update_state.h"

#include <spdlog/spdlog.h>

#include "base/limits.h"

namespace corvane::updater {
namespace {

std::string_view failure_kind_log(FailureKind kind) {
  switch (kind) {
    case FailureKind::Download:
      return "Download";
    case FailureKind::Signature:
      return "Signature";
    case FailureKind::AuthenticationCancelled:
      return "AuthenticationCancelled";
    case FailureKind::Install:
      return "Install";
  }
  return "Install";
}

// An absent value becomes an explicit null, so the key is present in the JSON either way.
nlohmann::ordered_json optional_json(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <class T>
bool holds(const UpdatePhase& phase) {
  return std::holds_alternative<T>(phase);
}

}  // namespace

std::string_view failure_kind_json(FailureKind kind) {
  switch (kind) {
    case FailureKind::Download:
      return "download";
    case FailureKind::Signature:
      return "signature";
    case FailureKind::AuthenticationCancelled:
      return "authenticationCancelled";
    case FailureKind::Install:
      return "install";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers that
  // check enum switches can point out a new kind.
  return "install";
}

std::string_view retry_cause_json(RetryCause cause) {
  return cause == RetryCause::Offline ? "offline" : "server";
}

nlohmann::ordered_json to_json(const ReleaseInfo& info) {
  nlohmann::ordered_json out;
  out["version"] = info.version;
  out["date"] = optional_json(info.date);
  out["notes"] = optional_json(info.notes);
  out["forced"] = info.forced;
  return out;
}

nlohmann::ordered_json to_json(const UpdatePhase& phase) {
  nlohmann::ordered_json out;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, phase::Idle>) {
          out["status"] = "idle";
        } else if constexpr (std::is_same_v<T, phase::Available>) {
          out["status"] = "available";
        } else if constexpr (std::is_same_v<T, phase::Downloading>) {
          out["status"] = "downloading";
          out["downloaded"] = p.downloaded;
          out["total"] = optional_json(p.total);
        } else if constexpr (std::is_same_v<T, phase::Retrying>) {
          out["status"] = "retrying";
          out["downloaded"] = p.downloaded;
          out["total"] = optional_json(p.total);
          out["cause"] = retry_cause_json(p.cause);
        } else if constexpr (std::is_same_v<T, phase::Installing>) {
          out["status"] = "installing";
        } else if constexpr (std::is_same_v<T, phase::Ready>) {
          out["status"] = "ready";
          out["installed"] = p.installed;
        } else {
          // The last branch takes whatever phase is not named above. A new phase without an
          // `error` member would not compile here, so it needs its own branch.
          out["status"] = "failed";
          nlohmann::ordered_json error;
          error["type"] = failure_kind_json(p.error.type);
          error["message"] = p.error.message;
          out["error"] = std::move(error);
        }
      },
      phase);
  return out;
}

nlohmann::ordered_json to_json(const UpdateSnapshot& snapshot) {
  nlohmann::ordered_json out;
  out["revision"] = snapshot.revision;
  out["release"] = snapshot.release ? to_json(*snapshot.release) : nlohmann::ordered_json(nullptr);
  out["phase"] = to_json(snapshot.phase);
  return out;
}

RetrySignal::Token RetrySignal::subscribe(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  waiters_.emplace_back(++next_, std::move(wake));
  return next_;
}

void RetrySignal::unsubscribe(Token token) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const auto& w) { return w.first == token; });
}

void RetrySignal::notify_all() {
  // The list is emptied under the lock and the callbacks run outside it, so a callback may
  // subscribe again without deadlock. Each subscription is woken at most once, and unsubscribe
  // cannot hold back a callback already taken into `woken`.
  std::vector<std::pair<Token, std::function<void()>>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(waiters_);
  }
  for (auto& [token, wake] : woken) wake();
}

UpdaterSettings UpdaterSettings::defaults() {
  const auto& l = base::kUpdaterLimits;
  // The values are matched to the fields by position. The first four are all durations, so
  // swapping two of them would still compile.
  return UpdaterSettings{std::chrono::seconds(l.connect_timeout_seconds),
                         std::chrono::seconds(l.read_timeout_seconds),
                         std::chrono::seconds(l.first_retry_delay_seconds),
                         std::chrono::seconds(l.longest_retry_delay_seconds),
                         l.largest_update_bytes,
                         l.server_failure_count,
                         true};
}

// Call with `mu_` held, so that revision, offer and phase belong to the same moment. Only the
// release's description is copied out, not the Release object.
UpdateSnapshot Shared::Inner::snapshot() const {
  return UpdateSnapshot{revision, offer ? std::optional<ReleaseInfo>(offer->first) : std::nullopt, phase};
}

Shared::Shared(UpdaterSettings settings, std::shared_ptr<JobRunner> runner, Clock clock)
    : settings_(std::move(settings)), runner_(std::move(runner)), clock_(std::move(clock)), inner_{} {
  inner_.phase = phase::Idle{};
}

void Shared::publish(const UpdateSnapshot& snapshot) {
  // The shared pointer keeps the listener alive during the call, which runs without
  // `listener_mu_`. Two threads may publish at once, so the revision, not the order of arrival,
  // tells which snapshot is newer.
  std::shared_ptr<const Listener> listener;
  {
    std::lock_guard lock(listener_mu_);
    listener = listener_;
  }
  if (listener) (*listener)(snapshot);
}

void Shared::on_progress(std::uint64_t job_id, const Progress& report) {
  UpdateSnapshot snap;
  bool emit;
  {
    std::lock_guard lock(mu_);
    if (!inner_.current(job_id)) return;
    bool was_downloading = holds<phase::Downloading>(inner_.phase);
    bool now_downloading = false, complete = false;
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, progress::Downloading>) {
            inner_.phase = phase::Downloading{p.downloaded, p.total};
            now_downloading = true;
            complete = p.total && p.downloaded >= *p.total;
          } else {
            inner_.phase = phase::Retrying{p.downloaded, p.total, p.cause};
          }
        },
        report);
    // Rises even for a report that is not published, so the listener can see gaps between
    // revisions.
    ++inner_.revision;
    auto now = clock_();
    bool recent = inner_.last_progress_emit &&
                  now - *inner_.last_progress_emit <
                      std::chrono::milliseconds(base::kUpdaterLimits.progress_publish_interval_ms);
    // Only a plain step within a running download is held back. A change between downloading and
    // retrying, or a report that reaches the total, goes out at once. With an interval of 100 ms,
    // say, steps at 0, 40 and 120 ms would publish the first and the third.
    emit = !(recent && now_downloading && was_downloading && !complete);
    if (emit) inner_.last_progress_emit = now;
    snap = inner_.snapshot();
  }
  if (emit) publish(snap);
}

void Shared::fail(std::uint64_t job_id, FailureKind kind, const std::string& message) {
  // Logged before the id is checked, so the failure of a job that has been replaced still shows in
  // the log.
  spdlog::warn("Update failed ({}): {}", failure_kind_log(kind), message);
  UpdateSnapshot snap;
  {
    std::lock_guard lock(mu_);
    if (!inner_.current(job_id)) return;
    // `update_bytes` is left alone: if they were already verified, the next start goes straight to
    // installing.
    inner_.job.reset();
    inner_.phase = phase::Failed{UpdateFailure{kind, message}};
    ++inner_.revision;
    snap = inner_.snapshot();
  }
  publish(snap);
}

bool Shared::change_for(std::uint64_t job_id, VerifiedInstallNext, UpdateBytes bytes) {
  UpdateSnapshot snap;
  {
    std::lock_guard lock(mu_);
    // False tells the caller that its job is no longer current and the install must not go ahead.
    if (!inner_.current(job_id)) return false;
    inner_.update_bytes = std::move(bytes);
    // The job record stays, because the same job goes on to install and reports its end with the
    // same id. From this phase on, cancel has no effect.
    inner_.phase = phase::Installing{};
    ++inner_.revision;
    snap = inner_.snapshot();
  }
  publish(snap);
  return true;
}

void Shared::change_for(std::uint64_t job_id, VerifiedInstallAtExit, UpdateBytes bytes) {
  UpdateSnapshot snap;
  {
    std::lock_guard lock(mu_);
    if (!inner_.current(job_id)) return;
    // The job ends here, but the bytes stay for run_exit_installer; Ready with `false` makes
    // prepare_restart ask for that install.
    inner_.job.reset();
    inner_.update_bytes = std::move(bytes);
    inner_.phase = phase::Ready{false};
    ++inner_.revision;
    snap = inner_.snapshot();
  }
  publish(snap);
}

void Shared::change_for(std::uint64_t job_id, Installed) {
  UpdateSnapshot snap;
  {
    std::lock_guard lock(mu_);
    if (!inner_.current(job_id)) return;
    inner_.job.reset();
    // Nothing is left to install, so the bytes are released, and prepare_restart will answer
    // false.
    inner_.update_bytes.reset();
    inner_.phase = phase::Ready{true};
    ++inner_.revision;
    snap = inner_.snapshot();
  }
  publish(snap);
}

AppUpdater::AppUpdater(std::shared_ptr<JobRunner> runner, UpdaterSettings settings, Clock clock)
    : shared_(std::make_shared<Shared>(std::move(settings), std::move(runner), std::move(clock))) {}

void AppUpdater::connect(Listener listener) {
  {
    std::lock_guard lock(shared_->listener_mu_);
    // The first listener stays for good. It is not sent the current state on connecting, only the
    // changes published afterwards.
    if (!shared_->listener_) {
      shared_->listener_ = std::make_shared<const Listener>(std::move(listener));
      return;
    }
  }
  spdlog::warn("The updater already reports its changes; keeping the first listener");
}

UpdateSnapshot AppUpdater::offer(ReleaseInfo info, std::shared_ptr<const Release> release) {
  UpdateSnapshot snap;
  bool changed = false;
  {
    std::lock_guard lock(shared_->mu_);
    auto& in = shared_->inner_;
    // While a job runs or an update is ready, a new offer is dropped and the caller gets the state
    // as it stands.
    if (!holds<phase::Idle>(in.phase) && !holds<phase::Available>(in.phase) &&
        !holds<phase::Failed>(in.phase))
      return in.snapshot();
    if (!in.offer || in.offer->first.version != info.version) {
      spdlog::info("Update {} is available", info.version);
      in.offer.emplace(std::move(info), std::move(release));
      // These bytes belong to the version offered before; kept, they would be installed under the
      // new release.
      in.update_bytes.reset();
      in.phase = phase::Available{};
      changed = true;
    } else {
      // The same version keeps its phase and bytes, so a failed update stays failed and can still
      // be retried. The comparison has to come before `info` is moved from.
      changed = in.offer->first != info;
      in.offer.emplace(std::move(info), std::move(release));
    }
    if (changed) ++in.revision;
    snap = in.snapshot();
  }
  if (changed) shared_->publish(snap);
  return snap;
}

std::expected<UpdateSnapshot, std::string> AppUpdater::start() {
  UpdateSnapshot snap;
  std::uint64_t id;
  std::shared_ptr<RetrySignal> retry;
  std::shared_ptr<const Release> release;
  UpdateBytes bytes;
  {
    std::lock_guard lock(shared_->mu_);
    auto& in = shared_->inner_;
    if (holds<phase::Idle>(in.phase)) return std::unexpected(std::string("No update is available"));
    // A second start during a job, or once the update is ready, is not an error: it answers the
    // current state and starts nothing.
    if (!(holds<phase::Available>(in.phase) || holds<phase::Failed>(in.phase)) || !in.offer)
      return in.snapshot();
    // A fresh id for each start makes late reports from an earlier job fail the current-id check.
    id = ++in.job_counter;
    retry = std::make_shared<RetrySignal>();
    release = in.offer->second;
    bytes = in.update_bytes;
    // The record is in place before the job starts, so its first report finds its id current.
    in.job = Shared::Job{{}, retry, id};
    if (bytes) {
      in.phase = phase::Installing{};
    } else {
      in.phase = phase::Downloading{0, std::nullopt};
      // Forgets the previous download's last publication, so the interval does not hold back the
      // first report of this one.
      in.last_progress_emit.reset();
    }
    ++in.revision;
    snap = in.snapshot();
  }
  // Spawned outside the lock: a runner may start the job at once on another thread.
  auto abort = bytes ? shared_->runner_->spawn_install(shared_, id, release, bytes)
                     : shared_->runner_->spawn_download(shared_, id, release, retry);
  bool orphaned = false;
  {
    std::lock_guard lock(shared_->mu_);
    if (shared_->inner_.current(id)) {
      // The job may have ended or been cancelled while it was being spawned, so its record is
      // looked up again before the handle is stored.
      shared_->inner_.job->abort = abort;
    } else {
      // Cancelled before its handle was recorded; aborting a job that already ended is harmless.
      orphaned = true;
    }
  }
  if (orphaned && abort) abort();
  shared_->publish(snap);
  return snap;
}

UpdateSnapshot AppUpdater::cancel() {
  UpdateSnapshot snap;
  std::optional<Shared::Job> job;
  {
    std::lock_guard lock(shared_->mu_);
    auto& in = shared_->inner_;
    // Only a download can be cancelled; in any other phase the state is answered unchanged.
    if (!holds<phase::Downloading>(in.phase) && !holds<phase::Retrying>(in.phase)) return in.snapshot();
    job = std::move(in.job);
    in.job.reset();
    in.phase = phase::Available{};
    ++in.revision;
    snap = in.snapshot();
  }
  // Called after the lock is released and the record removed, so reports the job still sends are
  // ignored. The handle may be empty if start has not stored it yet; start then finds the job gone
  // and aborts it itself.
  if (job && job->abort) job->abort();
  spdlog::info("Update download cancelled");
  shared_->publish(snap);
  return snap;
}

void AppUpdater::retry_now() {
  std::shared_ptr<RetrySignal> signal;
  {
    std::lock_guard lock(shared_->mu_);
    auto& in = shared_->inner_;
    if (!holds<phase::Retrying>(in.phase) || !in.job) return;
    // The signal is shared, so it outlives the job record if a cancel comes between here and the
    // wake-up, which runs without `mu_`.
    signal = in.job->retry;
  }
  signal->notify_all();
}

std::expected<bool, std::string> AppUpdater::prepare_restart() {
  std::lock_guard lock(shared_->mu_);
  auto& in = shared_->inner_;
  auto* ready = std::get_if<phase::Ready>(&in.phase);
  if (!ready) return std::unexpected(std::string("The update is not ready yet"));
  // An update still waiting for exit gives true and one already installed gives false. The flag is
  // all that changes: no new revision, nothing published.
  in.install_at_exit = !ready->installed;
  return in.install_at_exit;
}

void AppUpdater::run_exit_installer() {
  UpdateBytes bytes;
  std::shared_ptr<const Release> release;
  {
    std::lock_guard lock(shared_->mu_);
    auto& in = shared_->inner_;
    // Reading the flag also clears it, so a second call does nothing until prepare_restart sets it
    // again.
    bool wanted = std::exchange(in.install_at_exit, false);
    if (!wanted || !in.update_bytes || !in.offer) return;
    bytes = std::move(in.update_bytes);
    in.update_bytes.reset();
    release = in.offer->second;
  }
  spdlog::info("Starting the update installer");
  // Blocks without holding `mu_`, so other calls can still read the state. A failure is only
  // logged; the phase stays Ready.
  auto installed = release->install(*bytes);
  if (!installed) spdlog::warn("Failed to start the update installer: {}", installed.error().text);
}

UpdateSnapshot AppUpdater::snapshot() {
  std::lock_guard lock(shared_->mu_);
  // Includes progress that on_progress recorded but did not publish, so it can be newer than what
  // the listener last saw.
  return shared_->inner_.snapshot();
}

UpdatePhase AppUpdater::phase() {
  std::lock_guard lock(shared_->mu_);
  return shared_->inner_.phase;
}

}  // namespace corvane::updater
