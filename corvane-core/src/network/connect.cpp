// Opening the TCP connection to an origin.

#include "network/connect.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <list>

#include "base/log_url.h"
#include "base/logging.h"
#include "network/deadline.h"

template <>
struct fmt::formatter<boost::asio::ip::tcp::endpoint> : fmt::ostream_formatter {};

namespace corvane::network::connect {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Dial lines go under their own target, so SPDLOG_LEVEL can raise or lower them alone.
const std::shared_ptr<spdlog::logger>& connect_logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger("corvane_core::proxy::connect");
  return instance;
}

class TcpConnector final : public Connector {
 public:
  asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> connect(
      const tcp::endpoint& endpoint) override {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return std::move(socket);
  }
};

}  // namespace

Connector& tcp_connector() {
  static TcpConnector connector;
  return connector;
}

Endpoints alternate(Endpoints first, Endpoints second) {
  Endpoints out;
  out.reserve(first.size() + second.size());
  std::size_t j = 0;
  for (auto& a : first) {
    out.push_back(std::move(a));
    if (j < second.size()) out.push_back(std::move(second[j++]));
  }
  for (; j < second.size(); ++j) out.push_back(std::move(second[j]));
  return out;
}

Endpoints interleave_addresses(Endpoints addrs) {
  Endpoints v6;
  Endpoints v4;
  for (auto& ep : addrs) (ep.address().is_v6() ? v6 : v4).push_back(ep);
  return alternate(std::move(v6), std::move(v4));
}

LateSource until_deadline(LateSource source, SteadyClock::time_point deadline, SteadyClock::duration limit) {
  auto result = co_await until(std::move(source), deadline);
  if (!result) {
    connect_logger()->debug("Late address family did not answer within {}", limit_text(limit));
    co_return Endpoints{};
  }
  co_return std::move(*result);
}

void tune_upstream_socket(tcp::socket& stream, const tcp::endpoint& peer, const base::LogSpan* span) {
  boost::system::error_code ec;
  stream.set_option(tcp::no_delay(true), ec);
  if (ec)
    base::LogSpan::debug(span, *connect_logger(), "Failed to set TCP_NODELAY on upstream {}: {}", peer,
                         ec.message());
  const int fd = stream.native_handle();
  const int on = 1;
  const int idle = 60;
  const int interval = 15;
  const int probes = 4;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    base::LogSpan::debug(span, *connect_logger(), "Failed to set TCP keep-alive on upstream {}: {}", peer,
                         std::system_category().message(errno));
  }
}

namespace {

using AttemptResult = std::expected<tcp::socket, boost::system::error_code>;

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<AttemptResult>> attempt(Connector& connector, tcp::endpoint endpoint) {
  co_return co_await connector.connect(endpoint);
}

// Everything one race owns. Attempt completions and the late source report here, on the race's
// strand, and wake the race loop by cancelling its timer.
struct Race {
  explicit Race(asio::strand<asio::any_io_executor> s) : strand(std::move(s)), wake(strand) {}

  struct Finished {
    tcp::endpoint endpoint;
    AttemptResult result;
  };

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer wake;
  std::deque<Finished> finished;
  std::optional<Endpoints> late_result;
  std::list<asio::cancellation_signal> signals;
  std::size_t in_flight = 0;

