// The task registry: spawning, tracking, draining and aborting the proxy's tasks.

#include "proxy/server/tasks.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/io_workers.h"
#include "base/log_throttle.h"
#include "proxy/server/abort_control.h"
#include "proxy/server/log.h"

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {

asio::any_io_executor strand_of(const asio::any_io_executor& executor) {
  // An event loop that one thread runs already runs the task's steps one at a time and in order;
  // a strand on it would only add a turn of the loop's queue to each completion of the task's I/O.
  if (base::runs_on_one_thread(executor)) return executor;
  return base::make_loop_strand(executor);
}

using TaskControl = AbortControl;

constexpr std::array<const char*, 5> kKindLabels = {"connection", "blind-tunnel", "mitm", "upgrade",
                                                    "prewarm"};

// A fault that every connection of a burst meets would otherwise log one line per connection.
constexpr std::chrono::seconds kUnhandledErrorLogInterval{10};

}  // namespace

struct ProxyTaskRegistry::Inner {
  struct TrackedTask {
    std::shared_ptr<TaskControl> control;
    ProxyTaskKind kind;
  };

  explicit Inner(asio::any_io_executor ex) : executor(std::move(ex)) {}

  void remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    tasks.erase(id);
  }

  asio::any_io_executor executor;
  std::atomic<uint64_t> next_id{0};
  mutable std::mutex mu;
  std::unordered_map<uint64_t, TrackedTask> tasks;
  base::LogThrottle unhandled_errors{kUnhandledErrorLogInterval};
};

