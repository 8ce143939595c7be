// The asynchronous wait of a paused exchange: it parks on a timer instead of a thread, and the
// decision, a dropped entry or a move of a manual clock wakes it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/traffic/breakpoints.h"

namespace corvane::state {
namespace {

namespace asio = boost::asio;

// Lives on one strand: the timer, and whether the waiting side has something to take.
struct Parking {
  explicit Parking(asio::any_io_executor strand) : timer(std::move(strand)) {}
  asio::steady_timer timer;
  bool arrived = false;
};

asio::awaitable<std::optional<BreakpointAction>> park(BreakpointWait wait, const base::Clock& clock,
                                                      base::MonoTime deadline) {
  auto strand = co_await asio::this_coro::executor;
  auto parking = std::make_shared<Parking>(strand);
  // Both callbacks run on other threads; they only post to the strand.
  wait.set_waker([parking] {
    asio::post(parking->timer.get_executor(), [parking] {
      parking->arrived = true;
      parking->timer.cancel();
    });
  });
  base::ClockSubscription moved = clock.subscribe(
      [parking] { asio::post(parking->timer.get_executor(), [parking] { parking->timer.cancel(); }); });

  while (!parking->arrived) {
    const base::MonoTime now = clock.monotonic_now();
    if (now >= deadline) break;
    parking->timer.expires_after(deadline - now);
    co_await parking->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return std::nullopt;  // the wait's drop clears the hit
  }
  moved.reset();
  // Either something arrived or the time is up: wait() answers at once.
  co_return wait.wait();
}

}  // namespace

asio::awaitable<std::optional<BreakpointAction>> AppStateTraffic::wait_for_breakpoint(
    std::string rule_id, std::string request_id, std::string method, std::string url,
    models::HeaderList headers, std::optional<models::Bytes> body, std::optional<uint16_t> status,
    models::BreakpointPhase phase) {
  BreakpointHit hit;
  hit.request_id = std::move(request_id);
  hit.rule_id = std::move(rule_id);
  hit.phase = phase;
  hit.method = std::move(method);
  hit.url = std::move(url);
  hit.headers = std::move(headers);
  if (body) hit.body = models::Bytes(body->begin(), body->end());
  hit.status_code = status;
  std::optional<BreakpointWait> wait = fields().breakpoints.begin_breakpoint(std::move(hit));
  if (!wait) co_return std::nullopt;
  // Taken after the hit's own deadline, so when this one passes wait() sees its time up too.
  const base::MonoTime deadline = fields().clock.monotonic_now() + kBreakpointTimeout;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto parked = park(std::move(*wait), fields().clock, deadline);
  std::optional<BreakpointAction> action = co_await base::run_on(strand, std::move(parked));
  co_return action;
}

}  // namespace corvane::state
