// The proxy's start and stop on real listeners: ports, refusals, the status events, the claims,
// the drain, and the system proxy's configuration racing a stop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fstream>

#include "app_state_support.h"
#include "base/blocking_pool.h"
#include "boot/proxy_run.h"
#include "network/fair_semaphore.h"
#include "proxy/server/cancellation.h"
#include "proxy/server/joinable_task.h"
#include "proxy/server/machinery.h"
#include "proxy/upstream/pool.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/hosts/upstream_trust.h"
#include "state/recording_event_sink.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::state {
namespace {

namespace asio = boost::asio;
using corvane::testing::LogCapture;
using corvane::testing::Runtime;
using testing::ScratchHome;

// A system proxy whose configuration can be held until the test lets it go.
class SlowSystemProxy final : public platform::SystemProxy {
 public:
  std::expected<void, std::string> configure(std::string_view, uint16_t port) override {
    std::unique_lock lock(mu_);
    configured_port_ = port;
    ++configures_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return configure_answer_;
  }
  std::expected<void, std::string> reset() override {
    std::lock_guard lock(mu_);
    ++resets_;
    return {};
  }
  void refuse(std::string why) {
    std::lock_guard lock(mu_);
    configure_answer_ = std::unexpected(std::move(why));
  }
  void hold() {
    std::lock_guard lock(mu_);
    released_ = false;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_for_configure() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return configures_ > 0; });
  }
  int configures() const {
    std::lock_guard lock(mu_);
    return configures_;
  }
  int resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = true;
  std::expected<void, std::string> configure_answer_;
  int configures_ = 0;
  int resets_ = 0;
  uint16_t configured_port_ = 0;
};

class ProxyLifecycleTest : public ::testing::Test {
 protected:
  ProxyLifecycleTest() {
    AppStateOptions options;
    options.executor = rt_.executor();
    options.pool = &pool_;
    options.system_proxy = system_proxy_;
    app_ = AppState::create(home_.data_dir(), options);
    app_->events().connect(sink_);
  }
  ~ProxyLifecycleTest() override {
    rt_.run(app_->drain_and_stop_proxy(std::chrono::seconds(1)));
    pool_.join();
  }

  std::expected<uint16_t, error::ProxyError> start(uint16_t port, bool configure = false) {
    return rt_.run(app_->start_proxy_internal(port, configure));
  }
  void stop(std::chrono::nanoseconds drain = AppState::kStopDrainTimeout) {
    rt_.run(app_->drain_and_stop_proxy(drain));
  }
  bool accepts(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
  }
  std::size_t status_events() const { return sink_->payloads_of("proxy:status").size(); }
  bool configured_on_disk() const {
    std::ifstream in(home_.data_dir() / "proxy_state.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("true") != std::string::npos;
  }

  ScratchHome home_;
  Runtime rt_{4};
  base::ThreadBlockingPool pool_{2};
  std::shared_ptr<SlowSystemProxy> system_proxy_ = std::make_shared<SlowSystemProxy>();
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<AppState> app_;
};

TEST_F(ProxyLifecycleTest, PortZeroBindsAFreePortAndAStopAnnouncesItOnce) {
  auto port = start(0);
  ASSERT_TRUE(port.has_value()) << port.error().user_text();
  EXPECT_NE(*port, 0);
  EXPECT_EQ(app_->proxy_port(), *port);
  EXPECT_TRUE(accepts(*port));
  EXPECT_EQ(app_->proxy_status(), (models::ProxyStatus{true, *port, false}));
  EXPECT_EQ(sink_->payloads_of("proxy:status"),
            std::vector<std::string>{R"({"isRunning":true,"port":)" + std::to_string(*port) +
                                     R"(,"allowLan":false})"});

  stop();
  EXPECT_FALSE(app_->proxy_running());
  EXPECT_FALSE(accepts(*port));
  // The start's announcement and the run guard's, not a third from the stop.
  EXPECT_EQ(status_events(), 2u);
  EXPECT_EQ(sink_->proxy_status_changes(), 2u);
  EXPECT_TRUE(proxy::task_registry(*app_).is_empty());
  EXPECT_EQ(app_->upstream_trust().size(), 0u);
  // The claim is free again.
  EXPECT_TRUE(app_->try_claim_proxy());
  app_->release_proxy_claim();

  // A stop with nothing running finishes at once and announces the status itself.
  stop();
  EXPECT_EQ(status_events(), 3u);
}

TEST_F(ProxyLifecycleTest, RefusedStartsLeaveTheClaimFree) {
  auto low = start(80);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().user_text(),
            "Invalid port: Port 80 is below minimum allowed port 1024. Use a port >= 1024.");
  EXPECT_TRUE(app_->try_claim_proxy());
  app_->release_proxy_claim();

  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  auto busy = start(taken.local_endpoint().port());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), error::ProxyError::Kind::BindFailed);
  EXPECT_TRUE(busy.error().user_text().starts_with("Failed to bind port: ")) << busy.error().user_text();
  EXPECT_FALSE(app_->proxy_running());

  auto free = start(0);
  ASSERT_TRUE(free.has_value());
  auto again = start(0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().user_text(), "Proxy server is already running");
}

