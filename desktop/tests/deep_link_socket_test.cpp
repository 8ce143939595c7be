// A later start's deep links over the data directory's socket: taken by the running instance and
// queued for its page, a stale socket file replaced, and no listener reported to the sender.
#include "app/deep_link_socket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "desktop/deep_link.h"
#include "support/files.h"
#include "support/runtime.h"

namespace corvane::app {
namespace {

struct DeepLinkSocket : ::testing::Test {
  corvane::testing::ScratchDir dir{"/tmp", "cv-dl-"};
  corvane::testing::Runtime runtime{2};
  std::filesystem::path socket = dir / std::string(kDeepLinkSocketName);
  desktop::deep_link::DeepLinkQueue queue;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  DeepLinkListener::Batch queue_batches() {
    return [this](std::vector<std::string> urls) {
      desktop::deep_link::DeepLinkHooks hooks;
      hooks.emit = [this](std::string_view event) -> std::expected<void, std::string> {
        std::lock_guard lock(mu);
        events.emplace_back(event);
        cv.notify_all();
        return {};
      };
      desktop::deep_link::handle_open_urls(queue, urls, hooks);
    };
  }
};

TEST_F(DeepLinkSocket, ALaterStartQueuesItsLinksInTheRunningOne) {
  EXPECT_FALSE(forward_deep_links(socket, {"corvane://settings/network"}));
  // What an instance killed before its exit leaves behind.
  std::ofstream(socket) << "";
  auto listener = DeepLinkListener::start(runtime.executor(), socket, queue_batches());
  ASSERT_TRUE(listener) << listener.error();

  ASSERT_TRUE(forward_deep_links(socket, {"corvane://settings/network", "https://example.com/",
                                          "corvane://mcp/connect?client=cursor&scope=user"}));
  EXPECT_EQ(events, std::vector<std::string>{"deep-link:pending"});
  EXPECT_EQ(desktop::deep_link::take_pending_deep_links(queue),
            nlohmann::json::parse(R"([{"type":"openSettings","section":"network"},)"
                                  R"({"type":"connectMcpClient","client":"cursor","scope":"user"}])"));

  // A second listener cannot take the socket from a running one.
  auto second = DeepLinkListener::start(runtime.executor(), socket, queue_batches());
  EXPECT_FALSE(second);
  EXPECT_TRUE(forward_deep_links(socket, {"corvane://settings"}));
  EXPECT_EQ(desktop::deep_link::take_pending_deep_links(queue).size(), 1u);

  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(forward_deep_links(socket, {"corvane://settings/network"}));
}

TEST_F(DeepLinkSocket, AnOversizedBatchIsDroppedAndTheListenerGoesOn) {
  auto listener = DeepLinkListener::start(runtime.executor(), socket, queue_batches());
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_FALSE(forward_deep_links(socket, {"corvane://settings/" + std::string(70'000, 'a')}));
  EXPECT_TRUE(desktop::deep_link::take_pending_deep_links(queue).empty());
  EXPECT_TRUE(forward_deep_links(socket, {"corvane://settings/network"}));
  EXPECT_EQ(desktop::deep_link::take_pending_deep_links(queue).size(), 1u);
}

}  // namespace
}  // namespace corvane::app
