// The origin trust probe run before a tunnel is intercepted.

#include "proxy/upstream/probe.h"
#include "base/log_url.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/limits.h"
#include "proxy/upstream/log.h"

namespace corvane::proxy::upstream {
namespace {

namespace asio = boost::asio;

// Carries a probe gate's guard from the thread that frees the gate to the coroutine waiting for it.
struct GateHandover {
  explicit GateHandover(const asio::any_io_executor& executor) : wake(executor, 1) {}
  // Written before the wake-up is sent and read only after it arrived.
  std::optional<state::ProbeGate::Guard> guard;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

// The origin's probe gate, waited for without a limit on this coroutine's executor. A cancelled
// wait withdraws and holds nothing; a grant that raced the cancellation is freed with the handover.
asio::awaitable<state::ProbeGate::Guard> hold_gate(state::ProbeGate& gate) {
  auto handover = std::make_shared<GateHandover>(co_await asio::this_coro::executor);
  const auto waiter = gate.hold_async([handover](state::ProbeGate::Guard granted) {
    handover->guard = std::move(granted);
    handover->wake.try_send(boost::system::error_code());
  });
  auto [ec] = co_await handover->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(*handover->guard);
}

asio::awaitable<void> prewarm_task(std::shared_ptr<const UpstreamServices> services, std::string host,
                                   std::uint16_t port, pool::PoolKey key) {
  using namespace asio::experimental::awaitable_operators;
  if (!services->dialer->can_connect_now(key)) {
    logger()->debug("skipping prewarm: connect coordinator saturated key={}", pool::LogKey{key});
    co_return;
  }
  auto entry = services->trust->entry(host, port);
  auto gate = entry->probe_gate().try_hold();
  if (!gate) {
    logger()->debug("skipping prewarm: this origin is already being checked key={}", pool::LogKey{key});
    co_return;
  }
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(base::kUpstreamLimits.prewarm_timeout);
  auto outcome = co_await (establish_https_fresh(*services, key, host, port, false) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto* made = std::get_if<0>(&outcome);
  if (made && *made) {
    logger()->debug("prewarmed upstream connection key={}", pool::LogKey{key});
    services->pool->checkin(std::move(key), std::move((*made)->sender), (*made)->peer_addr);
  } else {
    logger()->debug("prewarm handshake failed (best-effort) host={} port={}", base::LogText{host}, port);
  }
}

}  // namespace

asio::awaitable<state::TrustVerdict> resolve_origin_trust(const UpstreamServices& services, std::string host,
                                                          std::uint16_t port) {
  const std::uint64_t generation = services.network_generation();
  auto entry = services.trust->entry(host, port);
  if (auto fresh = entry->fresh_verdict(generation)) co_return *fresh;
  auto gate = co_await hold_gate(entry->probe_gate());
  if (auto fresh = entry->fresh_verdict(generation)) co_return *fresh;
  pool::PoolKey key{pool::PoolScheme::Https, host, port, generation};
  auto made = co_await establish_https_fresh(services, key, host, port, false);
  if (!made) {
    logger()->debug("origin trust check could not connect host={} port={}", base::LogText{host}, port);
  } else {
    services.pool->checkin(std::move(key), std::move(made->sender), made->peer_addr);
  }
  co_return entry->fresh_verdict(generation).value_or(state::TrustVerdict::undetermined());
}

void prewarm_https(std::shared_ptr<const UpstreamServices> services, std::string host, std::uint16_t port,
                   const TaskSpawner& spawn) {
  pool::PoolKey key{pool::PoolScheme::Https, host, port, services->network_generation()};
  spawn(prewarm_task(std::move(services), std::move(host), port, std::move(key)));
}

}  // namespace corvane::proxy::upstream
