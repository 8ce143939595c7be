// The health probes of one pass, run together.

#include "health/probes.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/run_blocking.h"
#include "base/spawn.h"
#include "base/unicode.h"
#include "network/deadline.h"
#include "platform/command_runner.h"
#include "proxy/server/handler.h"

namespace corvane::health::probes {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
namespace probe_io {

// Makes an operation hand back its error code as part of a tuple instead of throwing, so each
// failure is dealt with where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The bytes the proxy sent back, or nothing when the connect, the write or the read failed.
asio::awaitable<std::optional<std::string>> ask_listener(uint16_t port, std::string request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  if (auto [ec] = co_await socket.async_connect(target, kTuple); ec) co_return std::nullopt;
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kTuple); ec)
    co_return std::nullopt;
  std::string answer;
  char chunk[kListenerReadLimit];
  // Ends when the proxy closes the connection, which the request's "Connection: close" asks for,
  // or when the limit is reached. A longer answer is cut, not refused.
  while (answer.size() < kListenerReadLimit) {
    // Shrinks with what has already arrived: after 1000 bytes the next read takes at most 24, so
    // the answer never exceeds 1024.
    const std::size_t room = kListenerReadLimit - answer.size();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, room), kTuple);
    answer.append(chunk, n);
    // End of stream is the normal finish. Any other error discards what was read so far.
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  co_return answer;
}

// Accepts literal addresses only; no name is looked up. "[::1]:443" is cut at "]:" into "::1" and
// "443", because make_address takes the address without brackets.
std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  uint16_t port = 0;
  // Both checks are needed: the error catches a port above 65535, and the end pointer catches
  // trailing characters as in "443x".
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    return std::nullopt;
  boost::system::error_code bad;
  const auto address = asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(address, port);
}

// The attempts and the coroutine that waits for them share one strand, so this needs no lock.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;  // the deadline; cancelled early by each finished attempt
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  // Attempts started whose handler has not run yet. At zero with nothing reached, every attempt
  // has failed.
  std::size_t left = 0;
  bool reached = false;
};

// Starts all connects, then sleeps on a single timer that serves as both deadline and wake-up
// signal. It has to run on a strand, because the handlers and this coroutine change the same Race
// without a lock.
asio::awaitable<bool> race_connects(std::vector<std::string> endpoints, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with every handler, because the sockets closed at the end still complete with an error,
  // possibly after this coroutine has returned.
  auto race = std::make_shared<Race>(ex);
  // Set once, before the first attempt. Cancelling a wait does not move the expiry, so each new
  // wait runs towards the same deadline.
  race->wake.expires_after(timeout);
  for (const auto& text : endpoints) {
    const auto endpoint = parse_endpoint(text);
    // An unreadable endpoint is skipped and not counted. If none can be read, left stays 0 and the
    // result is false without waiting.
    if (!endpoint) continue;
    // Each socket lives behind a unique_ptr, so it stays in place while its connect is pending
    // even if the vector grows and moves its elements.
    auto& socket = race->sockets.emplace_back(std::make_unique<tcp::socket>(ex));
    ++race->left;
    socket->async_connect(*endpoint, [race](const boost::system::error_code& ec) {
      --race->left;
      if (!ec) race->reached = true;
      race->wake.cancel();
    });
  }
  // The condition is checked again after every wake-up. When the first of four attempts fails,
  // left drops to 3 and the wait resumes; a success ends the loop at once. No handler can slip in
  // between this test and the wait, as both run on the strand.
  while (!race->reached && race->left > 0) {
    auto [ec] = co_await race->wake.async_wait(kTuple);
    if (!ec) break;  // the deadline, not an attempt
  }
  // Abandons the attempts still under way (and closes the one that connected: nothing is sent).
  for (auto& socket : race->sockets) {
    boost::system::error_code ignored;
    // The overload with an error code is used so that a failing close does not throw and lose the
    // result.
    socket->close(ignored);
  }
  co_return race->reached;
}

}  // namespace probe_io
}  // namespace