namespace {

void log_unhandled(ProxyTaskRegistry::Inner& inner, const char* what) {
  if (const auto suppressed = inner.unhandled_errors.allow())
    tasks_logger()->error("Proxy task ended with an unhandled error: {}{}", what,
                          base::suppressed_note(*suppressed));
}

asio::awaitable<void> run_registered(std::shared_ptr<ProxyTaskRegistry::Inner> inner, uint64_t id,
                                     std::shared_ptr<TaskControl> control, asio::awaitable<void> work) {
  // Runs however the work ends, including an exception escaping it, so no entry outlives its task.
  struct Deregister {
    ~Deregister() {
      control->done = true;
      inner->remove(id);
    }
    ProxyTaskRegistry::Inner* inner;
    uint64_t id;
    TaskControl* control;
  } deregister{inner.get(), id, control.get()};

  if (control->aborted) co_return;
  control->started = true;
  // Whatever the work throws ends here: past this point it would reach co_spawn's completion,
  // which has nobody to tell.
  try {
    co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    // An abort surfaces as operation_aborted at the task's next wait; that is its normal end.
    if (e.code() != asio::error::operation_aborted || !control->aborted) log_unhandled(*inner, e.what());
  } catch (const std::exception& e) {
    log_unhandled(*inner, e.what());
  } catch (...) {
    log_unhandled(*inner, "non-standard exception");
  }
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  const auto ns = duration.count();
  // Trailing zeros of the fraction are left out: 4.5s, 2s, 1.25ms.
  auto with_unit = [](int64_t value, int64_t unit, const char* suffix) {
    std::string text = fmt::format("{}", value / unit);
    if (const int64_t fraction = value % unit; fraction != 0) {
      std::string digits = fmt::format("{:0{}}", fraction,
                                       unit == 1'000'000'000 ? 9
                                       : unit == 1'000'000   ? 6
                                                             : 3);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + suffix;
  };
  if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_unit(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with_unit(ns, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

ProxyTaskRegistry::ProxyTaskRegistry(asio::any_io_executor executor)
    : inner_(std::make_shared<Inner>(std::move(executor))) {}

uint64_t ProxyTaskRegistry::spawn(ProxyTaskKind kind, asio::awaitable<void> work) const {
  return spawn_on(inner_->executor, kind, std::move(work));
}

uint64_t ProxyTaskRegistry::spawn_on(const asio::any_io_executor& executor, ProxyTaskKind kind,
                                     asio::awaitable<void> work) const {
  const uint64_t id = inner_->next_id.fetch_add(1, std::memory_order_relaxed);
  auto control = std::make_shared<TaskControl>(strand_of(executor));
  {
    // The entry exists before the task can run, so a task that ends at once always finds it.
    std::lock_guard<std::mutex> lock(inner_->mu);
    inner_->tasks.insert_or_assign(id, Inner::TrackedTask{control, kind});
  }
  spawn_abortable(control, run_registered(inner_, id, control, std::move(work)));
  return id;
}

uint64_t ProxyTaskRegistry::spawn_beside(const asio::any_io_executor& current, ProxyTaskKind kind,
                                         asio::awaitable<void> work) const {
  if (const auto* strand = current.target<asio::strand<asio::io_context::executor_type>>())
    return spawn_on(strand->get_inner_executor(), kind, std::move(work));
  return spawn_on(current, kind, std::move(work));
}

bool ProxyTaskRegistry::is_empty() const {
  return size() == 0;
}

const asio::any_io_executor& ProxyTaskRegistry::executor() const {
  return inner_->executor;
}

std::size_t ProxyTaskRegistry::size() const {
  std::lock_guard<std::mutex> lock(inner_->mu);
  return inner_->tasks.size();
}

std::size_t ProxyTaskRegistry::count(ProxyTaskKind kind) const {
  std::lock_guard<std::mutex> lock(inner_->mu);
  return std::count_if(inner_->tasks.begin(), inner_->tasks.end(),
                       [kind](const auto& entry) { return entry.second.kind == kind; });
}

bool ProxyTaskRegistry::abort(uint64_t id) const {
  std::shared_ptr<TaskControl> control;
  {
    std::lock_guard<std::mutex> lock(inner_->mu);
    auto it = inner_->tasks.find(id);
    if (it == inner_->tasks.end()) return false;
    control = it->second.control;
  }
  abort_on_strand(control);
  return true;
}

std::size_t ProxyTaskRegistry::abort_open_ended() const {
  std::vector<std::shared_ptr<TaskControl>> taken;
  {
    std::lock_guard<std::mutex> lock(inner_->mu);
    for (auto it = inner_->tasks.begin(); it != inner_->tasks.end();) {
      if (is_open_ended(it->second.kind)) {
        taken.push_back(std::move(it->second.control));
        it = inner_->tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (taken.empty()) return 0;
  tasks_logger()->debug("Aborting {} open-ended proxy task(s) before drain; they cannot end on their own",
                        taken.size());
  for (const auto& control : taken) abort_on_strand(control);
  return taken.size();
}

void ProxyTaskRegistry::abort_all() const {
  std::unordered_map<uint64_t, Inner::TrackedTask> taken;
  {
    std::lock_guard<std::mutex> lock(inner_->mu);
    taken.swap(inner_->tasks);
  }
  if (taken.empty()) return;
  std::array<std::size_t, kKindLabels.size()> per_kind{};
  for (const auto& [id, task] : taken) ++per_kind[static_cast<std::size_t>(task.kind)];
  tasks_logger()->debug("Aborting {} live proxy task(s) on shutdown ({} {}, {} {}, {} {}, {} {}, {} {})",
                        taken.size(), per_kind[0], kKindLabels[0], per_kind[1], kKindLabels[1], per_kind[2],
                        kKindLabels[2], per_kind[3], kKindLabels[3], per_kind[4], kKindLabels[4]);
  for (const auto& [id, task] : taken) abort_on_strand(task.control);
}

asio::awaitable<bool> ProxyTaskRegistry::drain_with_timeout(std::chrono::nanoseconds timeout) const {
  if (is_empty()) co_return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    abort_open_ended();
    if (is_empty()) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    timer.expires_after(std::min<std::chrono::nanoseconds>(kDrainPollInterval, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
  }
  tasks_logger()->debug("drain timed out after {}; {} task(s) still in flight", format_duration(timeout),
                        size());
  co_return false;
}

asio::awaitable<bool> drain_then_abort(const ProxyTaskRegistry& registry, std::chrono::nanoseconds timeout) {
  const bool drained = co_await registry.drain_with_timeout(timeout);
  if (!drained)
    tasks_logger()->warn("Proxy drain timed out after {}; aborting remaining tasks",
                         format_duration(timeout));
  registry.abort_all();
  co_return drained;
}

}  // namespace corvane::proxy
