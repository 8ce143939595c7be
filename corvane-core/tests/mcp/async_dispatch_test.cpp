// The asynchronous road of the tool registry: a body that throws is answered once with an error, and
// a session that ends while a body waits on the network leaves nothing of it running.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>
#include <thread>

#include "mcp/mcp_test_support.h"
#include "mcp/tools/registry.h"
#include "proxy/running_proxy.h"
#include "state/mcp/mcp.h"
#include "state/traffic/traffic_store.h"
#include "support/runtime.h"

namespace corvane::mcp::tools {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

boost::asio::awaitable<int> throws_after_a_wait() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
  throw std::runtime_error("boom");
}

boost::asio::awaitable<int> answers() {
  co_return 7;
}

TEST(AsyncToolRoadTest, AThrowingBodyEndsItsCallWithOneError) {
  corvane::testing::Runtime runtime;
  const auto thrown = runtime.run(await_async_body(throws_after_a_wait()));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code, kInternalError);
  EXPECT_EQ(thrown.error().message, "Tool task failed: boom");
  EXPECT_EQ(runtime.run(await_async_body(answers())), 7);
}

// Accepts one connection, reads what comes and never answers; notes when the peer closes.
class SilentOrigin {
 public:
  SilentOrigin() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      timeval guard{20, 0};  // only keeps a broken test from hanging
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
      accepted_ = true;
      char buf[4096];
      while (socket.read_some(boost::asio::buffer(buf), ec) > 0 && !ec) {
      }
      closed_ = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    });
  }
  ~SilentOrigin() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool accepted() const { return accepted_; }
  bool closed() const { return closed_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 10s) {
  for (const auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(AsyncToolRoadTest, AReplayWhoseSessionEndsMidCallLetsGoOfItsUpstreamConnection) {
  SilentOrigin origin;
  proxy::test::RunningProxy proxy;
  corvane::testing::Runtime runtime;
  ASSERT_TRUE(runtime.run(proxy.state().start_mcp_server()));
  {
    testing::RawClient client(proxy.data_dir() / "mcp" / "default.sock");
    ASSERT_TRUE(testing::handshake(client));
    const Json call = {
        {"jsonrpc", "2.0"},
        {"id", 2},
        {"method", "tools/call"},
        {"params",
         {{"name", "corvane_requests_replay"},
          {"arguments",
           {{"method", "GET"}, {"url", fmt::format("http://127.0.0.1:{}/hold", origin.port())}}}}}};
    ASSERT_TRUE(client.send(call.dump() + "\n"));
    ASSERT_TRUE(eventually([&] { return origin.accepted(); }));
  }
  // The replay's own time limit is two minutes: only the session's end can have closed it this soon.
  EXPECT_TRUE(eventually([&] { return origin.closed(); }));
  // The logged replay is not left pending.
  std::optional<models::RequestDetails> logged;
  EXPECT_TRUE(eventually([&] {
    const auto rows = proxy.state().traffic().get_all_summaries();
    if (rows.empty()) return false;
    logged = proxy.state().traffic().get_request_details(rows.back().id);
    return logged && logged->response.has_value();
  }));
  ASSERT_TRUE(logged && logged->response);
  EXPECT_EQ(logged->response->status, 0);
  EXPECT_EQ(http::find_header(logged->response->headers, "X-Corvane-Error"), "the replay was cancelled");
  (void)proxy.state().stop_mcp_server();
}

}  // namespace
}  // namespace corvane::mcp::tools