SystemProxyReadBack macos_system_proxy_read_back() {
  return {"/usr/sbin/scutil", {"--proxy"}, parse_macos_proxy};
}

SystemProxyReadBack gnome_system_proxy_read_back() {
  return {"gsettings", {"list-recursively", "org.gnome.system.proxy"}, parse_gnome_proxy};
}

DefaultRouteReadBack macos_default_route_read_back() {
  // "-n" keeps the gateway numeric, so the tool does no name lookup that could stall while the
  // network is down.
  return {"/sbin/route", {"-n", "get", "default"}, {}, parse_macos_route};
}

DefaultRouteReadBack proc_default_route_read_back(std::filesystem::path file) {
  // The empty program is what makes default_route read the file instead of running a command.
  return {{}, {}, std::move(file), default_route_from_proc};
}

DefaultRouteReadBack platform_default_route_read_back() {
#if defined(__APPLE__)
  return macos_default_route_read_back();
#else
  return proc_default_route_read_back();
#endif
}

std::vector<std::string> default_internet_endpoints() {
  return {"1.1.1.1:443", "8.8.8.8:443", "[2606:4700:4700::1111]:443", "[2001:4860:4860::8888]:443"};
}

// The PROXY line has to come before the first byte of HTTP, so it leads the format. "Connection:
// close" lets ask_listener finish at end of stream instead of waiting for its deadline.
std::string listener_request(std::string_view token, bool accept_proxy_protocol) {
  return fmt::format("{}GET {}{} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                     accept_proxy_protocol ? kProxyUnknownPrelude : std::string_view(),
                     proxy::kHealthPathPrefix, token);
}

