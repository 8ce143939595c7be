// The recording benchmark: the proxy runs in this process over a temporary data folder, in front of
// a local keep-alive origin, while a keep-alive client sends absolute-form HTTP/1.1 requests on
// 64 connections. With --recordings N, N sessions of scope all record the whole run. Prints one
// line: requests/s, entries committed/s, the lag from the last response to its committed entry,
// and the peak RSS. With --rate R the requests go out at R a second, and the line adds how far the
// session writer fell behind the answers while they came: the most answered exchanges not yet
// committed at once, and the age of the oldest of them (what a crash at that moment would lose).
// With --fresh 1 every request comes on a new connection that the desktop program names by its
// process, as a client without keep-alive is served there (each naming is blocking-pool work).
//   corvane_recording_load [--recordings N] [--requests N] [--connections N] [--rate R] [--fresh 1]
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "models/json_text_read.h"
#include "platform/process_facts.h"
#include "proxy/clients/client_identifier.h"
#include "proxy/server/client_connection.h"
#include "proxy/server/machinery.h"
#include "proxy/server/proxy_services.h"
#include "proxy/server/server.h"
#include "proxy/server/tasks.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/sessions/sessions.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Threads that run an io_context until destroyed.
class Loop {
 public:
  explicit Loop(int threads) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nhello, world\n";

asio::awaitable<void> serve(tcp::socket socket) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.erase(0, n);
    auto [wec, w] =
        co_await asio::async_write(socket, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), serve(std::move(socket)), asio::detached);
  }
}

struct ClientRun {
  std::atomic<int> remaining;
  std::atomic<int> errors{0};
  std::atomic<int64_t> last_response_ns{0};
  // Paced runs: request i goes out at started + i / rate.
  int total = 0;
  double rate = 0;
  Clock::time_point started;
  std::atomic<int> answered{0};
  std::vector<std::atomic<int64_t>>* answered_at = nullptr;  // the time of each answer, in order
};

asio::awaitable<void> client(tcp::endpoint proxy, uint16_t origin_port, ClientRun& run, bool fresh) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(proxy, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    ++run.errors;
    co_return;
  }
  socket.set_option(tcp::no_delay(true));
  const std::string request = fmt::format(
      "GET http://127.0.0.1:{0}/small HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nUser-Agent: recording-load\r\n\r\n",
      origin_port);
  bool first = true;
  std::string buffer;
  asio::steady_timer pace(co_await asio::this_coro::executor);
  for (;;) {
    const int left = run.remaining.fetch_sub(1);
    if (left <= 0) break;
    if (run.rate > 0) {
      const int index = run.total - left;
      pace.expires_at(run.started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(index / run.rate)));
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (fresh && !first) {
      boost::system::error_code ignored;
      socket.close(ignored);
      socket = tcp::socket(co_await asio::this_coro::executor);
      auto [again] = co_await socket.async_connect(proxy, asio::as_tuple(asio::use_awaitable));
      if (again) {
        ++run.errors;
        break;
      }
      buffer.clear();
    }
    first = false;
    auto [wec, w] =
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
    auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    std::string head = buffer.substr(0, n);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("content-length:");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
    if (buffer.size() < n + length) {
      auto [bec, b] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                asio::transfer_exactly(n + length - buffer.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (bec) break;
    }
    if (!buffer.starts_with("HTTP/1.1 200")) {
      if (run.errors.fetch_add(1) == 0)
        std::fprintf(stderr, "unexpected answer: %s\n", buffer.substr(0, n).c_str());
    }
    buffer.erase(0, n + length);
    const int64_t now = Clock::now().time_since_epoch().count();
    if (run.answered_at != nullptr) (*run.answered_at)[run.answered.fetch_add(1)].store(now);
    int64_t last = run.last_response_ns.load();
    while (now > last && !run.last_response_ns.compare_exchange_weak(last, now)) {
    }
  }
}