  // Abandons every attempt and the late source; their sockets close as they unwind.
  void abandon() {
    for (auto& signal : signals) signal.emit(asio::cancellation_type::all);
    finished.clear();
  }
};

void start_attempt(const std::shared_ptr<Race>& race, Connector& connector, const tcp::endpoint& endpoint) {
  ++race->in_flight;
  auto& signal = race->signals.emplace_back();
  asio::co_spawn(
      race->strand, attempt(connector, endpoint),
      asio::bind_cancellation_slot(
          signal.slot(),
          asio::bind_executor(
              race->strand, [race, endpoint](std::exception_ptr error, std::optional<AttemptResult> result) {
                if (error || !result) {
                  result.emplace(std::unexpected(boost::system::error_code(asio::error::operation_aborted)));
                }
                race->finished.push_back({endpoint, std::move(*result)});
                race->wake.cancel();
              })));
}

asio::awaitable<ConnectResult> race_on_strand(std::shared_ptr<Race> race, Connector& connector,
                                              SteadyClock::duration stagger, Endpoints addrs,
                                              std::string label, std::optional<LateSource> late,
                                              double dns_ms, std::optional<SteadyClock::time_point> deadline,
                                              SteadyClock::duration connect_timeout,
                                              const base::LogSpan* span) {
  struct Abandon {
    Race& race;
    ~Abandon() { race.abandon(); }
  } abandon_on_exit{*race};

  const auto race_start = SteadyClock::now();
  auto last_start = race_start;
  std::deque<tcp::endpoint> queue(addrs.begin(), addrs.end());
  bool late_active = late.has_value();
  if (late) {
    auto& signal = race->signals.emplace_back();
    asio::co_spawn(race->strand, std::move(*late),
                   asio::bind_cancellation_slot(
                       signal.slot(), asio::bind_executor(race->strand, [race](std::exception_ptr error,
                                                                               Endpoints endpoints) {
                         race->late_result = error ? Endpoints{} : std::move(endpoints);
                         race->wake.cancel();
                       })));
  }
  std::optional<boost::system::error_code> last_error;
  if (!queue.empty()) {
    base::LogSpan::debug(span, *connect_logger(), "Starting connection attempt to {} ({})",
                         base::LogText{label}, queue.front());
    start_attempt(race, connector, queue.front());
    queue.pop_front();
  }
  while (true) {
    if (race->in_flight == 0 && queue.empty() && !late_active) break;
    // Events are taken in a fixed order: attempts, then the late source, then the stagger.
    if (!race->finished.empty()) {
      auto done = std::move(race->finished.front());
      race->finished.pop_front();
      --race->in_flight;
      if (done.result) {
        const double connect_ms = elapsed_ms(race_start);
        base::LogSpan::debug(span, *connect_logger(), "Connected to {} ({}) in {:.2f}ms",
                             base::LogText{label}, done.endpoint, connect_ms);
        tune_upstream_socket(*done.result, done.endpoint, span);
        co_return DialOutcome{std::move(*done.result), done.endpoint, dns_ms, connect_ms};
      }
      base::LogSpan::debug(span, *connect_logger(), "Connection to {} ({}) failed: {}", base::LogText{label},
                           done.endpoint, done.result.error().message());
      last_error = done.result.error();
      continue;
    }
    if (late_active && race->late_result) {
      late_active = false;
      Endpoints joined = std::move(*race->late_result);
      race->late_result.reset();
      if (!joined.empty()) {
        base::LogSpan::debug(span, *connect_logger(), "{} late address(es) for {} joined the race",
                             joined.size(), base::LogText{label});
        Endpoints waiting(queue.begin(), queue.end());
        auto merged = alternate(std::move(joined), std::move(waiting));
        queue.assign(merged.begin(), merged.end());
      }
      continue;
    }
    const auto now = SteadyClock::now();
    if (!queue.empty() && now >= last_start + stagger) {
      base::LogSpan::debug(span, *connect_logger(), "Starting staggered connection attempt to {} ({})",
                           base::LogText{label}, queue.front());
      last_start = now;
      start_attempt(race, connector, queue.front());
      queue.pop_front();
      continue;
    }
    if (deadline && now >= *deadline) {
      connect_logger()->error("Connect to {} timed out after {}", base::LogText{label},
                              limit_text(connect_timeout));
      co_return std::unexpected(
          ConnectFailure{504, "Connect timed out after " + limit_text(connect_timeout), dns_ms});
    }
    auto wake_at = deadline.value_or(SteadyClock::time_point::max());
    if (!queue.empty()) wake_at = std::min(wake_at, last_start + stagger);
    race->wake.expires_at(wake_at);
    co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // A wake-up from an event is a cancelled wait too; only the caller's cancellation ends us.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  const std::string message = last_error ? last_error->message() : "no addresses to connect to";
  connect_logger()->error("Failed to connect to {} (all addresses failed): {}", base::LogText{label},
                          base::LogText{message});
  co_return std::unexpected(ConnectFailure{502, "Failed to connect: " + message, dns_ms});
}

}  // namespace

asio::awaitable<ConnectResult> race_addresses(const ConnectEnv& env, Endpoints addrs, std::string label,
                                              std::optional<LateSource> late, double dns_ms,
                                              std::optional<SteadyClock::time_point> deadline,
                                              const base::LogSpan* span) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<Race>(strand);
  co_return co_await run_on(
      strand, race_on_strand(race, *env.connector, env.timings.stagger, std::move(addrs), std::move(label),
                             std::move(late), dns_ms, deadline, env.timings.connect_timeout, span));
}

asio::awaitable<ConnectResult> happy_eyeballs_connect(const ConnectEnv& env, Endpoints addrs,
                                                      std::string label, std::optional<LateSource> late,
                                                      double dns_ms, const base::LogSpan* span) {
  const auto deadline = SteadyClock::now() + env.timings.connect_timeout;
  co_return co_await race_addresses(env, std::move(addrs), std::move(label), std::move(late), dns_ms,
                                    deadline, span);
}