TEST_F(ProxyLifecycleTest, ConcurrentStartsGiveOneRunningProxy) {
  auto a = asio::co_spawn(rt_.io(), app_->start_proxy_internal(0, false), asio::use_future);
  auto b = asio::co_spawn(rt_.io(), app_->start_proxy_internal(0, false), asio::use_future);
  auto first = a.get();
  auto second = b.get();
  EXPECT_NE(first.has_value(), second.has_value());
  const auto& refused = first.has_value() ? second : first;
  EXPECT_EQ(refused.error().kind(), error::ProxyError::Kind::AlreadyRunning);
}

// The run opens the CA once it listens; when it cannot, the run ends at once, and the start that
// waited for it answers with the error: no caller is told of a proxy that is not there.
TEST_F(ProxyLifecycleTest, AnUnreadableCaEndsTheRunAndTheStartAnswersWithTheError) {
  LogCapture log;
  // A file where the CA's folder should be: the manager can neither read nor create the CA.
  std::filesystem::remove_all(home_.data_dir() / "certs");
  { std::ofstream(home_.data_dir() / "certs") << "not a folder"; }
  auto started = start(0);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), error::ProxyError::Kind::CertificateError);
  EXPECT_EQ(log.find(spdlog::level::err, "Proxy server error: " + started.error().user_text()).size(), 1u);
  EXPECT_FALSE(app_->proxy_running());
  EXPECT_FALSE(accepts(app_->proxy_port()));
  // The run's end was announced, and it was the last word.
  const auto events = sink_->payloads_of("proxy:status");
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find(R"("isRunning":false)"), std::string::npos) << events.back();
  EXPECT_TRUE(app_->try_claim_proxy());
  app_->release_proxy_claim();

  // Once the CA can be made, the next start runs.
  std::filesystem::remove(home_.data_dir() / "certs");
  auto again = start(0);
  ASSERT_TRUE(again.has_value()) << again.error().user_text();
  EXPECT_TRUE(accepts(*again));
}

TEST_F(ProxyLifecycleTest, PortChangesOnlyWhileStopped) {
  auto port = start(0);
  ASSERT_TRUE(port.has_value());
  auto refused = app_->set_proxy_port(9123);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().user_text(), "Invalid input: Cannot change port while proxy is running");
  stop();
  const auto before = status_events();
  auto changed = app_->set_proxy_port(9123);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(app_->proxy_port(), 9123);
  EXPECT_EQ(status_events(), before + 1);
  EXPECT_FALSE(app_->set_proxy_port(1023).has_value());
  EXPECT_EQ(app_->proxy_port(), 9123);
  // A start or stop under way counts as running, and the answer comes at once, never after it.
  {
    auto held = rt_.run(app_->hold_proxy_start_stop());
    auto busy = app_->set_proxy_port(9124);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().user_text(), "Invalid input: Cannot change port while proxy is running");
  }
  EXPECT_TRUE(app_->set_proxy_port(9124).has_value());
  EXPECT_EQ(app_->proxy_port(), 9124);
}