uint64_t committed(corvane::state::AppState& state, const std::vector<std::string>& ids, Loop& loop) {
  uint64_t total = 0;
  for (const auto& id : ids) {
    auto summary = asio::co_spawn(loop.io(), state.get_session_summary(id), asio::use_future).get();
    if (summary && *summary) total += (*summary)->request_count;
  }
  return total;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SPDLOG_LEVEL", "warn", 0);
  int recordings = 0;
  int requests = 20'000;
  int connections = 64;
  double rate = 0;
  bool fresh = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--recordings") recordings = value;
    if (flag == "--requests") requests = value;
    if (flag == "--connections") connections = value;
    if (flag == "--rate") rate = std::atof(argv[i + 1]);
    if (flag == "--fresh") fresh = value != 0;
  }

  // On disk, not in a RAM-backed /tmp: the session database's commits are part of the figure.
  const auto dir = std::filesystem::path("/var/tmp") / fmt::format("corvane-recording-load-{}", ::getpid());
  std::filesystem::create_directories(dir);
  int status = 0;
  {
    Loop origin_loop(2);
    tcp::acceptor acceptor(origin_loop.io(), {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(origin_loop.io(), accept(acceptor), asio::detached);
    const uint16_t origin_port = acceptor.local_endpoint().port();

    Loop runtime(4);
    corvane::state::AppStateOptions options;
    options.executor = runtime.io().get_executor();
    auto state = corvane::state::AppState::create(dir, options);
    auto services = std::make_shared<corvane::proxy::ProxyServices>(
        *corvane::proxy::make_proxy_services(state, corvane::proxy::process_os_lookup()));
    auto handler = std::make_shared<corvane::proxy::ProxyConnectionHandler>(
        std::move(services), nullptr,
        fresh ? corvane::proxy::process_client_identifier(corvane::platform::make_process_facts())
              : corvane::proxy::ClientIdentifier{});
    corvane::proxy::ShutdownSender shutdown;
    corvane::proxy::ProxyServerServices server_services{runtime.io().get_executor(),
                                                        corvane::proxy::task_registry(*state),
                                                        corvane::proxy::tunnel_budget(*state),
                                                        std::move(handler),
                                                        [] { return true; },
                                                        nullptr};
    auto server = corvane::proxy::ProxyServer::with_shutdown(0, false, std::move(server_services), shutdown);
    auto listener = server.bind();
    if (!listener) {
      std::fprintf(stderr, "cannot bind the proxy\n");
      return 1;
    }
    const tcp::endpoint proxy_endpoint = *(*listener)->local_endpoint();
    auto receiver = server.subscribe_shutdown();
    auto serving = asio::co_spawn(asio::make_strand(runtime.io()),
                                  corvane::proxy::ProxyServer::run_with_listener_until_shutdown(
                                      std::move(server), std::move(*listener), std::move(receiver)),
                                  asio::use_future);

    std::vector<std::string> sessions;
    for (int i = 0; i < recordings; ++i) {
      corvane::state::sessions::CreateSessionInput input;
      input.name = fmt::format("recording {}", i + 1);
      input.scope = *corvane::models::json_form::from_json_text<corvane::state::sessions::SessionScope>(
          R"({"kind":"all"})");
      input.capture = corvane::state::sessions::SessionCapture::New;
      auto created =
          asio::co_spawn(runtime.io(), state->create_session(std::move(input)), asio::use_future).get();
      if (!created) {
        std::fprintf(stderr, "cannot create a session: %s\n", created.error().c_str());
        return 1;
      }
      sessions.push_back(created->id);
    }

    ClientRun run;
    run.remaining = requests;
    run.total = requests;
    run.rate = rate;
    std::vector<std::atomic<int64_t>> answered_at(rate > 0 ? requests : 0);
    if (rate > 0) run.answered_at = &answered_at;
    const auto started = Clock::now();
    run.started = started;
    // While a paced run lasts, the writer's lag is sampled: answered exchanges against the entries
    // committed, read from the session database as a user would.
    uint64_t behind_most = 0;
    double behind_seconds = 0;
    {
      Loop client_loop(2);
      std::vector<std::future<void>> done;
      for (int c = 0; c < connections; ++c)
        done.push_back(asio::co_spawn(asio::make_strand(client_loop.io()),
                                      client(proxy_endpoint, origin_port, run, fresh), asio::use_future));
      if (rate > 0 && !sessions.empty()) {
        const auto all_done = [&] {
          return std::all_of(done.begin(), done.end(), [](const std::future<void>& d) {
            return d.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
          });
        };
        while (!all_done()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          const int answered = run.answered.load();
          const uint64_t stored = committed(*state, {sessions.front()}, runtime);
          if (stored >= static_cast<uint64_t>(answered)) continue;
          behind_most = std::max<uint64_t>(behind_most, answered - stored);
          // The oldest answer not yet committed (entries commit in about the order of answers).
          const auto oldest = Clock::time_point(Clock::duration(answered_at[stored].load()));
          if (oldest.time_since_epoch().count() != 0)
            behind_seconds =
                std::max(behind_seconds, std::chrono::duration<double>(Clock::now() - oldest).count());
        }
      }
      for (auto& d : done) d.get();
    }
    const auto last_response = Clock::time_point(Clock::duration(run.last_response_ns.load()));
    const double seconds = std::chrono::duration<double>(last_response - started).count();

    const uint64_t wanted = static_cast<uint64_t>(requests) * sessions.size();
    uint64_t stored = 0;
    auto committed_at = last_response;
    if (!sessions.empty()) {
      const auto give_up = Clock::now() + std::chrono::seconds(60);
      while ((stored = committed(*state, sessions, runtime)) < wanted && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      committed_at = Clock::now();
    }
    const double commit_seconds = std::chrono::duration<double>(committed_at - started).count();
    const double lag_ms = std::chrono::duration<double, std::milli>(committed_at - last_response).count();
    std::printf(
        "recordings=%d requests=%d errors=%d rps=%.0f entries_committed=%llu/%llu entries_per_s=%.0f "
        "lag_ms=%.0f peak_rss_mib=%.1f",
        recordings, requests, run.errors.load(), requests / seconds, static_cast<unsigned long long>(stored),
        static_cast<unsigned long long>(wanted), sessions.empty() ? 0.0 : stored / commit_seconds,
        sessions.empty() ? 0.0 : lag_ms, peak_rss_kib() / 1024.0);
    if (rate > 0 && !sessions.empty())
      std::printf(" rate=%.0f writer_behind_max=%llu writer_behind_max_s=%.2f", rate,
                  static_cast<unsigned long long>(behind_most), behind_seconds);
    std::printf("\n");
    if (run.errors.load() != 0 || stored < wanted) status = 1;

    shutdown.send();
    serving.wait_for(std::chrono::seconds(10));
    asio::co_spawn(
        runtime.io(),
        corvane::proxy::drain_then_abort(corvane::proxy::task_registry(*state), std::chrono::seconds(5)),
        asio::use_future)
        .wait_for(std::chrono::seconds(6));
    corvane::proxy::connection_pool(*state)->clear();
    state.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  // Detached tasks of the state may still hold the runtime; the figures are out.
  std::_Exit(status);
}
