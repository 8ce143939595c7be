// A later start's deep links over the data directory's socket: taken by the running instance and
// queued for its page, a stale socket file replaced, and no listener reported to the sender.
#include "app/deep_link_socket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/deep_link.h"
#include "support/descriptors.h"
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

// A connection to the listener from this process, as anyone of the same user can make.
struct Silent {
  explicit Silent(const std::filesystem::path& socket) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{10, 0};  // only keeps a broken test from hanging
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Silent() { ::close(fd); }
  // True when the listener closed it without an answer.
  bool closed_unread() const {
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
  int fd;
  bool connected = false;
};

TEST_F(DeepLinkSocket, SilentConnectionsAreCappedAndClosedAtTheDeadline) {
  auto listener = DeepLinkListener::start(runtime.executor(), socket, queue_batches(),
                                          {std::chrono::milliseconds(300), 4});
  ASSERT_TRUE(listener) << listener.error();
  std::vector<std::unique_ptr<Silent>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Silent>(socket));
    ASSERT_TRUE(silent.back()->connected);
  }
  Silent beyond(socket);
  EXPECT_TRUE(beyond.closed_unread());
  // Each silent one is closed at its deadline, and a later start is served again.
  for (const auto& held : silent) EXPECT_TRUE(held->closed_unread());
  EXPECT_TRUE(forward_deep_links(socket, {"corvane://settings/network"}));
  EXPECT_EQ(desktop::deep_link::take_pending_deep_links(queue).size(), 1u);
}

TEST_F(DeepLinkSocket, TheListenerAndItsConnectionsAreNotInheritedByPrograms) {
  auto listener = DeepLinkListener::start(runtime.executor(), socket, queue_batches());
  ASSERT_TRUE(listener) << listener.error();
  Silent held(socket);
  ASSERT_TRUE(held.connected);
  std::vector<int> ours;
  // The accept runs on the runtime; until then only the listener is there.
  for (int attempt = 0; attempt < 500 && ours.size() < 2; ++attempt) {
    ours = corvane::testing::unix_sockets_in(dir.path());
    if (ours.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ours.size(), 2u);
  EXPECT_EQ(corvane::testing::inherited(ours), std::vector<int>{});
  // An empty batch ends the connection, answered, before the queue it would reach goes.
  ::shutdown(held.fd, SHUT_WR);
  char answer[4] = {};
  EXPECT_EQ(::recv(held.fd, answer, 3, MSG_WAITALL), 3);
  EXPECT_STREQ(answer, "ok\n");
}

}  // namespace
}  // namespace corvane::app