TEST_F(ProxyLifecycleTest, AStopDuringASlowConfigurationLeavesTheSystemProxyReset) {
  system_proxy_->hold();
  auto port = start(0, /*configure=*/true);
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(system_proxy_->wait_for_configure());
  auto stopping =
      asio::co_spawn(rt_.io(), app_->drain_and_stop_proxy(AppState::kStopDrainTimeout), asio::use_future);
  // The stop waits for the configuration instead of resetting before it lands.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  system_proxy_->release();
  stopping.get();
  EXPECT_EQ(system_proxy_->resets(), 1);
  EXPECT_FALSE(app_->proxy_configured());
  EXPECT_FALSE(configured_on_disk());
}

TEST_F(ProxyLifecycleTest, ARefusedConfigurationIsNotRecordedSoTheStopResetsNothing) {
  LogCapture log;
  system_proxy_->refuse("Failed to set HTTP proxy (might need elevated permissions)");
  auto port = start(0, /*configure=*/true);
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE(system_proxy_->wait_for_configure());
  // The stop waits for the configuration task to finish before it looks at the record.
  stop();
  EXPECT_TRUE(log.contains(
      spdlog::level::warn,
      "Failed to configure system proxy: Failed to set HTTP proxy (might need elevated permissions)"));
  EXPECT_FALSE(app_->proxy_configured());
  EXPECT_FALSE(configured_on_disk());
  EXPECT_EQ(system_proxy_->resets(), 0);
}

TEST_F(ProxyLifecycleTest, AStopRightAfterTheStartPreventsTheConfiguration) {
  auto port = start(0, /*configure=*/true);
  ASSERT_TRUE(port.has_value());
  stop();
  // The configuration task waits its 100 ms on a real timer; give it time to look and give up.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(system_proxy_->configures(), 0);
  EXPECT_EQ(system_proxy_->resets(), 0);
}

TEST_F(ProxyLifecycleTest, WithoutSystemProxyControlTheStartLeavesItAlone) {
  LogCapture log;
  app_->set_system_proxy_control(false);
  auto port = start(0, /*configure=*/true);
  ASSERT_TRUE(port.has_value());
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "Starting the proxy without the system proxy: this process never changes it"));
  stop();
  EXPECT_EQ(system_proxy_->configures(), 0);
}

TEST_F(ProxyLifecycleTest, AnAcceptLoopThatIgnoresTheSignalIsAbortedAtTheDeadline) {
  LogCapture log;
  auto stubborn = proxy::JoinableTask::spawn(rt_.executor(), []() -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  }());
  boot::proxy_runner(*app_).register_lifecycle(proxy::ShutdownSender(), stubborn);
  stop(std::chrono::milliseconds(50));
  EXPECT_TRUE(stubborn->finished());
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Proxy accept loop timed out; aborting listener task"));
  // Its end was confirmed, but it had no run guard to announce it, so the stop does not either.
  EXPECT_EQ(status_events(), 0u);
}

TEST_F(ProxyLifecycleTest, TheCertificateServerHandleIsClearedByAStop) {
  ASSERT_TRUE(app_->try_claim_cert_server());
  int stops = 0;
  app_->set_cert_server_started(7676, [&stops] { ++stops; });
  EXPECT_EQ(app_->get_cert_server_port(), 7676);
  stop();
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(app_->get_cert_server_port(), std::nullopt);
  // With no server running, a stop leaves the claim to whoever holds it.
  EXPECT_TRUE(app_->try_claim_cert_server());
  stop();
  app_->shutdown_cert_server();
  EXPECT_FALSE(app_->try_claim_cert_server());
}

}  // namespace
}  // namespace corvane::state
