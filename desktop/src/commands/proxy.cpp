// The bodies of the proxy commands.

#include "commands/proxy.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "commands/blocking_job.h"
#include "error/validation.h"
#include "platform/system_proxy.h"
#include "state/app_state.h"

namespace corvane::commands::proxy {

using error::ProxyError;

namespace {

// Runs the proxy, points the system proxy at it and opens a terminal that uses it, with the
// application state doing the real work. Calls that may block go to a blocking pool as jobs, and
// the coroutine resumes with their result. The state's record of the system proxy changes only
// after such a job has succeeded. The remaining commands hand their arguments straight to the
// state and return its answer.
constexpr std::string_view kTerminalNotice = "Corvane proxy variables configured for this terminal session.";

// A system-proxy change on the blocking pool, with the two failure forms the commands answer.
template <class F>
ProxyAnswer<void> system_proxy_job(base::BlockingPool& pool, F work) {
  // Two results are nested here: the outer one tells whether the job ran at all, the inner one
  // whether the system accepted the change. The outer has to be tested first, since the inner
  // exists only when the job ran.
  auto job = run_job(pool, std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(ProxyError::internal("System proxy task failed: " + done.error()));
  if (!*done) co_return std::unexpected(ProxyError::system_proxy_failed(done->error()));
  co_return std::expected<void, ProxyError>{};
}

}  // namespace

ProxyAnswer<models::ProxyStatus> start_proxy(State state, uint16_t port,
                                             std::optional<bool> configure_system_proxy) {
  auto starting = state->start_proxy_internal(port, configure_system_proxy.value_or(true));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  co_return state->proxy_status();
}

boost::asio::awaitable<models::ProxyStatus> stop_proxy(State state) {
  // The drain yields no error to pass on, so the caller learns the outcome from the status read
  // afterwards.
  auto stopping = state->drain_and_stop_proxy(state::AppState::kStopDrainTimeout);
  co_await std::move(stopping);
  co_return state->proxy_status();
}

ProxyAnswer<void> configure_system_proxy(State state, std::string host, uint16_t port) {
  // Both checks come before the job, so a bad host or port never reaches the system settings.
  if (auto valid = error::validation::validate_host(host); !valid) co_return std::unexpected(valid.error());
  if (auto valid = error::validation::validate_port(port); !valid) co_return std::unexpected(valid.error());
  // The host goes to the system as it came, untrimmed.
  auto configure = [system = state->system_proxy(), host, port] { return system->configure(host, port); };
  // The job carries its own copy of the host, which leaves this one intact for the log line after
  // the wait.
  auto job = system_proxy_job(state->blocking_pool(), std::move(configure));
  auto done = co_await std::move(job);
  if (!done) co_return done;
  // Marked only once the system has taken the change; after a failure the record stays as it was.
  state->mark_proxy_configured();
  spdlog::info("System proxy configured to {}:{}", host, port);
  co_return done;
}

ProxyAnswer<void> reset_system_proxy(State state) {
  auto reset = [system = state->system_proxy()] { return system->reset(); };
  auto job = system_proxy_job(state->blocking_pool(), std::move(reset));
  auto done = co_await std::move(job);
  if (!done) co_return done;
  // The counterpart of mark_proxy_configured, again skipped when the job failed.
  state->mark_proxy_reset();
  spdlog::info("System proxy reset via command");
  co_return done;
}

platform::TerminalCommand terminal_proxy_command(uint16_t port) {
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  // The shell of the window sets the variables itself too: a terminal that opens its windows from a
  // server of its own does not hand them our environment. Only the port's digits enter the text.
  const std::string shell_text = fmt::format(
      "export http_proxy='{0}' https_proxy='{0}'; clear; printf '%s\\n' '{1}'; exec \"${{SHELL:-/bin/sh}}\"",
      address, kTerminalNotice);
  // Program, arguments, then environment. The whole script is one argument after -c, so its spaces
  // and semicolons reach sh unsplit.
  return {"x-terminal-emulator",
          {"-e", "sh", "-c", shell_text},
          {{"http_proxy", address}, {"https_proxy", address}}};
}

// The launcher is held by reference in the coroutine and in the job, so it must outlive both.
ProxyAnswer<void> open_proxy_terminal(uint16_t port, platform::TerminalLauncher& launcher) {
  if (auto valid = error::validation::validate_port(port); !valid) co_return std::unexpected(valid.error());
  // The launch waits a moment for a terminal that refuses: never on a runtime thread.
  auto launch = [&launcher, command = terminal_proxy_command(port)] { return launcher.launch(command); };
  auto job = run_job(base::blocking_pool(), std::move(launch));
  auto done = co_await std::move(job);
  // Job failure and launcher refusal share one prefix; only the text after it tells them apart.
  if (!done) co_return std::unexpected(ProxyError::internal("Failed to open Terminal: " + done.error()));
  if (!*done) co_return std::unexpected(ProxyError::internal("Failed to open Terminal: " + done->error()));
  spdlog::info("Opened Terminal with proxy environment for http://127.0.0.1:{}", port);
  co_return std::expected<void, ProxyError>{};
}

std::expected<void, error::ProxyError> set_proxy_port(const State& state, uint16_t port) {
  // The port is not checked here; a refusal comes from the state and is passed on unchanged.
  return state->set_proxy_port(port);
}

bool get_allow_lan(const State& state) {
  return state->get_allow_lan();
}

void set_allow_lan(const State& state, bool allow) {
  state->set_allow_lan(allow);
}

std::vector<std::string> get_tls_passthrough_hosts(const State& state) {
  return state->get_tls_passthrough_hosts();
}

std::expected<std::vector<std::string>, ProxyError> set_tls_passthrough_hosts(
    const State& state, const std::vector<std::string>& hosts) {
  return state->set_tls_passthrough_hosts(hosts);
}

}  // namespace corvane::commands::proxy