bool listener_answer_ok(std::string_view answer, std::string_view token) {
  std::string text = base::to_utf8_lossy(answer);
  base::ascii_lowercase_in_place(text);
  if (text.size() < 13 || !text.starts_with("http/1.1 204 ")) return false;
  const std::string wanted = fmt::format("{}: {}", proxy::kHealthHeader, token);
  std::string_view rest = text;
  while (!rest.empty()) {
    // On a last line without a newline, end is npos: substr then takes the whole remainder, and
    // the loop stops after comparing it.
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The whole line must match, so a header whose value merely begins with the token is not
    // accepted.
    if (line == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// No value means the question was not asked; once asked, each failure is a plain false.
asio::awaitable<std::optional<bool>> listener_responds(Inputs inputs, std::chrono::milliseconds timeout) {
  if (!inputs.proxy_running || !inputs.settings.proxy_unresponsive) co_return std::nullopt;
  // Awaitables are made first and then awaited: g++ 12 mishandles temporaries inside a co_await.
  std::string request = listener_request(inputs.token, inputs.accept_proxy_protocol);
  auto asking = network::within(probe_io::ask_listener(inputs.port, std::move(request)), timeout);
  auto answer = co_await std::move(asking);
  // Two layers of optional: the outer one comes from the time limit, the inner one from
  // ask_listener. Either being empty counts as not responding.
  if (!answer || !*answer) co_return false;
  co_return listener_answer_ok(**answer, inputs.token);
}

asio::awaitable<std::optional<bool>> system_proxy_points_here(Inputs inputs,
                                                              std::shared_ptr<const Environment> env) {
  if (!inputs.proxy_running || !inputs.intent_system_proxy || !inputs.settings.system_proxy_changed)
    co_return std::nullopt;
  auto running = command_output(env, env->system_proxy.program, env->system_proxy.args);
  auto output = co_await std::move(running);
  // Failing to run the tool says nothing about the proxy setting, so this gives no value rather
  // than false.
  if (!output) co_return std::nullopt;
  co_return env->system_proxy.parse(*output, inputs.port);
}

asio::awaitable<std::optional<bool>> internet_reachable(HealthSettings settings,
                                                        std::vector<std::string> endpoints,
                                                        std::chrono::milliseconds timeout) {
  if (!settings.internet_unreachable) co_return std::nullopt;
  // Gives race_connects the strand its unlocked Race relies on, whatever executor the caller runs
  // on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto racing = base::run_on(strand, probe_io::race_connects(std::move(endpoints), timeout));
  const bool reached = co_await std::move(racing);
  co_return reached;
}

asio::awaitable<std::optional<std::string>> default_route(HealthSettings settings,
                                                          std::shared_ptr<const Environment> env) {
  if (!settings.network_changed) co_return std::nullopt;
  // A reference into the environment, valid across the suspensions below because this coroutine
  // holds its own shared pointer to it.
  const DefaultRouteReadBack& source = env->default_route;
  if (!source.program.empty()) {
    auto running = command_output(env, source.program, source.args);
    auto output = co_await std::move(running);
    if (!output) co_return std::nullopt;
    co_return source.parse(*output);
  }
  // Opening, reading and parsing all happen in the job, since file streams block. The job carries
  // its own copies of the path and the reader.
  auto read = [path = source.file, parse = source.parse]() -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Copies to the end of the file without asking for its size, which kernel files under /proc
    // report as zero.
    text << in.rdbuf();
    return parse(text.str());
  };
  auto reading = base::run_blocking(*env->pool, std::move(read));
  std::optional<std::string> route = co_await std::move(reading);
  co_return route;
}

// Runs the command as a blocking job and folds every failure into an empty result. The job holds
// its own reference to env, which keeps the runner alive while the child runs.
asio::awaitable<std::optional<std::string>> command_output(std::shared_ptr<const Environment> env,
                                                           std::string program,
                                                           std::vector<std::string> args) {
  platform::CommandLine line{std::move(program), std::move(args),
                             std::chrono::duration_cast<std::chrono::milliseconds>(env->timeout)};
  // The runner kills a child that overruns its limit, so the job never outlives it by much.
  auto run = [env, line = std::move(line)]() -> std::optional<std::string> {
    const platform::CommandResult ran = env->runner->run_output(line);
    // Truncated output is refused even after a clean exit, because the parsers could take a
    // cut-off listing for a changed setting.
    if (!ran || !ran->success() || ran->stdout_truncated || !base::is_valid_utf8(ran->stdout_bytes))
      return std::nullopt;
    return ran->stdout_bytes;
  };
  auto running = base::run_blocking(*env->pool, std::move(run));
  std::optional<std::string> output = co_await std::move(running);
  co_return output;
}

namespace {

asio::awaitable<Results> collect_together(Inputs inputs, std::shared_ptr<const Environment> env) {
  using namespace asio::experimental::awaitable_operators;
  // Making an awaitable does not start it. All four begin only when the combined one is awaited
  // below, which is what lets them overlap.
  auto listener = listener_responds(inputs, env->timeout);
  auto system_proxy = system_proxy_points_here(inputs, env);
  auto internet = internet_reachable(inputs.settings, env->internet_endpoints, env->timeout);
  auto route = default_route(inputs.settings, env);
  // Waits for all four and yields their results in this order, which the binding below depends on.
  // An empty optional is an ordinary result, so a switched-off probe does not cut the others
  // short; an exception would cancel them.
  auto all = std::move(listener) && std::move(system_proxy) && std::move(internet) && std::move(route);
  auto [answered, pointed, reached, route_text] = co_await std::move(all);
  co_return Results{answered, pointed, reached, std::move(route_text)};
}

}  // namespace

asio::awaitable<Results> collect(Inputs inputs, std::shared_ptr<const Environment> env) {
  // The probes run side by side on one strand: the group that joins them keeps its state in the
  // caller's frame, which branches finishing on two threads of the runtime at once would both touch.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, collect_together(std::move(inputs), std::move(env)),
                                    asio::use_awaitable);
}

}  // namespace corvane::health::probes
