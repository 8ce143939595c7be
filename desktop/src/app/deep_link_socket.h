#pragma once
// Deep links opened while the program runs: a later start hands its URLs to the running instance
// over a socket in the data directory, one URL a line, and ends; the running one queues them.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"

namespace corvane::app {

inline constexpr std::string_view kDeepLinkSocketName = "deep-links.sock";

// Hands the URLs to the instance listening on `socket` and waits for it to take them; false when
// none listens or it did not answer in time.
bool forward_deep_links(const std::filesystem::path& socket, const std::vector<std::string>& urls);

// What connections to the listener may hold. Only starts of this program write to it, a batch
// each and at once, so a connection silent past the deadline, or one past the cap, is someone
// else's and is closed unread.
struct DeepLinkListenerLimits {
  // A later start waits for its answer as long.
  std::chrono::milliseconds read_timeout = base::kDeepLinkForwardTimeout;
  std::size_t max_connection_count = 16;
};

class DeepLinkListener {
 public:
  using Batch = std::function<void(std::vector<std::string> urls)>;
  // Listens on `socket`, replacing a file no instance listens on; each connection's URLs reach
  // `on_batch` on an executor thread. An error text when the socket cannot be taken.
  static std::expected<std::unique_ptr<DeepLinkListener>, std::string> start(
      boost::asio::any_io_executor executor, std::filesystem::path socket, Batch on_batch,
      DeepLinkListenerLimits limits = {});
  // Stops listening and removes the socket file.
  ~DeepLinkListener();

  struct Impl;

 private:
  explicit DeepLinkListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::app