asio::awaitable<ConnectResult> resolve_and_connect(const ConnectEnv& env, std::string host, uint16_t port,
                                                   const base::LogSpan* parent) {
  const base::LogSpan span(*connect_logger(), parent, "proxy.connect.resolve_and_connect",
                           base::LogField{"host", host}, base::LogField{"port", port});
  const std::string label = config::format_host_port_authority(host, port);
  // An address written out needs no lookup, nor a deadline on one.
  if (auto literal = os_lookup::literal_address(host)) {
    Endpoints direct;
    direct.emplace_back(*literal, port);
    co_return co_await happy_eyeballs_connect(env, std::move(direct), label, std::nullopt, 0.0, &span);
  }
  const auto dns_start = SteadyClock::now();
  const auto dns_deadline = dns_start + env.timings.dns_timeout;
  auto answer = co_await until(env.os_lookup->lookup(host, port), dns_deadline);
  const double dns_ms = elapsed_ms(dns_start);
  const std::string limit = limit_text(env.timings.dns_timeout);
  if (!answer) {
    connect_logger()->error("DNS resolution for {} timed out after {}", base::LogText{label}, limit);
    co_return std::unexpected(ConnectFailure{504, "DNS resolution timed out after " + limit, dns_ms});
  }
  if (!*answer) {
    connect_logger()->error("DNS resolution failed for {}: {}", base::LogText{label},
                            base::LogText{answer->error().message});
    co_return std::unexpected(
        ConnectFailure{502, "DNS resolution failed: " + answer->error().message, std::nullopt});
  }
  std::optional<LateSource> late;
  if ((*answer)->late)
    late = until_deadline(std::move(*(*answer)->late), dns_deadline, env.timings.dns_timeout);
  co_return co_await happy_eyeballs_connect(env, interleave_addresses(std::move((*answer)->addrs)), label,
                                            std::move(late), dns_ms, &span);
}

asio::awaitable<ConnectResult> resolve_and_connect_via_state(const DialerSource& state, const ConnectEnv& env,
                                                             std::string host, uint16_t port,
                                                             const base::LogSpan* parent) {
  const base::LogSpan span(*connect_logger(), parent, "proxy.connect.via_state", base::LogField{"host", host},
                           base::LogField{"port", port});
  // One snapshot for the whole dial: a settings change now applies to later dials only.
  const std::shared_ptr<const dialer::Dialer> dialer = state.dialer();
  const config::NetworkConfig& config = dialer->config;
  if (!config.parent_proxy && !config.use_builtin_resolver)
    co_return co_await resolve_and_connect(env, host, port, &span);

  if (dialer->parent_for(host) != nullptr) {
    auto outcome = co_await dialer->dial_via_parent(host, port, &span);
    if (outcome) {
      tune_upstream_socket(outcome->stream, outcome->peer_addr, &span);
      co_return std::move(*outcome);
    }
    const std::string text = outcome.error().display();
    connect_logger()->error("parent proxy dial to {}:{} failed: {}", base::LogText{host}, port,
                            base::LogText{text});
    const uint16_t status = outcome.error().kind == dialer::DialError::Kind::Timeout ? 504 : 502;
    co_return std::unexpected(ConnectFailure{status, "Parent proxy dial failed: " + text, std::nullopt});
  }

  if (!dialer->resolver.has_builtin()) co_return co_await resolve_and_connect(env, host, port, &span);

  const auto dns_start = SteadyClock::now();
  auto resolved = co_await within(dialer->resolver.resolve(host, port), env.timings.dns_timeout);
  if (resolved && !*resolved) {
    connect_logger()->error("Built-in DNS resolution of {} failed: {}", base::LogText{host},
                            base::LogText{resolved->error().message});
    co_return std::unexpected(
        ConnectFailure{502, "DNS resolution failed: " + resolved->error().message, std::nullopt});
  }
  const double dns_ms = elapsed_ms(dns_start);
  if (!resolved) {
    const std::string limit = limit_text(env.timings.dns_timeout);
    connect_logger()->error("Built-in DNS resolution of {} timed out after {}", base::LogText{host}, limit);
    co_return std::unexpected(ConnectFailure{504, "DNS resolution timed out after " + limit, dns_ms});
  }
  Endpoints endpoints;
  endpoints.reserve((*resolved)->size());
  for (const auto& addr : **resolved) endpoints.emplace_back(addr, port);
  co_return co_await happy_eyeballs_connect(env, interleave_addresses(std::move(endpoints)),
                                            config::format_host_port_authority(host, port), std::nullopt,
                                            dns_ms, &span);
}

}  // namespace corvane::network::connect
